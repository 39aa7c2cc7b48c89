#include "common/ascii.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace vireo::common {
namespace {

TEST(Ascii, ClassesCoverExactlyTheAsciiRanges) {
  for (int c = -128; c < 256; ++c) {
    SCOPED_TRACE(c);
    const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    // As a (possibly negative) char and as an unsigned byte: no byte from 0x80 up is in a class.
    for (char32_t value : {static_cast<char32_t>(static_cast<char>(c)), static_cast<char32_t>(c & 0xFF)}) {
      const bool ascii = value < 0x80;
      EXPECT_EQ(ascii_is_upper(value), ascii && upper);
      EXPECT_EQ(ascii_is_lower(value), ascii && lower);
      EXPECT_EQ(ascii_is_digit(value), ascii && digit);
      EXPECT_EQ(ascii_is_alpha(value), ascii && (upper || lower));
      EXPECT_EQ(ascii_is_alnum(value), ascii && (upper || lower || digit));
    }
  }
  EXPECT_FALSE(ascii_is_alpha(U'\u00e9'));  // é is a letter, but not an ASCII one
}

TEST(Ascii, FoldingLeavesEverythingButAToZAlone) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"", ""},
      {"X-Trace-ID", "x-trace-id"},
      {"@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // ÉTÉ: UTF-8 bytes untouched
      {"\xC4\xB0NFO", "\xC4\xB0nfo"},                // İNFO stays distinct from "info"
  };
  // A locale with other case rules must not change anything.
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = previous ? previous : "C";
  std::setlocale(LC_CTYPE, "C.UTF-8");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ascii_lowercase(c.text), c.lowered);
    std::string in_place = c.text;
    ascii_lowercase_in_place(in_place);
    EXPECT_EQ(in_place, c.lowered);
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(Ascii, ComparisonsIgnoreOnlyAsciiCase) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"a", "", false},
      {"abc", "abd", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É differ: only ASCII folds
      {"[", "{", false},                // 0x5B and 0x7B differ by 0x20 but are not letters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(ascii_equals_ignore_case(c.a, c.b), c.equal);
    EXPECT_EQ(ascii_equals_ignore_case(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(ascii_ends_with_ignore_case("X-Data-BIN", "-bin"));
  EXPECT_TRUE(ascii_ends_with_ignore_case("-bin", "-bin"));
  EXPECT_FALSE(ascii_ends_with_ignore_case("bin", "-bin"));
  EXPECT_FALSE(ascii_ends_with_ignore_case("x-binary", "-bin"));
}

TEST(Ascii, HttpTokens) {
  struct Case {
    std::string text;
    bool token;
  };
  const Case cases[] = {
      {"x-custom", true},
      {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},
      {"a b", false},
      {"a:b", false},
      {"a\tb", false},
      {"(x)", false},
      {"\"q\"", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_http_token(c.text), c.token);
  }
}

}  // namespace
}  // namespace vireo::common
