// RemoteCallClientConfig: the complete, immutable description of one remote call client, and the
// conversions and checks that build it from constructor arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret_string.h"

namespace vireo::remote_call_client {

// Highest permission code the auth service knows; codes run from 0 to this.
inline constexpr std::int32_t kMaxPermission = 40;

struct ServiceAuthConfig {
  std::string auth_endpoint;
  common::SecretString exchange_token;  // never logged
  std::vector<std::int32_t> requested_permissions;
  std::optional<std::chrono::nanoseconds> auth_rpc_timeout;     // unset: the provider's 10 s
  std::optional<std::chrono::nanoseconds> auth_retry_interval;  // unset: the provider's 30 s
};

struct RemoteCallClientConfig {
  std::string endpoint;  // with or without a scheme
  std::vector<std::pair<std::string, std::string>> metadata;  // headers added to every call, in order
  bool use_tls = true;  // for endpoints without an explicit http/https scheme
  std::optional<std::size_t> max_decoding_message_size;  // unset: 4 MiB
  std::optional<std::size_t> max_encoding_message_size;  // unset: unlimited
  std::chrono::nanoseconds initial_poll_delay = std::chrono::milliseconds(50);
  std::chrono::nanoseconds max_poll_delay = std::chrono::milliseconds(5000);
  double poll_backoff_multiplier = 1.7;  // at least 1.0
  std::optional<std::chrono::nanoseconds> call_timeout;  // deadline of each enqueue, call and poll
  std::optional<ServiceAuthConfig> service_auth;

  // The endpoint unchanged when it contains "://", else "https://" or "http://" (by `use_tls`)
  // followed by it.
  [[nodiscard]] std::string normalized_endpoint() const;
};

// TLS unless the endpoint starts with exactly "http://" (case-sensitive).
[[nodiscard]] bool default_use_tls(std::string_view endpoint) noexcept;

// n milliseconds as n div 1000 seconds plus (n mod 1000) * 1e6 nanoseconds, exactly; counts past
// the largest representable duration (about 292 years) saturate there.
[[nodiscard]] std::chrono::nanoseconds duration_from_ms(std::uint64_t milliseconds) noexcept;

// The multiplier when it is finite and at least 1.0, else exactly 1.0.
[[nodiscard]] double clamp_poll_backoff_multiplier(double multiplier) noexcept;

// The service-auth part of the configuration from the constructor's optional arguments:
//   exactly one of endpoint and token -> "auth_endpoint and exchange_token must be provided together";
//   both -> each permission must be 0..40, else "unknown permission value: <value>";
//   neither -> unset (permissions and durations are ignored).
[[nodiscard]] std::expected<std::optional<ServiceAuthConfig>, std::string> service_auth_from_arguments(
    std::optional<std::string> auth_endpoint, std::optional<common::SecretString> exchange_token,
    std::vector<std::int32_t> requested_permissions, std::optional<std::uint64_t> auth_rpc_timeout_ms,
    std::optional<std::uint64_t> auth_retry_interval_ms);

}  // namespace vireo::remote_call_client
