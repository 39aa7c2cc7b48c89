#include "volume_client/connect_error.h"

#include "common/utf8.h"
#include "volume_client/utf8.h"

namespace vireo::volume_client {
namespace {

// Decodes the scalar value of the (well-formed) UTF-8 sequence at `pos`, advancing `pos`.
std::uint32_t decode_at(std::string_view s, std::size_t& pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
  std::uint32_t cp = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// The Unicode White_Space property, which is what the scanner skips between key, colon and value.
bool is_unicode_whitespace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

void skip_whitespace(std::string_view s, std::size_t& pos) {
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_unicode_whitespace(decode_at(s, next))) return;
    pos = next;
  }
}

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
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

}  // namespace

std::optional<std::string> json_string_field(std::string_view body, std::string_view key) {
  if (!common::is_valid_utf8(body)) return std::nullopt;
  std::string needle;
  needle.reserve(key.size() + 2);
  needle.push_back('"');
  needle.append(key);
  needle.push_back('"');
  std::size_t found = body.find(needle);
  if (found == std::string_view::npos) return std::nullopt;

  std::size_t pos = found + needle.size();
  skip_whitespace(body, pos);
  if (pos >= body.size() || body[pos] != ':') return std::nullopt;
  ++pos;
  skip_whitespace(body, pos);
  if (pos >= body.size() || body[pos] != '"') return std::nullopt;
  ++pos;

  std::string value;
  while (pos < body.size()) {
    char c = body[pos];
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
        append_utf8(value, *code_point);
        pos += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

ConnectError parse_connect_error(std::uint16_t status, std::string_view body) {
  std::optional<std::string> code_text = json_string_field(body, "code");
  std::optional<std::string> message_text = json_string_field(body, "message");
  if (!code_text && !message_text) return ConnectError::from_http_status(status, utf8_lossy(body));
  ConnectCode code = code_text ? connect_code_from_wire_str(*code_text)
                               : connect_code_from_http_status(status);
  return ConnectError(code, message_text ? std::move(*message_text) : std::string());
}

}  // namespace vireo::volume_client
