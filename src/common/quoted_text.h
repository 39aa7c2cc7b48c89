// Quoted, escaped literals of text and bytes for error messages, so that a user-supplied string
// with quotes, line breaks or control characters cannot blur the message around it.
//
//   quoted_text("a\"b\n")   -> "\"a\\\"b\\n\""
//   byte_literal("\x01z")   -> "b\"\\x01z\""
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vireo::common {

// `text` between double quotes, with quotes, backslashes and control characters escaped: \" \\ \n
// \r \t, and the other C0 controls (NUL included) and DEL as \u{<lowercase hex>}. Every byte from
// 0x80 up is kept as it is, so UTF-8 text reads as itself.
[[nodiscard]] std::string quoted_text(std::string_view text);

// A byte-string literal b"...": printable ASCII kept (with \" and \\ escaped), every other byte
// as \xNN.
[[nodiscard]] std::string byte_literal(std::string_view bytes);

}  // namespace vireo::common
