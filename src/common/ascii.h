// ASCII character classes, case folding and HTTP token checks that ignore the C locale
// (std::tolower and std::isalnum follow it, and take undefined behaviour from a negative char).
// Only the 128 ASCII code points are ever classified or folded; every other byte or code point,
// UTF-8 lead and continuation bytes included, is left alone.
//
//   common::ascii_equals_ignore_case("Content-Length", "content-length")  // true
//   common::ascii_lowercase("X-Trace")                                     // "x-trace"
//   common::is_http_token("x-data")                                        // true
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vireo::common {

// Classes of one character; a char32_t parameter takes char, unsigned char and code points alike
// (a negative char converts to a value far above ASCII, so it is in no class).
[[nodiscard]] constexpr bool ascii_is_upper(char32_t c) noexcept { return c >= 'A' && c <= 'Z'; }
[[nodiscard]] constexpr bool ascii_is_lower(char32_t c) noexcept { return c >= 'a' && c <= 'z'; }
[[nodiscard]] constexpr bool ascii_is_alpha(char32_t c) noexcept { return ascii_is_upper(c) || ascii_is_lower(c); }
[[nodiscard]] constexpr bool ascii_is_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool ascii_is_alnum(char32_t c) noexcept { return ascii_is_alpha(c) || ascii_is_digit(c); }

// `c` with A-Z folded to a-z; every other character unchanged.
[[nodiscard]] constexpr char ascii_to_lower(char c) noexcept {
  return ascii_is_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z folded to a-z.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);
void ascii_lowercase_in_place(std::string& text) noexcept;

// True when `a` and `b` are equal once A-Z are folded to a-z.
[[nodiscard]] bool ascii_equals_ignore_case(std::string_view a, std::string_view b) noexcept;

// True when `text` ends with `suffix`, ignoring ASCII case.
[[nodiscard]] bool ascii_ends_with_ignore_case(std::string_view text, std::string_view suffix) noexcept;

// A "tchar" of HTTP (RFC 9110): letters, digits and !#$%&'*+-.^_`|~ .
[[nodiscard]] constexpr bool is_http_token_char(char32_t c) noexcept {
  if (ascii_is_alnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// True when `text` is a non-empty HTTP token, the syntax of header names.
[[nodiscard]] bool is_http_token(std::string_view text) noexcept;

}  // namespace vireo::common
