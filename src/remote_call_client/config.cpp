/*
 * Holds the small conversions and checks that turn constructor arguments into a
 * RemoteCallClientConfig. Endpoints get a scheme, millisecond counts become durations that
 * saturate instead of overflowing, and backoff multipliers are clamped.
 * service_auth_from_arguments checks its arguments in order: the endpoint/token pairing, then each
 * permission against kMaxPermission. Only after both checks pass does it move the values into a
 * ServiceAuthConfig, and it uses duration_from_ms for the two optional durations.
 */
#include "remote_call_client/config.h"

#include <cmath>
#include <limits>

namespace vireo::remote_call_client {

std::string RemoteCallClientConfig::normalized_endpoint() const {
  if (endpoint.find("://") != std::string::npos) return endpoint;
  return (use_tls ? "https://" : "http://") + endpoint;
}

bool default_use_tls(std::string_view endpoint) noexcept { return !endpoint.starts_with("http://"); }

std::chrono::nanoseconds duration_from_ms(std::uint64_t milliseconds) noexcept {
  // The signed maximum of nanoseconds, held as unsigned so the bound check below stays in one
  // type.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  const std::uint64_t seconds = milliseconds / 1000;
  const std::uint64_t nanos = (milliseconds % 1000) * 1'000'000;
  // Dividing the headroom instead of multiplying seconds keeps the check itself from overflowing,
  // and nanos is below 1e9, so kMax - nanos cannot wrap. Example: 1500 ms gives seconds 1 and
  // nanos 500000000, which makes 1500000000 ns.
  if (seconds > (kMax - nanos) / 1'000'000'000) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1'000'000'000 + nanos));
}

double clamp_poll_backoff_multiplier(double multiplier) noexcept {
  // NaN fails isfinite, so NaN, both infinities and values such as 0.5 all come back as 1.0.
  return std::isfinite(multiplier) && multiplier >= 1.0 ? multiplier : 1.0;
}

std::expected<std::optional<ServiceAuthConfig>, std::string> service_auth_from_arguments(
    std::optional<std::string> auth_endpoint, std::optional<common::SecretString> exchange_token,
    std::vector<std::int32_t> requested_permissions, std::optional<std::uint64_t> auth_rpc_timeout_ms,
    std::optional<std::uint64_t> auth_retry_interval_ms) {
  // Checked before the early return, so a lone endpoint or a lone token is an error instead of
  // being dropped.
  if (auth_endpoint.has_value() != exchange_token.has_value()) {
    return std::unexpected(std::string("auth_endpoint and exchange_token must be provided together"));
  }
  if (!auth_endpoint) return std::optional<ServiceAuthConfig>{};
  for (std::int32_t permission : requested_permissions) {
    // The first out-of-range value ends the loop, so only that value is named; -1 yields "unknown
    // permission value: -1".
    if (permission < 0 || permission > kMaxPermission) {
      return std::unexpected("unknown permission value: " + std::to_string(permission));
    }
  }
  ServiceAuthConfig config;
  config.auth_endpoint = std::move(*auth_endpoint);
  config.exchange_token = std::move(*exchange_token);
  config.requested_permissions = std::move(requested_permissions);
  // An absent argument leaves the field empty, while a present 0 gives a zero duration rather than
  // a default.
  if (auth_rpc_timeout_ms) config.auth_rpc_timeout = duration_from_ms(*auth_rpc_timeout_ms);
  if (auth_retry_interval_ms) config.auth_retry_interval = duration_from_ms(*auth_retry_interval_ms);
  return std::optional<ServiceAuthConfig>(std::move(config));
}

}  // namespace vireo::remote_call_client
