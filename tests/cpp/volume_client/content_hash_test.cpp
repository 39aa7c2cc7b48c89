/*
 * Tests the BLAKE3 helpers: one-shot and streaming digests, subtree digests merged back into one
 * hasher, hex parsing, and the object key derived from a hash. Known digests of "" and "abc"
 * anchor the one-shot function. Random inputs with lengths around the 64-byte block and 1024-byte
 * chunk boundaries are checked against the Python blake3 package, run through the shared oracle
 * helper. The subtree test is skipped when blake3_subtrees_supported() reports false.
 */
#include "volume_client/content_hash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../volume_upload/python_oracle.h"

namespace vireo::volume_client {
namespace {

using volume_upload::testing_support::hex_of;
using volume_upload::testing_support::lines_of;
using volume_upload::testing_support::run_python;

TEST(ContentHashTest, KnownDigests) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(hash_hex(blake3("abc")), blake3_hex("abc"));
}

TEST(ContentHashTest, StreamingMatchesOneShotAndThePythonPackage) {
  // A fixed seed yields the same inputs on every run, so any mismatch can be reproduced.
  std::mt19937_64 random(7);
  std::vector<std::string> inputs;
  for (std::size_t length : {0, 1, 63, 64, 65, 1023, 1024, 1025, 4096, 100'000}) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    inputs.push_back(bytes);
  }
  // The script lists every input as hex and prints one digest per line in input order, so line i
  // of the output lines up with inputs[i].
  std::string script = "import blake3\nfor h in [\n";
  for (const auto& input : inputs) script += "  '" + hex_of(input) + "',\n";
  script += "]:\n  print(blake3.blake3(bytes.fromhex(h)).hexdigest())\n";
  auto result = run_python(script);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  auto expected = lines_of(result.output);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i].size());
    EXPECT_EQ(blake3_hex(inputs[i]), expected[i]);
    Blake3Hasher hasher;
    // 777-byte slices line up with neither blocks nor chunks, so partial state must carry across
    // update calls; for the empty input no update runs and finalize alone must give the empty
    // digest.
    for (std::size_t at = 0; at < inputs[i].size(); at += 777) hasher.update(std::string_view(inputs[i]).substr(at, 777));
    EXPECT_EQ(hash_hex(hasher.finalize()), expected[i]);
  }
}

TEST(ContentHashTest, SubtreesHashedApartMergeToTheSequentialDigest) {
  if (!blake3_subtrees_supported()) GTEST_SKIP() << "this build hashes sequentially only";
  std::mt19937_64 random(11);
  // The buffer is sized for the largest case, seven 4 MiB pieces plus a 3,000-byte tail: 7 ×
  // 4,194,304 + 3,000 bytes.
  std::string data(7 * 4'194'304 + 3'000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  // Pieces of 2 KiB (the smallest subtree), 256 KiB and 4 MiB; 1 to 7 of them cover every shape of
  // the lazily merged stack. Then a tail: none, a byte, less than a chunk, a chunk and a bit.
  for (const std::uint64_t piece : {2'048u, 262'144u, 4'194'304u}) {
    for (const std::uint64_t pieces : {1u, 2u, 3u, 4u, 5u, 7u}) {
      for (const std::uint64_t tail : {0u, 1u, 1'000u, 1'025u, 3'000u}) {
        const std::string_view input = std::string_view(data).substr(0, pieces * piece + tail);
        SCOPED_TRACE(testing::Message() << pieces << " pieces of " << piece << " + " << tail);
        std::vector<Blake3Subtree> subtrees(pieces);
        // Computed out of order, as worker threads would.
        for (std::uint64_t i = pieces; i-- > 0;) subtrees[i] = blake3_subtree(input.substr(i * piece, piece), i * piece);
        Blake3Hasher merged;
        for (const Blake3Subtree& subtree : subtrees) merged.append_subtree(subtree);
        // The tail after the last whole piece goes in as plain bytes; with tail 0 this substring
        // is empty.
        merged.update(input.substr(pieces * piece));
        EXPECT_EQ(merged.finalize(), blake3(input));
      }
    }
  }
  // Bytes and subtrees of different sizes mix, as long as each subtree is aligned to its size.
  const std::string_view all = data;
  // Offsets traced: bytes 0 to 4 MiB, a 4 MiB subtree at 4,194,304, a 2 KiB subtree at 8,388,608
  // (2048 × 4,096), 2 KiB of bytes, a 4 KiB subtree at 8,392,704 (2049 × 4,096), then 10 bytes,
  // ending at 8,396,810.
  Blake3Hasher mixed;
  mixed.update(all.substr(0, 4'194'304));
  mixed.append_subtree(blake3_subtree(all.substr(4'194'304, 4'194'304), 4'194'304));
  mixed.append_subtree(blake3_subtree(all.substr(8'388'608, 2'048), 8'388'608));
  mixed.update(all.substr(8'390'656, 2'048));
  mixed.append_subtree(blake3_subtree(all.substr(8'392'704, 4'096), 8'392'704));
  mixed.update(all.substr(8'396'800, 10));
  EXPECT_EQ(mixed.finalize(), blake3(all.substr(0, 8'396'810)));

  // The second argument is a length that must be a power of two of at least two chunks, and the
  // offset a multiple of it: 786,432 is 3 × 262,144.
  EXPECT_TRUE(is_blake3_subtree(0, 2'048));
  EXPECT_TRUE(is_blake3_subtree(262'144 * 3, 262'144));
  EXPECT_FALSE(is_blake3_subtree(0, 1'024));         // one chunk: no children
  EXPECT_FALSE(is_blake3_subtree(0, 3'072));         // not a power of two
  EXPECT_FALSE(is_blake3_subtree(2'048, 4'096));     // not aligned to its length
}

TEST(ContentHashTest, ParsesExactlySixtyFourHexDigitsOfEitherCase) {
  const std::string lower = blake3_hex("abc");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  mixed[0] = 'F';
  mixed[63] = 'D';
  ASSERT_TRUE(parse_hash_hex(lower));
  EXPECT_EQ(*parse_hash_hex(lower), blake3("abc"));
  EXPECT_EQ(parse_hash_hex(upper), parse_hash_hex(lower));
  ASSERT_TRUE(parse_hash_hex(mixed));
  EXPECT_EQ(hash_hex(*parse_hash_hex(mixed)), "f" + lower.substr(1, 62) + "d");

  // Rejected in turn: empty, 63 digits, 65 digits, a non-hex digit, a trailing space, 64
  // non-digits, and a "0x" prefix that brings the text to 64 characters.
  const std::string rejected[] = {"", lower.substr(0, 63), lower + "0", "g" + lower.substr(1), lower.substr(0, 63) + " ",
                                  std::string(64, '-'), "0x" + lower.substr(2)};
  for (const auto& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_hash_hex(text));
  }
}

// The key is the hash's first two characters, a slash, then the full hash.
TEST(ContentHashTest, ObjectKeyIsTheFirstTwoCharactersThenTheHash) {
  const std::string hash = "3f" + std::string(62, 'a');
  EXPECT_EQ(object_key_for(hash), "3f/" + hash);
}

}  // namespace
}  // namespace vireo::volume_client
