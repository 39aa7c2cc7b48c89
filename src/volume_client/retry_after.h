// Reading the Retry-After header of an answer as a pause in milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vireo::volume_client {

// The pause that a Retry-After header value asks for, in milliseconds.
//
// Only the delay-seconds form is read: the value must consist of tab or printable ASCII bytes;
// after trimming surrounding whitespace it must be decimal digits with at most one leading '+'.
// Empty values, a lone sign, negative or fractional numbers, HTTP-dates and values whose
// milliseconds overflow 64 bits give nothing.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after_ms(std::string_view value) noexcept;

}  // namespace vireo::volume_client
