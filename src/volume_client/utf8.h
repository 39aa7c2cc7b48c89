// Small UTF-8 helpers for texts that arrive as raw bytes (HTTP bodies, error texts); validation
// is common::is_valid_utf8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vireo::volume_client {

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (REQUIRES: not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace vireo::volume_client
