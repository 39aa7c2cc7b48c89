// PythonFrontEnd: the platform services the analysis needs from a Python implementation — a
// parser that yields a SyntaxTree, and the Unicode identifier classes XID_Start / XID_Continue.
//
// The extension implements it on top of the running CPython interpreter (its own parser, so the
// grammar and the error descriptions are exactly those of the interpreter the user runs); tests
// implement it with hand-built trees.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "notebook_analysis/syntax_tree.h"

namespace vireo::notebook_analysis {

enum class ParseMode : std::uint8_t {
  Module,      // a whole cell: a sequence of statements
  Expression,  // one expression
};

// Why a source did not parse.
struct ParseError {
  std::string description;                // the parser's own description, e.g. "invalid syntax"
  std::optional<std::size_t> byte_offset;  // where, in bytes into the UTF-8 source, when known
};

// The error text of a cell that does not parse:
// "SyntaxError: <description> at byte offset <n>" (or without the offset part when it is unknown).
[[nodiscard]] std::string syntax_error_text(const ParseError& error);

class UnicodeIdentifierClasses {
 public:
  virtual ~UnicodeIdentifierClasses() = default;
  [[nodiscard]] virtual bool is_xid_start(char32_t code_point) const = 0;
  [[nodiscard]] virtual bool is_xid_continue(char32_t code_point) const = 0;
};

class PythonFrontEnd : public UnicodeIdentifierClasses {
 public:
  // Parses `source` (UTF-8) in `mode` into `tree`, which is cleared first and whose root is node 0
  // (a Module or an Expression). On failure `tree` holds nothing meaningful.
  virtual std::expected<void, ParseError> parse(std::string_view source, ParseMode mode, SyntaxTree& tree) = 0;
};

}  // namespace vireo::notebook_analysis
