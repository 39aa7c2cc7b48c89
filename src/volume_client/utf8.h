// Small UTF-8 helpers for texts that arrive as raw bytes (HTTP bodies, error texts); validation
// is common::is_valid_utf8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vireo::volume_client {

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// True for the code points of the Unicode White_Space property (tab to carriage return, space,
// NEL, no-break space, the typographic spaces, line and paragraph separators, ...).
[[nodiscard]] bool is_unicode_whitespace(std::uint32_t code_point) noexcept;

// The position after the run of Unicode whitespace that starts at `pos` in the UTF-8 text `text`.
// REQUIRES: `text` is valid UTF-8 and `pos` is at a character boundary.
[[nodiscard]] std::size_t skip_unicode_whitespace(std::string_view text, std::size_t pos) noexcept;

// `text` without leading and trailing Unicode whitespace (REQUIRES: `text` is valid UTF-8).
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// Appends the UTF-8 form of a Unicode scalar value (REQUIRES: not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace vireo::volume_client
