// UTF-8 in its strict form (no surrogates, no overlong forms, nothing past U+10FFFF): validation,
// decoding, lossy repair of raw bytes, encoding, and Unicode whitespace.
//
//   if (!common::is_valid_utf8(body)) return std::nullopt;
//   std::size_t pos = 0;
//   while (auto c = common::decode_utf8(text, pos)) { ... }   // stops at the end or a bad sequence
//   std::string shown = common::utf8_lossy(raw_bytes);         // ill-formed parts become U+FFFD
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vireo::common {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes the well-formed sequence at `pos` and moves `pos` past it; nullopt (with `pos` unchanged)
// at the end of `text` or when the bytes at `pos` are not a well-formed sequence.
[[nodiscard]] std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) noexcept;

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD (the Unicode
// "maximal subpart" practice, as Python's bytes.decode("utf-8", "replace") does).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (REQUIRES: not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// True for the code points of the Unicode White_Space property (tab to carriage return, space,
// NEL, no-break space, the typographic spaces, line and paragraph separators, ...).
[[nodiscard]] bool is_unicode_whitespace(char32_t code_point) noexcept;

// The position after the run of Unicode whitespace that starts at `pos` in `text`; the run also
// ends at a byte that does not start a well-formed sequence.
[[nodiscard]] std::size_t skip_unicode_whitespace(std::string_view text, std::size_t pos) noexcept;

// `text` without leading and trailing Unicode whitespace (REQUIRES: `text` is valid UTF-8).
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace vireo::common
