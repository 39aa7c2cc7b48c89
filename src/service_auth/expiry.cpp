/*
 * Converts a protobuf Timestamp into a system_clock time point. A null timestamp, negative fields,
 * or a value too large for the nanosecond arithmetic gives an error instead of a result.
 */
#include "service_auth/expiry.h"

#include <cstdint>
#include <limits>

namespace vireo::service_auth {

std::expected<std::chrono::system_clock::time_point, std::string> timestamp_to_system_time(
    const google::protobuf::Timestamp* timestamp, std::string_view context) {
  if (timestamp == nullptr) return std::unexpected(std::string(context) + ": missing expires_at");
  const std::int64_t seconds = timestamp->seconds();
  const std::int32_t nanos = timestamp->nanos();
  using Rep = std::chrono::system_clock::duration;
  constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();
  static_assert(std::is_same_v<Rep::period, std::nano>);
  // The last bound keeps seconds * 1e9 + nanos within int64. With nanos 0, seconds may go up to
  // 9,223,372,036, because the integer division truncates.
  const bool in_range = seconds >= 0 && nanos >= 0 && nanos <= 999'999'999 &&
                        seconds <= (kMaxNanos - nanos) / 1'000'000'000;
  if (!in_range) return std::unexpected(std::string(context) + ": invalid expiration");
  return std::chrono::system_clock::time_point(Rep(seconds * 1'000'000'000 + nanos));
}

}  // namespace vireo::service_auth
