// The error of every volume operation: a Connect error (one of sixteen codes and a message), or a
// transport, encoding or decoding failure carrying a text.
//
//   std::expected<ListRefsResponse, VolumeClientError> refs = client.list_refs("data", cancel);
//   if (!refs && refs.error().is_connect(ConnectCode::not_found)) { ... }
//   std::string shown = refs.error().to_string();   // "not_found: no such volume"
//
// Values are plain data: copyable, comparable, safe to pass between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vireo::volume_client {

// Connect status codes; the numbering is the gRPC status code minus one.
enum class ConnectCode : std::uint8_t {
  canceled = 0,
  unknown = 1,
  invalid_argument = 2,
  deadline_exceeded = 3,
  not_found = 4,
  already_exists = 5,
  permission_denied = 6,
  resource_exhausted = 7,
  failed_precondition = 8,
  aborted = 9,
  out_of_range = 10,
  unimplemented = 11,
  internal = 12,
  unavailable = 13,
  data_loss = 14,
  unauthenticated = 15,
};

// The Connect wire string of a code ("not_found", ...), also its text form everywhere.
[[nodiscard]] std::string_view wire_str(ConnectCode code) noexcept;

// Maps the sixteen wire strings exactly (case-sensitive); anything else gives `unknown`.
[[nodiscard]] ConnectCode connect_code_from_wire_str(std::string_view text) noexcept;

// The code an HTTP status stands for when an answer carries no Connect code of its own.
[[nodiscard]] ConnectCode connect_code_from_http_status(std::uint16_t status) noexcept;

struct ConnectError {
  ConnectCode code = ConnectCode::unknown;
  std::string message;

  ConnectError() = default;
  ConnectError(ConnectCode code_in, std::string message_in)
      : code(code_in), message(std::move(message_in)) {}

  // An error for an HTTP status, its code taken from the status table.
  [[nodiscard]] static ConnectError from_http_status(std::uint16_t status, std::string message);

  friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

class VolumeClientError {
 public:
  enum class Kind : std::uint8_t { connect, transport, encoding, decoding };

  [[nodiscard]] static VolumeClientError connect(ConnectError error);
  [[nodiscard]] static VolumeClientError connect(ConnectCode code, std::string message);
  [[nodiscard]] static VolumeClientError transport(std::string message);
  [[nodiscard]] static VolumeClientError encoding(std::string message);
  [[nodiscard]] static VolumeClientError decoding(std::string message);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_connect() const noexcept { return kind_ == Kind::connect; }
  [[nodiscard]] bool is_connect(ConnectCode code) const noexcept {
    return kind_ == Kind::connect && code_ == code;
  }
  [[nodiscard]] bool is_transport() const noexcept { return kind_ == Kind::transport; }

  // The Connect code; meaningful only for `Kind::connect`.
  [[nodiscard]] ConnectCode code() const noexcept { return code_; }
  // The Connect message, or the text of the other kinds (without its display prefix).
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // The Connect error of a `Kind::connect` value, nothing otherwise.
  [[nodiscard]] std::optional<ConnectError> connect_error() const;

  // Display text: "<wire code>: <message>", "transport error: <text>", "encoding error: <text>"
  // or "decoding error: <text>".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const VolumeClientError&, const VolumeClientError&) = default;

 private:
  VolumeClientError(Kind kind, ConnectCode code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_;
  ConnectCode code_;
  std::string message_;
};

// The error reported when an operation stops because its cancellation token was cancelled.
[[nodiscard]] VolumeClientError cancelled_error();

}  // namespace vireo::volume_client
