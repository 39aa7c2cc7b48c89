#include "notebook_analysis/python_names.h"

#include <gtest/gtest.h>

#include "fake_front_end.h"

namespace vireo::notebook_analysis {
namespace {

struct NameCase {
  const char* name;
  bool expected;
};

TEST(PythonNamesTest, BuiltinListIsExact) {
  static constexpr NameCase kCases[] = {
      {"print", true},         {"AttributeError", true}, {"__build_class__", true}, {"__debug__", true},
      {"None", true},          {"zip", true},            {"ArithmeticError", true}, {"ExceptionGroup", false},
      {"BaseExceptionGroup", false}, {"exit", false},    {"quit", false},           {"__file__", false},
      {"__builtins__", false}, {"Print", false},         {"", false},               {"printx", false},
  };
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_python_builtin(c.name), c.expected);
  }
}

TEST(PythonNamesTest, IdentifierRules) {
  static constexpr NameCase kCases[] = {
      {"x", true},
      {"_", true},
      {"_private9", true},
      {"CamelCase", true},
      {"class", true},  // keywords are not excluded
      {"", false},
      {"9lives", false},
      {"has space", false},
      {"dotted.name", false},
      {"dash-ed", false},
      {"\xC3\xA9t\xC3\xA9", true},        // été: é is XID_Start and XID_Continue
      {"\xCE\xB1\xCE\xB2", false},        // αβ: β is neither in the fake classes
      {"a\xC2\xB7" "b", true},             // a·b: the middle dot continues
      {"\xC2\xB7" "a", false},             // ·a: but cannot start
      {"e\xCC\x81", true},                 // e + combining acute accent
      {"\xCC\x81" "e", false},             // a combining mark cannot start
      {"\xC2\xAA", false},                 // ª (U+00AA) is not XID_Start in the fake classes
      {"a\xFF", false},                    // not UTF-8
      {"a\xC3", false},                    // truncated sequence
      {"\xC0\xA1", false},                 // overlong encoding
      {"\xED\xA0\x80", false},             // an encoded surrogate
  };
  testing::FakeFrontEnd classes;
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_python_identifier(c.name, classes), c.expected);
  }
}

// Code points below 170 are never XID_Start, whatever the classes say.
TEST(PythonNamesTest, NonAsciiStartBelow170IsRefused) {
  struct Everything final : UnicodeIdentifierClasses {
    bool is_xid_start(char32_t) const override { return true; }
    bool is_xid_continue(char32_t) const override { return true; }
  } everything;
  EXPECT_FALSE(is_python_identifier("\xC2\xA9", everything));  // © U+00A9 = 169
  EXPECT_TRUE(is_python_identifier("\xC2\xAA", everything));   // ª U+00AA = 170
  EXPECT_TRUE(is_python_identifier("a\xC2\xA9", everything));  // continuing is not limited
}

}  // namespace
}  // namespace vireo::notebook_analysis
