#include "common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vireo::common {
namespace {

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},             // é
      {"\xF0\x9F\x98\x80", true},              // U+1F600
      {"\xC3", false},                         // truncated
      {"\xC0\xAF", false},                     // overlong '/'
      {"\xE0\x80\xAF", false},                 // overlong
      {"\xED\xA0\x80", false},                 // surrogate U+D800
      {"\xF4\x90\x80\x80", false},             // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},                        // stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, DecodeStopsAtTheEndOrAnIllFormedSequence) {
  struct Case {
    std::string text;
    std::vector<char32_t> decoded;  // the code points read before decoding stopped
    std::size_t stop;               // the position where it stopped
  };
  const Case cases[] = {
      {"", {}, 0},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}, 10},
      {"ab\xC0\xAF", {U'a', U'b'}, 2},     // overlong
      {"a\xED\xA0\x80", {U'a'}, 1},         // surrogate
      {"\xF4\x90\x80\x80", {}, 0},          // above U+10FFFF
      {"x\xE2\x82", {U'x'}, 1},             // truncated
      {"\x80", {}, 0},                      // stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::vector<char32_t> decoded;
    std::size_t pos = 0;
    while (auto code_point = decode_utf8(c.text, pos)) decoded.push_back(*code_point);
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(pos, c.stop);
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // one truncated sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Utf8, AppendEncodesEveryLengthAndDecodesBack) {
  for (char32_t c : {U'\0', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    std::string text;
    append_utf8(text, c);
    EXPECT_EQ(text.size(), c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u);
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(text, pos), std::optional<char32_t>(c));
    EXPECT_EQ(pos, text.size());
  }
}

TEST(Utf8, UnicodeWhitespace) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_whitespace(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'\x08', U'\x0e', U'a', U'\u200b', U'\u180e', U'\ufeff'}) {
    EXPECT_FALSE(is_unicode_whitespace(c)) << static_cast<std::uint32_t>(c);
  }
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  EXPECT_EQ(trim_unicode_whitespace(nbsp + " \tinfo" + ideographic + "\n"), "info");
  EXPECT_EQ(trim_unicode_whitespace(" a b "), "a b");
  EXPECT_EQ(trim_unicode_whitespace(nbsp + ideographic), "");
  EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(skip_unicode_whitespace(" " + nbsp + "x ", 0), 3u);
  EXPECT_EQ(skip_unicode_whitespace(" \xFF", 0), 1u);  // a bad byte ends the run
}

}  // namespace
}  // namespace vireo::common
