// The CBOR writer checked against the encodings listed in RFC 8949 Appendix A and by decoding and
// re-encoding random nested values with the independent `cbor2` package.
#include "volume_upload/cbor_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "python_oracle.h"

namespace vireo::volume_upload {
namespace {

using testing_support::hex_of;
using testing_support::lines_of;
using testing_support::run_python;

// Runs write against a fresh writer that appends into a local string, and returns the hex of the
// result, so expectations read as the hex encodings they compare against.
std::string encode(const std::function<void(CborWriter&)>& write) {
  std::string out;
  CborWriter writer(out);
  write(writer);
  return hex_of(out);
}

TEST(CborWriterTest, UnsignedIntegersMatchTheRfcExamples) {
  // Values up to 23 fit in the first byte; from 24 on, the first byte is 0x18, 0x19, 0x1a or 0x1b
  // followed by a 1-, 2-, 4- or 8-byte big-endian argument, e.g. 1000 becomes 19 then 03e8.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "00"},
      {1, "01"},
      {10, "0a"},
      {23, "17"},
      {24, "1818"},
      {25, "1819"},
      {100, "1864"},
      {1000, "1903e8"},
      {1000000, "1a000f4240"},
      {1000000000000ULL, "1b000000e8d4a51000"},
      {18446744073709551615ULL, "1bffffffffffffffff"},
  };
  for (auto [value, hex] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(encode([&](CborWriter& w) { w.unsigned_int(value); }), hex);
  }
}

TEST(CborWriterTest, StringsMatchTheRfcExamples) {
  // Byte strings start with 0x40 plus the length, so the empty string is the single byte 40 and
  // four bytes give 44 followed by the data.
  EXPECT_EQ(encode([](CborWriter& w) { w.byte_string(""); }), "40");
  EXPECT_EQ(encode([](CborWriter& w) { w.byte_string("\x01\x02\x03\x04"); }), "4401020304");
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"", "60"},         {"a", "6161"},           {"IETF", "6449455446"},     {"\"\\", "62225c"},
      {"\u00fc", "62c3bc"}, {"\u6c34", "63e6b0b4"}, {"\U00010151", "64f0908591"},
  };
  for (auto [text, hex] : texts) {
    // Traced by hex because the text itself may not print readably.
    SCOPED_TRACE(hex);
    EXPECT_EQ(encode([&](CborWriter& w) { w.text_string(text); }), hex);
  }
}

// The headers write only the count; the test then writes the items itself, and a map of 2 takes 4
// items as key, value, key, value.
TEST(CborWriterTest, ArraysAndMapsMatchTheRfcExamples) {
  EXPECT_EQ(encode([](CborWriter& w) { w.array_header(0); }), "80");
  EXPECT_EQ(encode([](CborWriter& w) {
              w.array_header(3);
              for (int i = 1; i <= 3; ++i) w.unsigned_int(i);
            }),
            "83010203");
  EXPECT_EQ(encode([](CborWriter& w) {
              w.array_header(3);
              w.unsigned_int(1);
              w.array_header(2);
              w.unsigned_int(2);
              w.unsigned_int(3);
              w.array_header(2);
              w.unsigned_int(4);
              w.unsigned_int(5);
            }),
            "8301820203820405");
  EXPECT_EQ(encode([](CborWriter& w) {
              // 25 is past 23, so the head becomes 98 19 with a one-byte count; items 24 and 25
              // likewise need the two-byte forms 1818 and 1819.
              w.array_header(25);
              for (int i = 1; i <= 25; ++i) w.unsigned_int(i);
            }),
            "98190102030405060708090a0b0c0d0e0f101112131415161718181819");
  EXPECT_EQ(encode([](CborWriter& w) { w.map_header(0); }), "a0");
  EXPECT_EQ(encode([](CborWriter& w) {
              w.map_header(2);
              for (int i = 1; i <= 4; ++i) w.unsigned_int(i);
            }),
            "a201020304");
  EXPECT_EQ(encode([](CborWriter& w) {
              w.map_header(2);
              w.text_string("a");
              w.unsigned_int(1);
              w.text_string("b");
              w.array_header(2);
              w.unsigned_int(2);
              w.unsigned_int(3);
            }),
            "a26161016162820203");
  EXPECT_EQ(encode([](CborWriter& w) {
              w.array_header(2);
              w.text_string("a");
              w.map_header(1);
              w.text_string("b");
              w.text_string("c");
            }),
            "826161a161626163");
  EXPECT_EQ(encode([](CborWriter& w) {
              w.map_header(5);
              for (char c = 'a'; c <= 'e'; ++c) {
                w.text_string(std::string(1, c));
                w.text_string(std::string(1, static_cast<char>(c - 'a' + 'A')));
              }
            }),
            "a56161614161626142616361436164614461656145");
}

// Checks that cbor_head_size predicts the written size for both an unsigned integer and an array
// header, i.e. the head rule is the same across major types at each boundary: 255 takes 2 bytes,
// 256 takes 3.
TEST(CborWriterTest, HeadSizesFollowTheShortestArgument) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 1},          {23, 1},          {24, 2},           {255, 2},          {256, 3},
      {65535, 3},      {65536, 5},       {0xffffffffULL, 5}, {0x100000000ULL, 9}, {~0ULL, 9},
  };
  for (auto [value, size] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(cbor_head_size(value), size);
    std::string out;
    CborWriter(out).unsigned_int(value);
    EXPECT_EQ(out.size(), size);
    out.clear();
    CborWriter(out).array_header(value);
    EXPECT_EQ(out.size(), size);
  }
}

