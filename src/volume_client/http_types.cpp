/*
 * Implements the header lookup and the line-break check that the sender and sessions share, with
 * names compared ignoring ASCII case.
 */
#include "volume_client/http_types.h"

#include "common/ascii.h"
#include "common/secret_string.h"

namespace vireo::volume_client {

std::optional<std::string_view> HeaderList::find(std::string_view name) const {
  for (const auto& [header_name, value] : pairs()) {
    if (header_name_equals(header_name, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool breaks_header_line(std::string_view text) noexcept {
  // The explicit length 3 keeps the NUL in the set; built from the plain literal, the view would
  // stop at the NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
  return common::ascii_equals_ignore_case(a, b);
}

}  // namespace vireo::volume_client
