// CPythonFrontEnd: the notebook analysis front end backed by the running interpreter — its own
// parser (AST-only compilation, so grammar and error texts are the interpreter's) and its own
// identifier classes (str.isidentifier's XID_Start / XID_Continue).
//
// Failures split in two: a source that does not parse (a SyntaxError, or a tree too deep or too
// complex for the parser) is an ordinary ParseError for that cell; anything else (out of memory,
// an interpreter fault) is a failure of the whole call, kept here and re-raised by the binding
// once the library returns. After such a failure every later parse fails at once.
//
// Requires the GIL for its whole lifetime; one front end per call.
#pragma once

#include <Python.h>

#include <string>
#include <unordered_map>

#include "notebook_analysis/front_end.h"
#include "python/notebook_ast_converter.h"
#include "python/py_ref.h"

namespace vireo::python {

class CPythonFrontEnd final : public notebook_analysis::PythonFrontEnd {
 public:
  CPythonFrontEnd() = default;

  std::expected<void, notebook_analysis::ParseError> parse(std::string_view source,
                                                           notebook_analysis::ParseMode mode,
                                                           notebook_analysis::SyntaxTree& tree) override;
  [[nodiscard]] bool is_xid_start(char32_t code_point) const override;
  [[nodiscard]] bool is_xid_continue(char32_t code_point) const override;

  // True when a Python error must abort the call.
  [[nodiscard]] bool failed() const { return static_cast<bool>(failure_); }
  // Makes the kept error the current Python exception; returns null for the caller to return.
  PyObject* raise_failure();

 private:
  std::expected<void, notebook_analysis::ParseError> parse_failure(std::string_view source);
  std::expected<void, notebook_analysis::ParseError> abort_call();
  [[nodiscard]] bool classify(char32_t code_point, bool start) const;

  mutable PyRef failure_;  // the exception that aborts the call, if any
  PyRef filename_;
  std::string buffer_;  // the source with its terminating NUL, as the C API wants it
  NotebookAstConverter converter_;
  mutable std::unordered_map<char32_t, bool> xid_start_;
  mutable std::unordered_map<char32_t, bool> xid_continue_;
};

}  // namespace vireo::python
