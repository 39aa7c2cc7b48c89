/*
 * Answers the two name tests with fixed data and a code point walk: is_python_builtin
 * binary-searches a sorted table of names, and is_python_identifier decodes the UTF-8 text one
 * code point at a time, classifying ASCII characters itself and asking the supplied Unicode
 * classes about the rest.
 */
#include "notebook_analysis/python_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "common/ascii.h"
#include "common/utf8.h"

namespace vireo::notebook_analysis {
namespace {

// Ascending byte order, so a binary search finds a name.
constexpr std::array<std::string_view, 150> kBuiltins = {
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BlockingIOError",
    "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError", "ConnectionAbortedError",
    "ConnectionError", "ConnectionRefusedError", "ConnectionResetError", "DeprecationWarning", "EOFError",
    "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception", "False", "FileExistsError",
    "FileNotFoundError", "FloatingPointError", "FutureWarning", "GeneratorExit", "IOError", "ImportError",
    "ImportWarning", "IndentationError", "IndexError", "InterruptedError", "IsADirectoryError", "KeyError",
    "KeyboardInterrupt", "LookupError", "MemoryError", "ModuleNotFoundError", "NameError", "None",
    "NotADirectoryError", "NotImplemented", "NotImplementedError", "OSError", "OverflowError",
    "PendingDeprecationWarning", "PermissionError", "ProcessLookupError", "RecursionError", "ReferenceError",
    "ResourceWarning", "RuntimeError", "RuntimeWarning", "StopAsyncIteration", "StopIteration",
    "SyntaxError", "SyntaxWarning", "SystemError", "SystemExit", "TabError", "TimeoutError", "True",
    "TypeError", "UnboundLocalError", "UnicodeDecodeError", "UnicodeEncodeError", "UnicodeError",
    "UnicodeTranslateError", "UnicodeWarning", "UserWarning", "ValueError", "Warning", "ZeroDivisionError",
    "__build_class__", "__debug__", "__doc__", "__import__", "__loader__", "__name__", "__package__",
    "__spec__", "abs", "aiter", "all", "anext", "any", "ascii", "bin", "bool", "breakpoint", "bytearray",
    "bytes", "callable", "chr", "classmethod", "compile", "complex", "delattr", "dict", "dir", "divmod",
    "enumerate", "eval", "exec", "filter", "float", "format", "frozenset", "getattr", "globals", "hasattr",
    "hash", "help", "hex", "id", "input", "int", "isinstance", "issubclass", "iter", "len", "list",
    "locals", "map", "max", "memoryview", "min", "next", "object", "oct", "open", "ord", "pow", "print",
    "property", "range", "repr", "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod",
    "str", "sum", "super", "tuple", "type", "vars", "zip",
};
// These fail the build if a name is added out of byte order or twice, so the binary search below
// stays correct.
static_assert(std::ranges::is_sorted(kBuiltins));
static_assert(std::ranges::adjacent_find(kBuiltins) == kBuiltins.end());

}  // namespace

// Exact byte comparison: "print" matches, "Print" does not.
bool is_python_builtin(std::string_view name) { return std::ranges::binary_search(kBuiltins, name); }

bool is_python_identifier(std::string_view name, const UnicodeIdentifierClasses& classes) {
  if (name.empty()) return false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < name.size()) {
    // A failed decode rejects the whole name rather than skipping the bad bytes.
    auto c = common::decode_utf8(name, pos);
    if (!c) return false;
    bool ok;
    if (*c < 0x80) {
      // ASCII digits only count after the first character: "_1a" and "a1" pass, "1a" fails at its
      // first code point, and "$" fails anywhere.
      ok = *c == '_' || common::ascii_is_alpha(*c) || (!first && common::ascii_is_digit(*c));
    } else if (first) {
      // A non-ASCII first character must be XID_Start; later ones may be XID_Start or
      // XID_Continue.
      ok = *c >= 170 && classes.is_xid_start(*c);
    } else {
      ok = classes.is_xid_start(*c) || classes.is_xid_continue(*c);
    }
    if (!ok) return false;
    first = false;
  }
  // Reached only when every code point passed, so keywords such as "def" are accepted.
  return true;
}

}  // namespace vireo::notebook_analysis
