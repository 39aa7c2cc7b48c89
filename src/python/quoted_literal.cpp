#include "python/quoted_literal.h"

#include <optional>
#include <string>

#include "common/quoted_text.h"
#include "python/py_ref.h"

namespace vireo::python {
namespace {

// Code points with the Other_Grapheme_Extend property: together with the nonspacing (Mn) and
// enclosing (Me) marks they make up Grapheme_Extend.
bool is_other_grapheme_extend(Py_UCS4 c) {
  switch (c) {
    case 0x09BE: case 0x09D7: case 0x0B3E: case 0x0B57: case 0x0BBE: case 0x0BD7: case 0x0CC2:
    case 0x0CD5: case 0x0CD6: case 0x0D3E: case 0x0D57: case 0x0DCF: case 0x0DDF: case 0x1B35:
    case 0x200C: case 0x302E: case 0x302F: case 0xFF9E: case 0xFF9F: case 0x1D165:
      return true;
    default:
      return (c >= 0x1D16E && c <= 0x1D172) || (c >= 0xE0020 && c <= 0xE007F);
  }
}

// Combining marks and other characters that extend a grapheme are escaped even though they are
// printable: shown raw they would fuse with the quote or the character before them. The general
// category comes from `unicodedata`; if it cannot be had, the character counts as not extending.
bool is_grapheme_extend(Py_UCS4 c, std::optional<PyRef>& unicodedata) {
  if (c < 0x300) return false;  // no mark precedes the combining diacritics block
  if (is_other_grapheme_extend(c)) return true;
  if (!unicodedata) {
    unicodedata.emplace(PyRef::steal(PyImport_ImportModule("unicodedata")));
    if (!*unicodedata) PyErr_Clear();  // unavailable: no character counts as extending
  }
  if (!*unicodedata) return false;
  PyRef character = PyRef::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
  PyRef category = character ? PyRef::steal(PyObject_CallMethod(unicodedata->get(), "category", "O", character.get()))
                             : PyRef();
  bool extend = category && (PyUnicode_CompareWithASCIIString(category.get(), "Mn") == 0 ||
                             PyUnicode_CompareWithASCIIString(category.get(), "Me") == 0);
  PyErr_Clear();
  return extend;
}

}  // namespace

std::string quoted_literal(PyObject* text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  std::u32string code_points(static_cast<std::size_t>(length), U'\0');
  for (Py_ssize_t i = 0; i < length; ++i) code_points[static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
  std::optional<PyRef> unicodedata;  // imported on the first character that may be a mark
  return common::quoted_code_points(code_points, common::NulEscape::kZero, [&](char32_t c) {
    return Py_UNICODE_ISPRINTABLE(c) && !is_grapheme_extend(c, unicodedata);
  });
}

}  // namespace vireo::python
