// SipHash checked three independent ways: the SipHash-2-4 vectors published with the algorithm
// (same code, other round counts), a table of CPython `hash(bytes)` values (CPython's bytes hash is
// SipHash-1-3, with an all-zero key under PYTHONHASHSEED=0), and a live cross-check against the
// interpreter on random inputs under zero and non-zero keys.
#include "volume_upload/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "python_oracle.h"

namespace vireo::volume_upload {
namespace {

using testing_support::hex_of;
using testing_support::lines_of;
using testing_support::run_python;

std::string counting_bytes(std::size_t n) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The key 00 01 .. 0f of the reference vectors, read as two little-endian words.
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHashTest, RoundStructureMatchesPublishedSipHash24Vectors) {
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},   // first entry of the reference vector table
      {1, 0x74f839c593dc67fdULL},   // second entry
      {15, 0xa129ca6149be45e5ULL},  // the worked example of the SipHash paper (appendix A)
  };
  for (auto [length, expected] : cases) {
    SCOPED_TRACE(length);
    SipHasher24 hasher(kRefK0, kRefK1);
    hasher.write(counting_bytes(length));
    EXPECT_EQ(hasher.finish(), expected);
  }
}

TEST(SipHashTest, MatchesCPythonBytesHashUnderZeroKeys) {
  // Values printed once by `PYTHONHASHSEED=0 python -c 'print(hash(bytes.fromhex(...)) & (2**64-1))'`.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"61", 0x407448d2b89b1813ULL},
      {"616263", 0xc03bc3a0042630f2ULL},
      {"61626364656667", 0x6db12aae9070f506ULL},      // 7 bytes: tail only
      {"6162636465666768", 0x3f7b849c0b8e35eaULL},    // exactly one word
      {"616263646566676869", 0xf89b34a3d11eb6e5ULL},  // one word and one tail byte
      {"000102030405060708090a0b0c0d0e", 0xf30eb725bb91c9eaULL},
      {"000102030405060708090a0b0c0d0e0f", 0x8972188433a5c5b7ULL},
      {"000102030405060708090a0b0c0d0e0f10", 0x4883c49a2c009c1dULL},
      {"ffffffffffffffffff", 0xe271c8ef95f59694ULL},
  };
  for (auto [hex, expected] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(siphash13(0, 0, from_hex(hex)), expected);
  }
  // 63 and 64 bytes: the length byte wraps into the top byte of the last word.
  EXPECT_EQ(siphash13(0, 0, counting_bytes(63)), 0x385d3e39e5f37359ULL);
  EXPECT_EQ(siphash13(0, 0, counting_bytes(64)), 0x75e05fd5bbc870c6ULL);
}

TEST(SipHashTest, ResultDoesNotDependOnHowTheInputIsSplit) {
  const std::string input = counting_bytes(41);
  const std::uint64_t whole = siphash13(3, 5, input);
  for (std::size_t first = 0; first <= input.size(); ++first) {
    for (std::size_t second = first; second <= input.size(); second += 3) {
      SipHasher13 hasher(3, 5);
      hasher.write(std::string_view(input).substr(0, first));
      hasher.write(std::string_view(input).substr(first, second - first));
      hasher.write(std::string_view(input).substr(second));
      ASSERT_EQ(hasher.finish(), whole) << first << "/" << second;
    }
  }
  SipHasher13 bytewise(3, 5);
  for (char c : input) bytewise.write_u8(static_cast<std::uint8_t>(c));
  EXPECT_EQ(bytewise.finish(), whole);
}

TEST(SipHashTest, FinishLeavesTheHasherUsable) {
  SipHasher13 hasher(1, 2);
  hasher.write("abc");
  EXPECT_EQ(hasher.finish(), siphash13(1, 2, "abc"));
  hasher.write("defghij");
  EXPECT_EQ(hasher.finish(), siphash13(1, 2, "abcdefghij"));
}

TEST(SipHashTest, WriteU64IsEightLittleEndianBytes) {
  SipHasher13 hasher(0, 0);
  hasher.write_u64_le(0x0807060504030201ULL);
  EXPECT_EQ(hasher.finish(), siphash13(0, 0, "\x01\x02\x03\x04\x05\x06\x07\x08"));
}

// CPython's hash secret under a non-zero PYTHONHASHSEED: the bytes of a linear congruential
// sequence (x = x * 214013 + 2531011, byte = (x >> 16) & 0xff), whose first 16 bytes are the
// SipHash key halves k0 and k1, read little-endian.
std::pair<std::uint64_t, std::uint64_t> cpython_keys_for_seed(unsigned seed) {
  std::uint8_t secret[16];
  std::uint32_t x = seed;
  for (auto& byte : secret) {
    x = x * 214013u + 2531011u;
    byte = static_cast<std::uint8_t>((x >> 16) & 0xff);
  }
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) {
    k0 |= std::uint64_t{secret[i]} << (8 * i);
    k1 |= std::uint64_t{secret[8 + i]} << (8 * i);
  }
  return {k0, k1};
}

// CPython's hash(bytes): 0 for empty input, otherwise the SipHash value as a signed 64-bit number
// with -1 (reserved for errors) replaced by -2.
std::int64_t cpython_bytes_hash(std::uint64_t k0, std::uint64_t k1, const std::string& bytes) {
  if (bytes.empty()) return 0;
  auto value = static_cast<std::int64_t>(siphash13(k0, k1, bytes));
  return value == -1 ? -2 : value;
}

TEST(SipHashTest, CrossChecksRandomInputsAgainstTheInterpreter) {
  std::mt19937_64 random(20240611);
  std::vector<std::string> inputs;
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(random() & 0xff));
    inputs.push_back(bytes);
  }
  for (int i = 0; i < 8; ++i) inputs.push_back(std::string(100 + random() % 400, static_cast<char>(random())));

  std::string script = "import sys\nassert sys.hash_info.algorithm == 'siphash13', sys.hash_info\nfor h in [\n";
  for (const auto& input : inputs) script += "  '" + hex_of(input) + "',\n";
  script += "]:\n  print(hash(bytes.fromhex(h)))\n";

  for (unsigned seed : {0u, 1u, 4242u, 4294967295u}) {
    SCOPED_TRACE(seed);
    auto result = run_python(script, "PYTHONHASHSEED=" + std::to_string(seed));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    auto lines = lines_of(result.output);
    ASSERT_EQ(lines.size(), inputs.size());
    auto [k0, k1] = seed == 0 ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : cpython_keys_for_seed(seed);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(std::stoll(lines[i]), cpython_bytes_hash(k0, k1, inputs[i])) << "input " << i;
    }
  }
}

}  // namespace
}  // namespace vireo::volume_upload
