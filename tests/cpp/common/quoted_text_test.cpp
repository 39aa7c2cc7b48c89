#include "common/quoted_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vireo::common {
namespace {

TEST(QuotedText, EscapesAsciiAndKeepsEveryOtherByte) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\n\nr\rt\t", R"("q\"b\\n\nr\rt\t")"},
      {std::string("nul\0 bell\x07 esc\x1b del\x7f", 20), R"("nul\u{0} bell\u{7} esc\u{1b} del\u{7f}")"},
      {"caf\xC3\xA9 e\xCC\x81", "\"caf\xC3\xA9 e\xCC\x81\""},  // a combining mark stays raw here
      {"bad \xFF\xC3", "\"bad \xFF\xC3\""},                      // ill-formed bytes pass through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(quoted_text(c.text), c.quoted);
  }
}

TEST(QuotedText, CodePointsFollowTheCallersRules) {
  // The binding layer's rules in miniature: NUL as \0, and a predicate that escapes marks.
  const auto keep_all_but_marks = [](char32_t c) { return c != U'\u0301' && c != U'\u0085'; };
  struct Case {
    std::u32string text;
    NulEscape nul;
    std::string quoted;
  };
  const Case cases[] = {
      {U"", NulEscape::kZero, R"("")"},
      {std::u32string(U"a\0b", 3), NulEscape::kZero, R"("a\0b")"},
      {std::u32string(U"a\0b", 3), NulEscape::kUnicode, R"("a\u{0}b")"},
      {U"q\"\\\n\t\x7f", NulEscape::kZero, R"("q\"\\\n\t\u{7f}")"},
      {U"e\u0301t\u00e9", NulEscape::kZero, "\"e\\u{301}t\xC3\xA9\""},
      {U"\u0085\U0001F600", NulEscape::kZero, "\"\\u{85}\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quoted_code_points(c.text, c.nul, keep_all_but_marks), c.quoted);
  }
  // ASCII never reaches the predicate.
  EXPECT_EQ(quoted_code_points(U"ab", NulEscape::kZero, [](char32_t) { return false; }), R"("ab")");
}

TEST(ByteLiteral, PrintableAsciiKeptOtherBytesInHex) {
  EXPECT_EQ(byte_literal(""), R"(b"")");
  // The explicit length 9 keeps the embedded NUL. Quote and backslash get backslash escapes,
  // printable ASCII including space and ~ stays as is, and every other byte becomes lowercase
  // \xHH.
  EXPECT_EQ(byte_literal(std::string("\x01z\"\\ ~\x7f\x00\xff", 9)), R"(b"\x01z\"\\ ~\x7f\x00\xff")");
}

}  // namespace
}  // namespace vireo::common
