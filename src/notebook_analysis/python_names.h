// The two name tests of the analysis: Python's built-in names and Python identifiers.
#pragma once

#include <string_view>

#include "notebook_analysis/front_end.h"

namespace vireo::notebook_analysis {

// True exactly for the fixed list of 150 built-in names a cell may read without defining them
// (exact, case-sensitive). Names that exist only in some environments — ExceptionGroup, exit,
// __file__, __builtins__ — are deliberately not on it.
[[nodiscard]] bool is_python_builtin(std::string_view name);

// True when `name` (UTF-8) is non-empty, starts with "_", an ASCII letter or a non-ASCII XID_Start
// character, and continues with "_", ASCII letters and digits, or non-ASCII XID_Start/XID_Continue
// characters. Keywords are not excluded. Text that is not valid UTF-8 is not an identifier.
[[nodiscard]] bool is_python_identifier(std::string_view name, const UnicodeIdentifierClasses& classes);

}  // namespace vireo::notebook_analysis
