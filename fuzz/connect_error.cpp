// The Connect error scanner (parse_connect_error / json_string_field): error bodies come from the
// service or from whatever proxy answered instead, so any bytes at all.
//
// Two inputs per run: the raw body (first two bytes the HTTP status), and an error object written
// the way a JSON encoder would from a fuzzer-chosen code and message, which must read back exactly.
//
// Invariants: nothing escapes; no field is read from a body that is not UTF-8; every field and
// every message is valid UTF-8; a well-formed error object round-trips.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "volume_client/connect_error.h"

namespace vc = vireo::volume_client;

namespace {

// Decodes one UTF-8 sequence of valid text at `pos`; returns its length.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// `text` (valid UTF-8) as a JSON string body. `style` picks among the spellings encoders use:
// bit 0 escapes every BMP character as \uXXXX (lower or upper hex by bit 1), bit 2 writes '/' as
// "\/"; control characters and the two mandatory ones are always escaped.
std::string json_escape(std::string_view text, std::uint8_t style) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* hex = (style & 2) ? kUpper : kLower;
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[pos]));
    const char32_t cp = code_point_at(text, pos, length);
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '/' && (style & 4)) {
      out += "\\/";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp < 0x20 || ((style & 1) && cp <= 0xFFFF)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
    } else {
      out.append(text.substr(pos, length));  // astral characters stay raw: surrogate pairs are refused
    }
    pos += length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto status = input.ConsumeIntegral<std::uint16_t>();
  const std::uint8_t code_index = input.ConsumeIntegralInRange<std::uint8_t>(0, 16);
  const std::uint8_t style = input.ConsumeIntegral<std::uint8_t>();
  const std::string message_raw = input.ConsumeRandomLengthString(256);
  const std::string body = input.ConsumeRemainingBytesAsString();

  // Any body.
  const bool body_is_utf8 = vireo::common::is_valid_utf8(body);
  for (std::string_view key : {"code", "message", ""}) {
    auto field = vc::json_string_field(body, key);
    if (field) {
      FUZZ_CHECK(body_is_utf8);
      FUZZ_CHECK(vireo::common::is_valid_utf8(*field));
      FUZZ_CHECK(field->size() <= body.size() * 3);  // "\uFFFF" (6 bytes) becomes at most 3
    }
  }
  const vc::ConnectError error = vc::parse_connect_error(status, body);
  FUZZ_CHECK(vireo::common::is_valid_utf8(error.message));
  FUZZ_CHECK(static_cast<unsigned>(error.code) <= static_cast<unsigned>(vc::ConnectCode::unauthenticated));

  // A well-formed error object, as a JSON encoder writes it.
  const std::string message = vireo::common::utf8_lossy(message_raw);
  std::string object = "{";
  std::optional<vc::ConnectCode> code;
  if (code_index < 16) {
    code = static_cast<vc::ConnectCode>(code_index);
    object += "\"code\": \"" + std::string(vc::wire_str(*code)) + "\", ";
  }
  object += "\"message\":\"" + json_escape(message, style) + "\"}";
  auto read_message = vc::json_string_field(object, "message");
  FUZZ_CHECK(read_message.has_value());
  FUZZ_CHECK(*read_message == message);
  const vc::ConnectError parsed = vc::parse_connect_error(status, object);
  FUZZ_CHECK(parsed.message == message);
  FUZZ_CHECK(parsed.code == code.value_or(vc::connect_code_from_http_status(status)));
  return 0;
}
