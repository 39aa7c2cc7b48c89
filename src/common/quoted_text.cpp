/*
 * Implements the escaping helpers: append_quoted_ascii handles the five named escapes and NUL as
 * the caller chooses, and sends other controls to append_unicode_escape; quoted_text and
 * byte_literal wrap whole strings in quotes.
 */
#include "common/quoted_text.h"

#include <cstdio>

namespace vireo::common {

void append_quoted_ascii(std::string& out, char c, NulEscape nul) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0':
      if (nul == NulEscape::kZero) {
        out += "\\0";
        return;
      }
      break;
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7f) {
    append_unicode_escape(out, byte);
  } else {
    out.push_back(c);
  }
}

void append_unicode_escape(std::string& out, char32_t code_point) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(code_point));
  out += buf;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) {
      append_quoted_ascii(out, c, NulEscape::kUnicode);
    } else {
      // Bytes from 0x80 up are copied raw, so UTF-8 sequences stay readable.
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string byte_literal(std::string_view bytes) {
  std::string out = "b\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      // Byte 0xff becomes \xff; four characters and the terminator fit in buf.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace vireo::common
