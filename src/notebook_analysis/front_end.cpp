/*
 * Formats a parse error as cell error text, adding the byte offset only when known.
 */
#include "notebook_analysis/front_end.h"

namespace vireo::notebook_analysis {

std::string syntax_error_text(const ParseError& error) {
  std::string text = "SyntaxError: " + error.description;
  if (error.byte_offset) {
    text += " at byte offset ";
    text += std::to_string(*error.byte_offset);
  }
  return text;
}

}  // namespace vireo::notebook_analysis
