#include "volume_client/connect_error.h"

#include "common/utf8.h"

namespace vireo::volume_client {
namespace {

// Returns -1 for any non-hex byte, and callers treat a negative result as a rejection.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four characters of a \u escape as a hexadecimal number; one leading '+' is tolerated
// (as long as at least one digit follows it).
std::optional<std::uint32_t> parse_u_escape(std::string_view four) {
  std::size_t i = 0;
  if (four[0] == '+') i = 1;
  if (i == four.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (; i < four.size(); ++i) {
    int digit = hex_value(four[i]);
    if (digit < 0) return std::nullopt;
    // Reads the digits as big-endian hex, so "00e9" gives 0xE9 (233).
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

}  // namespace

std::optional<std::string> json_string_field(std::string_view body, std::string_view key) {
  // With invalid UTF-8 both lookups fail, so the caller falls back to the status and a lossy copy
  // of the body.
  if (!common::is_valid_utf8(body)) return std::nullopt;
  std::string needle;
  needle.reserve(key.size() + 2);
  needle.push_back('"');
  needle.append(key);
  needle.push_back('"');
  std::size_t found = body.find(needle);
  if (found == std::string_view::npos) return std::nullopt;

  std::size_t pos = found + needle.size();
  pos = common::skip_unicode_whitespace(body, pos);
  if (pos >= body.size() || body[pos] != ':') return std::nullopt;
  ++pos;
  pos = common::skip_unicode_whitespace(body, pos);
  if (pos >= body.size() || body[pos] != '"') return std::nullopt;
  ++pos;

  std::string value;
  while (pos < body.size()) {
    char c = body[pos];
    // The first unescaped quote ends the value; raw control bytes before it are kept.
    if (c == '"') return value;
    if (c != '\\') {
      value.push_back(c);
      ++pos;
      continue;
    }
    if (pos + 1 >= body.size()) return std::nullopt;
    char escape = body[pos + 1];
    pos += 2;
    switch (escape) {
      case '"': value.push_back('"'); break;
      case '/': value.push_back('/'); break;
      case '\\': value.push_back('\\'); break;
      case 'b': value.push_back('\b'); break;
      case 'f': value.push_back('\f'); break;
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 't': value.push_back('\t'); break;
      case 'u': {
        // Four characters; a non-ASCII one can never be a hex digit, so bytes suffice to reject.
        if (pos + 4 > body.size()) return std::nullopt;
        auto code_point = parse_u_escape(body.substr(pos, 4));
        if (!code_point || (*code_point >= 0xD800 && *code_point <= 0xDFFF)) return std::nullopt;
        common::append_utf8(value, *code_point);
        pos += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  // The body ended before a closing quote.
  return std::nullopt;
}

ConnectError parse_connect_error(std::uint16_t status, std::string_view body) {
  std::optional<std::string> code_text = json_string_field(body, "code");
  std::optional<std::string> message_text = json_string_field(body, "message");
  if (!code_text && !message_text) return ConnectError::from_http_status(status, common::utf8_lossy(body));
  // For example, {"message":"x"} with status 404 takes its code from the status table and "x" as
  // its message.
  ConnectCode code = code_text ? connect_code_from_wire_str(*code_text)
                               : connect_code_from_http_status(status);
  return ConnectError(code, message_text ? std::move(*message_text) : std::string());
}

}  // namespace vireo::volume_client
