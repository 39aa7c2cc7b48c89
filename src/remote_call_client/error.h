// RemoteCallError: the one error type of the remote call client.
//
// Every operation of the client returns its result or one of these values; nothing inside the
// client throws. The Python layer turns it into an exception in exactly one place (`to_py_err`),
// which looks at the variant and, for `Status`, at the gRPC code; every other consumer uses only
// `display()`.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "grpc_support/status.h"

namespace vireo::remote_call_client {

// A gRPC status as received (or produced by the gRPC layer itself), kept whole.
using grpc_support::GrpcStatus;

class RemoteCallError {
 public:
  struct Timeout { std::chrono::nanoseconds deadline; };
  struct InvalidEndpoint { std::string endpoint; std::string reason; };
  struct InvalidMetadataKey { std::string key; std::string reason; };
  struct InvalidMetadataValue { std::string key; std::string reason; };
  struct Transport { std::string description; };
  struct Status { std::shared_ptr<const GrpcStatus> status; };
  struct ServiceAuth { std::string text; };
  struct RemoteCallFailed { std::string text; };
  struct Runtime { std::string os_error; };
  using Variant = std::variant<Timeout, InvalidEndpoint, InvalidMetadataKey, InvalidMetadataValue,
                               Transport, Status, ServiceAuth, RemoteCallFailed, Runtime>;

  // The reasons of the two metadata variants.
  static constexpr const char* kInvalidKeyReason = "invalid gRPC metadata key name";
  static constexpr const char* kInvalidValueReason = "failed to parse metadata value";

  // Implicit from the variant or any one payload, so `std::unexpected(Transport{...})` converts.
  template <typename V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, RemoteCallError>)
  RemoteCallError(V&& payload) : variant_(std::forward<V>(payload)) {}  // NOLINT: implicit on purpose

  static RemoteCallError from_status(GrpcStatus status) {
    return RemoteCallError(Variant(Status{std::make_shared<const GrpcStatus>(std::move(status))}));
  }

  [[nodiscard]] const Variant& variant() const noexcept { return variant_; }

  template <typename V>
  [[nodiscard]] const V* get_if() const noexcept { return std::get_if<V>(&variant_); }

  // The status for `Status` errors, null otherwise.
  [[nodiscard]] const GrpcStatus* status() const noexcept {
    auto* s = std::get_if<Status>(&variant_);
    return s ? s->status.get() : nullptr;
  }

  // The display text, e.g. "call timed out after 30s" or "gRPC status: status: NotFound, ...".
  [[nodiscard]] std::string display() const;

 private:
  Variant variant_;
};

}  // namespace vireo::remote_call_client
