#include "python/notebook_ast_front_end.h"

#include "notebook_analysis/source_position.h"

namespace vireo::python {
namespace {

using notebook_analysis::ParseError;
using notebook_analysis::ParseMode;

constexpr const char* kFileName = "<notebook cell>";
// CPython raises MemoryError with this text when the parser's own stack limit is reached: a
// property of the source, unlike a real allocation failure.
constexpr std::string_view kParserStackOverflow = "Parser stack overflowed";

// The UTF-8 text of str(object), or empty when it cannot be had (the error is cleared).
std::string text_of(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// An int attribute of an exception, or 0 when absent, None or not an int.
long int_attribute(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!value || !PyLong_Check(value.get())) {
    PyErr_Clear();
    return 0;
  }
  long result = PyLong_AsLong(value.get());
  if (result == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return result;
}

}  // namespace

std::expected<void, ParseError> CPythonFrontEnd::parse(std::string_view source, ParseMode mode,
                                                       notebook_analysis::SyntaxTree& tree) {
  tree.clear();
  if (failed()) return std::unexpected(ParseError{"analysis aborted", std::nullopt});
  // The C API reads a NUL-terminated string and would silently cut the source at a NUL; report
  // it the way compile() does, at the NUL.
  if (std::size_t nul = source.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(ParseError{"source code string cannot contain null bytes", nul});
  }
  if (!filename_) {
    filename_ = PyRef::steal(PyUnicode_InternFromString(kFileName));
    if (!filename_) return abort_call();
  }
  buffer_.assign(source);
  // As compile() does for str sources: the text is UTF-8 and a coding cookie in it is ignored.
  PyCompilerFlags flags{};
  flags.cf_flags = PyCF_ONLY_AST | PyCF_IGNORE_COOKIE | PyCF_SOURCE_IS_UTF8;
  flags.cf_feature_version = PY_MINOR_VERSION;
  int start = mode == ParseMode::Module ? Py_file_input : Py_eval_input;
  PyRef ast = PyRef::steal(Py_CompileStringObject(buffer_.c_str(), filename_.get(), start, &flags, -1));
  if (!ast) return parse_failure(source);
  if (!converter_.convert(ast.get(), tree)) return abort_call();
  return {};
}

std::expected<void, ParseError> CPythonFrontEnd::parse_failure(std::string_view source) {
  if (PyErr_ExceptionMatches(PyExc_SyntaxError)) {  // IndentationError and TabError included
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    PyRef message = PyRef::steal(PyObject_GetAttrString(error.get(), "msg"));
    if (!message) PyErr_Clear();
    std::string description = message && PyUnicode_Check(message.get()) ? text_of(message.get()) : text_of(error.get());
    long line = int_attribute(error.get(), "lineno");
    long column = int_attribute(error.get(), "offset");
    std::size_t offset = line > 0 ? notebook_analysis::byte_offset_of(source, line, column) : 0;
    return std::unexpected(ParseError{std::move(description), offset});
  }
  // Sources nested beyond what the interpreter can build: deterministic for the source, so they
  // are that cell's parse error rather than a failure of the call.
  bool too_complex = PyErr_ExceptionMatches(PyExc_RecursionError);
  if (!too_complex && PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyObject* error = PyErr_GetRaisedException();
    too_complex = text_of(error).starts_with(kParserStackOverflow);
    PyErr_SetRaisedException(error);
  }
  if (!too_complex) return abort_call();
  PyRef error = PyRef::steal(PyErr_GetRaisedException());
  return std::unexpected(ParseError{text_of(error.get()), std::nullopt});
}

std::expected<void, ParseError> CPythonFrontEnd::abort_call() {
  if (!failure_) {
    failure_ = PyRef::steal(PyErr_GetRaisedException());
    if (!failure_) {
      PyErr_SetString(PyExc_SystemError, "notebook analysis failed without an exception");
      failure_ = PyRef::steal(PyErr_GetRaisedException());
    }
  } else {
    PyErr_Clear();
  }
  return std::unexpected(ParseError{"analysis aborted", std::nullopt});
}

PyObject* CPythonFrontEnd::raise_failure() {
  PyErr_SetRaisedException(failure_.release());
  return nullptr;
}

bool CPythonFrontEnd::classify(char32_t code_point, bool start) const {
  auto& cache = start ? xid_start_ : xid_continue_;
  if (auto found = cache.find(code_point); found != cache.end()) return found->second;
  if (failed()) return false;
  // str.isidentifier() is exactly "XID_Start or '_', then XID_Continue": test the character
  // alone, or after a letter.
  PyRef text = PyRef::steal(start ? PyUnicode_FromOrdinal(static_cast<int>(code_point))
                                  : PyUnicode_FromFormat("a%c", static_cast<int>(code_point)));
  if (!text) {
    failure_ = PyRef::steal(PyErr_GetRaisedException());
    return false;
  }
  bool result = PyUnicode_IsIdentifier(text.get()) == 1;
  cache.emplace(code_point, result);
  return result;
}

bool CPythonFrontEnd::is_xid_start(char32_t code_point) const { return classify(code_point, true); }

bool CPythonFrontEnd::is_xid_continue(char32_t code_point) const { return classify(code_point, false); }

}  // namespace vireo::python
