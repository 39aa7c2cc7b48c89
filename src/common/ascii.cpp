/*
 * Builds the whole-string ASCII helpers from the header's per-character folding and token tests.
 */
#include "common/ascii.h"

#include <algorithm>

namespace vireo::common {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  ascii_lowercase_in_place(out);
  return out;
}

void ascii_lowercase_in_place(std::string& text) noexcept {
  for (char& c : text) c = ascii_to_lower(c);
}

bool ascii_equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  // The size check must come first, since the three-iterator std::equal reads as many chars of b
  // as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_to_lower(x) == ascii_to_lower(y); });
}

bool ascii_ends_with_ignore_case(std::string_view text, std::string_view suffix) noexcept {
  // Checking sizes first keeps substr in range; "a.JSON" against ".json" compares the last five
  // chars.
  return text.size() >= suffix.size() && ascii_equals_ignore_case(text.substr(text.size() - suffix.size()), suffix);
}

bool is_http_token(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_http_token_char(static_cast<unsigned char>(c));
  });
}

}  // namespace vireo::common
