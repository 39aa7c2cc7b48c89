// Reading Connect error answers: the code and message of a non-2xx unary response.
//
// Connect services answer errors with a small JSON object ({"code":"not_found","message":"..."}),
// but proxies and load balancers in front of them answer with HTML or plain text. The reader
// therefore does not parse JSON: it scans the text for the two string fields and falls back to the
// HTTP status and the raw body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "volume_client/error.h"

namespace vireo::volume_client {

// The Connect error carried by an answer with HTTP `status` and `body`:
//  - neither "code" nor "message" found: the code from the status table, the body as text (invalid
//    UTF-8 replaced by U+FFFD) as the message;
//  - otherwise the code from the "code" text (unknown strings give `unknown`) or, without one, from
//    the status table; the message from the "message" text, or empty.
[[nodiscard]] ConnectError parse_connect_error(std::uint16_t status, std::string_view body);

// The decoded string value that follows the first occurrence of `"<key>"` in `body`, read as a
// JSON string (escapes \" \/ \\ \b \f \n \r \t and \uXXXX; surrogate code points are refused).
// Nothing when the body is not UTF-8, the key is missing, the key is not followed by optional
// whitespace, a colon, optional whitespace and a double quote, an escape is invalid, or the body
// ends before the closing quote. The first occurrence counts even when it is nested or not a key.
[[nodiscard]] std::optional<std::string> json_string_field(std::string_view body, std::string_view key);

}  // namespace vireo::volume_client
