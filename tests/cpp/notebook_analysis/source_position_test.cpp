/*
 * Checks byte_offset_of and syntax_error_text. byte_offset_of turns a line and a code-point
 * column, both counted from one, into a byte offset into UTF-8 source. syntax_error_text formats a
 * parse error as a SyntaxError message and adds the byte offset only when the error carries one.
 */
#include "notebook_analysis/source_position.h"

#include <gtest/gtest.h>

#include "notebook_analysis/front_end.h"

namespace vireo::notebook_analysis {
namespace {

struct PositionCase {
  const char* what;
  std::string_view source;
  long line;
  long column;
  std::size_t expected;
};

TEST(SourcePositionTest, TranslatesLineAndCodePointColumnToBytes) {
  static constexpr PositionCase kCases[] = {
      {"first character", "x = $", 1, 1, 0},
      {"column counts from one", "x = $", 1, 5, 4},
      {"second line", "a = 1\nb = $", 2, 5, 10},
      {"two-byte characters before the column", "\xC3\xA9 = 1 +", 1, 8, 8},
      {"three-byte characters", "s = '\xE2\x82\xAC' $", 1, 9, 10},
      {"four-byte characters", "s = '\xF0\x9F\x98\x80' $", 1, 9, 11},
      {"CRLF line ends", "a = 1\r\nb = (\r\n", 2, 5, 11},
      {"lone CR line ends", "a = 1\rb = $\r", 2, 5, 10},
      {"end of input on the last line", "x = 1 +", 1, 8, 7},
      {"column past the line stops at its break", "ab\ncd", 1, 9, 2},
      {"line past the end", "x = (", 3, 1, 5},
      {"line zero counts as the first", "abc", 0, 2, 1},
      {"column zero counts as the first", "abc\ndef", 2, 0, 4},
      {"empty source", "", 1, 1, 0},
      {"trailing newline, error on the empty last line", "if x:\n", 2, 1, 6},
  };
  for (const PositionCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(byte_offset_of(c.source, c.line, c.column), c.expected);
  }
}

TEST(SourcePositionTest, SyntaxErrorText) {
  EXPECT_EQ(syntax_error_text({"invalid syntax", 12}), "SyntaxError: invalid syntax at byte offset 12");
  EXPECT_EQ(syntax_error_text({"'(' was never closed", 0}), "SyntaxError: '(' was never closed at byte offset 0");
  EXPECT_EQ(syntax_error_text({"too deep", std::nullopt}), "SyntaxError: too deep");
}

}  // namespace
}  // namespace vireo::notebook_analysis
