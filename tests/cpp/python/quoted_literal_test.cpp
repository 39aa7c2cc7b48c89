#include "python/quoted_literal.h"

#include <gtest/gtest.h>

#include <string>

#include "embedded_python.h"
#include "python/py_ref.h"

namespace vireo::python {
namespace {

const auto* const kPython = ::testing::AddGlobalTestEnvironment(new testing::EmbeddedPython());

// A str from code points, lone surrogates included (which no UTF-8 text can carry).
PyRef str_of(std::u32string_view code_points) {
  // With the four-byte kind each char32_t is read as one code point, so the size passed is a count
  // of code points, not of bytes.
  return PyRef::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, code_points.data(),
                                                static_cast<Py_ssize_t>(code_points.size())));
}

TEST(QuotedLiteral, EscapesWhatIsNotPrintableAndWhatExtendsAGrapheme) {
  struct Case {
    std::u32string text;
    std::string quoted;
  };
  const Case cases[] = {
      {U"", R"("")"},
      {U"source", R"("source")"},
      {U"q\"\\\t\r\n", R"("q\"\\\t\r\n")"},
      {std::u32string(U"a\0b", 3), R"("a\0b")"},  // \0 here; the gRPC status text writes \u{0}
      {U"\x01\x7f\u0085\u200b", R"("\u{1}\u{7f}\u{85}\u{200b}")"},
      {U"e\u0301t\u00e9\u20dd\u200c", "\"e\\u{301}t\xC3\xA9\\u{20dd}\\u{200c}\""},
      {U"\u09be\u0915", "\"\\u{9be}\xE0\xA4\x95\""},
      {U"\U0001F600 \u3000", "\"\xF0\x9F\x98\x80 \\u{3000}\""},
      {U"\xdc80x", R"("\u{dc80}x")"},  // a lone surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    PyRef text = str_of(c.text);
    ASSERT_TRUE(text);
    EXPECT_EQ(quoted_literal(text.get()), c.quoted);
    // No case may leave a Python error pending once quoting has finished.
    EXPECT_FALSE(PyErr_Occurred());
  }
}

}  // namespace
}  // namespace vireo::python