// Builds a random nested value twice: as CBOR through the writer and as a Python literal.
class RandomValue {
 public:
  // Seeding the generator makes each seed build the same value on every run, so a failing case
  // number from the script can be reproduced.
  explicit RandomValue(std::uint64_t seed) : random_(seed) {}

  // Depth 3 and deeper draws only the three scalar cases, so arrays and maps appear only at depths
  // 0 to 2 and recursion always ends.
  void write(CborWriter& cbor, std::string& python, int depth) {
    switch (depth >= 3 ? random_() % 3 : random_() % 5) {
      case 0: {
        static constexpr std::uint64_t kEdges[] = {0,     1,     23,          24,           255,       256,
                                                   65535, 65536, 0xffffffffULL, 0x100000000ULL, ~0ULL};
        // Half the draws come from the head-size boundaries; the rest shift a random 64-bit value
        // right by 0 to 63 bits, so both small and large magnitudes occur.
        std::uint64_t value = random_() % 2 ? kEdges[random_() % std::size(kEdges)] : random_() >> (random_() % 64);
        cbor.unsigned_int(value);
        python += std::to_string(value);
        break;
      }
      case 1: {
        std::string bytes = random_bytes();
        cbor.byte_string(bytes);
        // Passing bytes as hex avoids any escaping of arbitrary byte values in the Python literal.
        python += "bytes.fromhex('" + hex_of(bytes) + "')";
        break;
      }
      case 2: {
        // The pieces cover one- to four-byte UTF-8 characters plus quote, backslash and space; the
        // text travels as hex and is decoded in Python, so none of them needs escaping.
        static constexpr std::string_view kPieces[] = {"a", "\u00fc", "\u6c34", "\U00010151", "\"", "\\", " "};
        std::string text;
        for (std::size_t n = random_length(); n > 0; --n) text += kPieces[random_() % std::size(kPieces)];
        cbor.text_string(text);
        python += "bytes.fromhex('" + hex_of(text) + "').decode('utf-8')";
        break;
      }
      case 3: {
        // Up to 29 elements, so array heads cross the 23/24 boundary between the one-byte and
        // two-byte forms.
        std::size_t count = random_() % 30;
        cbor.array_header(count);
        python += "[";
        for (std::size_t i = 0; i < count; ++i) {
          write(cbor, python, depth + 1);
          // Python accepts the trailing comma after the last element, and "[]" when the count is
          // 0.
          python += ",";
        }
        python += "]";
        break;
      }
      default: {
        std::size_t count = random_() % 27;
        cbor.map_header(count);
        python += "{";
        for (std::size_t i = 0; i < count; ++i) {
          // Keys "k0", "k1" and so on are unique within a map; repeated keys would merge in the
          // Python dict and the decoded comparison would no longer match the encoding.
          std::string key = "k" + std::to_string(i);
          cbor.text_string(key);
          python += "'" + key + "':";
          write(cbor, python, depth + 1);
          python += ",";
        }
        python += "}";
      }
    }
  }

 private:
  std::size_t random_length() {
    // 23/24 and 255/256 cross the length-head boundaries, and 300 needs the two-byte length form.
    static constexpr std::size_t kEdges[] = {0, 1, 23, 24, 255, 256, 300};
    return random_() % 2 ? kEdges[random_() % std::size(kEdges)] : random_() % 40;
  }
  std::string random_bytes() {
    std::string bytes(random_length(), '\0');
    for (char& c : bytes) c = static_cast<char>(random_());
    return bytes;
  }

  std::mt19937_64 random_;
};

TEST(CborWriterTest, Cbor2DecodesAndReencodesRandomValuesByteForByte) {
  std::string script = "import cbor2\ncases = [\n";
  // 60 seeds give 60 cases, each written as a pair of the encoded hex and the expected Python
  // value.
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    std::string out, python;
    CborWriter cbor(out);
    RandomValue(seed).write(cbor, python, 0);
    script += "  (bytes.fromhex('" + hex_of(out) + "'), " + python + "),\n";
  }
  // Besides decoding to the expected value, re-encoding with cbor2 must give the same bytes, which
  // holds only if the writer uses the shortest heads and definite lengths and the map entries
  // appear in insertion order.
  script +=
      "]\n"
      "for i, (encoded, expected) in enumerate(cases):\n"
      "  decoded = cbor2.loads(encoded)\n"
      "  assert decoded == expected, (i, decoded, expected)\n"
      "  assert cbor2.dumps(expected) == encoded, (i, 'not the shortest definite encoding')\n"
      "  print('ok', i)\n";
  auto result = run_python(script);
  // A failed assert or a missing cbor2 module makes Python exit nonzero; its output is shown with
  // the failure.
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Each case prints one "ok" line only after both asserts, so 60 lines means every case reached
  // the end.
  EXPECT_EQ(lines_of(result.output).size(), 60u);
}

}  // namespace
}  // namespace vireo::volume_upload
