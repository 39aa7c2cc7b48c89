// The BLAKE3 build (C code with its SIMD paths) checked against Debian's independent `b3sum` on the
// official test-vector inputs (byte i is i % 251), one-shot and fed in uneven pieces.
#include <blake3.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Lower-case hex, high nibble first, two digits per byte.
std::string to_hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string blake3_hex(const std::vector<uint8_t>& input, size_t piece) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // Each step advances by piece and min shortens the last one; a piece of 0 would never advance,
  // so callers pass at least 1.
  for (size_t at = 0; at < input.size(); at += piece) {
    blake3_hasher_update(&hasher, input.data() + at, std::min(piece, input.size() - at));
  }
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return to_hex(out, BLAKE3_OUT_LEN);
}

std::string b3sum_hex(const std::vector<uint8_t>& input) {
  std::string path = testing::TempDir() + "/blake3_vector.bin";
  // The temporary stream is flushed and closed at the end of this statement, before b3sum reads
  // the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), input.size());
  std::string command = "b3sum --no-names '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[128] = {0};
  // The first 64 characters of b3sum's line are the 32-byte digest in hex; a failed popen or no
  // output gives "", which the size assertion then rejects.
  std::string hex = fgets(line, sizeof line, pipe) ? std::string(line, 64) : "";
  pclose(pipe);
  return hex;
}

TEST(Blake3, MatchesB3sumOnTestVectorInputs) {
  if (std::system("b3sum --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  // Lengths sit on and just past multiples of 1024, the BLAKE3 chunk size, plus larger inputs.
  const size_t lengths[] = {0, 1, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 5121,
                            6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400, 1 << 20};
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> input(length);
    for (size_t i = 0; i < length; ++i) input[i] = static_cast<uint8_t>(i % 251);
    std::string expected = b3sum_hex(input);
    ASSERT_EQ(expected.size(), 64u);
    // One piece holding the whole input; the empty input uses 1 because its own length would be a
    // zero step.
    EXPECT_EQ(blake3_hex(input, length == 0 ? 1 : length), expected);
    // 997-byte pieces split the input unevenly across 1024-byte chunk boundaries.
    EXPECT_EQ(blake3_hex(input, 997), expected);
  }
}

TEST(Blake3, EmptyInputDigest) {
  // The well-known digest of zero bytes.
  EXPECT_EQ(blake3_hex({}, 1), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
