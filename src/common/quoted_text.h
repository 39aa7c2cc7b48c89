// Quoted, escaped literals of text and bytes for error messages, so that a user-supplied string
// with quotes, line breaks or control characters cannot blur the message around it.
//
//   quoted_text("a\"b\n")   -> "\"a\\\"b\\n\""       (gRPC status texts: NUL as \u{0}, bytes kept)
//   byte_literal("\x01z")   -> "b\"\\x01z\""
//   quoted_code_points(U"e\u0301", NulEscape::kZero, is_shown)   (the binding layer's literals)
//
// Every quoter writes ASCII the same way (append_quoted_ascii) and differs only where its callers
// need it to: how NUL is written, and which characters from U+0080 up stay as they are.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.h"

namespace vireo::common {

// How a quoted literal writes NUL: as \u{0} or as \0.
enum class NulEscape { kUnicode, kZero };

// Appends the ASCII character `c` as it stands between double quotes: \" \\ \n \r \t for those
// five, NUL as `nul` says, the other C0 controls and DEL as \u{<lowercase hex>}, and every other
// character as itself.
void append_quoted_ascii(std::string& out, char c, NulEscape nul);

// Appends \u{<lowercase hex>}.
void append_unicode_escape(std::string& out, char32_t code_point);

// `text` between double quotes: ASCII as append_quoted_ascii writes it with NUL as \u{0}, and every
// byte from 0x80 up kept as it is, so UTF-8 text reads as itself (ill-formed bytes pass through).
[[nodiscard]] std::string quoted_text(std::string_view text);

// `code_points` between double quotes: ASCII as append_quoted_ascii writes it, and a code point
// from U+0080 up in UTF-8 when `keep(code_point)` is true, as \u{<lowercase hex>} otherwise.
template <typename KeepNonAscii>
[[nodiscard]] std::string quoted_code_points(std::u32string_view code_points, NulEscape nul, KeepNonAscii&& keep) {
  std::string out = "\"";
  for (char32_t c : code_points) {
    if (c < 0x80) {
      append_quoted_ascii(out, static_cast<char>(c), nul);
    } else if (keep(c)) {
      append_utf8(out, c);
    } else {
      append_unicode_escape(out, c);
    }
  }
  out += '"';
  return out;
}

// A byte-string literal b"...": printable ASCII kept (with \" and \\ escaped), every other byte
// as \xNN.
[[nodiscard]] std::string byte_literal(std::string_view bytes);

}  // namespace vireo::common
