// Writing user-supplied text into error messages as a quoted, escaped string literal.
#pragma once

#include <Python.h>

#include <string>

#include "python/export.h"

namespace vireo::python {

// `text` (a str) between double quotes, with \" \\ \t \r \n \0 escaped and every other character
// that is not printable (control and format characters, separators other than the space,
// surrogates, unassigned code points) or that extends a grapheme (combining marks) written as
// \u{<lowercase hex>}; other printable characters are kept as they are. The result is UTF-8, so
// even a str holding lone surrogates can be shown. The quoting itself is common::quoted_code_points;
// what this adds is Python's view of which characters are printable and which extend a grapheme.
VIREO_TEST_API std::string quoted_literal(PyObject* text);

}  // namespace vireo::python
