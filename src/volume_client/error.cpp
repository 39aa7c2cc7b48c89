/*
 * Converts Connect codes to and from their wire strings and HTTP statuses, and builds and renders
 * VolumeClientError values. The code-to-string table is indexed by the enum value, so wire_str and
 * connect_code_from_wire_str undo each other for all sixteen codes. The factories fix the kind,
 * and every kind but connect carries ConnectCode::unknown.
 */
#include "volume_client/error.h"

#include <array>

namespace vireo::volume_client {
namespace {

// Entry i is the wire string of code i, so this order must follow the ConnectCode numbering or
// both lookups go wrong.
constexpr std::array<std::string_view, 16> kWireStrings{
    "canceled",          "unknown",   "invalid_argument",    "deadline_exceeded",
    "not_found",         "already_exists", "permission_denied", "resource_exhausted",
    "failed_precondition", "aborted", "out_of_range",        "unimplemented",
    "internal",          "unavailable", "data_loss",         "unauthenticated",
};

}  // namespace

std::string_view wire_str(ConnectCode code) noexcept {
  auto index = static_cast<std::size_t>(code);
  // A value past the table, such as a cast 16, gives "unknown" instead of reading out of bounds.
  return index < kWireStrings.size() ? kWireStrings[index] : std::string_view("unknown");
}

ConnectCode connect_code_from_wire_str(std::string_view text) noexcept {
  // The index of the first match is the code; an empty text or "NOT_FOUND" matches nothing and
  // gives unknown.
  for (std::size_t i = 0; i < kWireStrings.size(); ++i) {
    if (kWireStrings[i] == text) return static_cast<ConnectCode>(i);
  }
  return ConnectCode::unknown;
}

ConnectCode connect_code_from_http_status(std::uint16_t status) noexcept {
  switch (status) {
    case 400: return ConnectCode::invalid_argument;
    case 401: return ConnectCode::unauthenticated;
    case 403: return ConnectCode::permission_denied;
    case 404: return ConnectCode::unimplemented;
    case 408: return ConnectCode::deadline_exceeded;
    case 409: return ConnectCode::aborted;
    case 412: return ConnectCode::failed_precondition;
    case 413:
    case 431: return ConnectCode::resource_exhausted;
    case 429:
    case 502:
    case 503:
    case 504: return ConnectCode::unavailable;
    // Every status not listed, including 500 and any 2xx, gives unknown.
    default: return ConnectCode::unknown;
  }
}

ConnectError ConnectError::from_http_status(std::uint16_t status, std::string message) {
  return ConnectError(connect_code_from_http_status(status), std::move(message));
}

VolumeClientError VolumeClientError::connect(ConnectError error) {
  return VolumeClientError(Kind::connect, error.code, std::move(error.message));
}

VolumeClientError VolumeClientError::connect(ConnectCode code, std::string message) {
  return VolumeClientError(Kind::connect, code, std::move(message));
}

VolumeClientError VolumeClientError::transport(std::string message) {
  return VolumeClientError(Kind::transport, ConnectCode::unknown, std::move(message));
}

VolumeClientError VolumeClientError::encoding(std::string message) {
  return VolumeClientError(Kind::encoding, ConnectCode::unknown, std::move(message));
}

VolumeClientError VolumeClientError::decoding(std::string message) {
  return VolumeClientError(Kind::decoding, ConnectCode::unknown, std::move(message));
}

std::optional<ConnectError> VolumeClientError::connect_error() const {
  // The other kinds also hold a code (unknown), but it is not reported here.
  if (kind_ != Kind::connect) return std::nullopt;
  return ConnectError(code_, message_);
}

std::string VolumeClientError::to_string() const {
  switch (kind_) {
    case Kind::connect: return std::string(wire_str(code_)) + ": " + message_;
    case Kind::transport: return "transport error: " + message_;
    case Kind::encoding: return "encoding error: " + message_;
    case Kind::decoding: return "decoding error: " + message_;
  }
  // Reached only when kind_ holds a value outside the four enumerators; the bare message is shown.
  return message_;
}

VolumeClientError cancelled_error() {
  return VolumeClientError::connect(ConnectCode::canceled, "operation cancelled");
}

}  // namespace vireo::volume_client
