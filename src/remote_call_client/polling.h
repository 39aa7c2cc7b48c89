// Polling of queued calls: the call status, the result of one poll and the backoff that paces
// repeated empty polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::remote_call_client {

// A queued call's status as the service reports it. Values other than 0..5 (negative ones
// included) are "unknown" and keep their raw value.
class RemoteCallStatus {
 public:
  enum Known : std::int32_t { kUnspecified = 0, kPending = 1, kRunning = 2, kCompleted = 3, kFailed = 4, kExpired = 5 };

  constexpr explicit RemoteCallStatus(std::int32_t raw) noexcept : raw_(raw) {}

  [[nodiscard]] constexpr std::int32_t raw() const noexcept { return raw_; }
  [[nodiscard]] constexpr bool is(Known status) const noexcept { return raw_ == status; }
  [[nodiscard]] constexpr bool is_waiting() const noexcept { return raw_ == kPending || raw_ == kRunning; }
  // "unspecified", "pending", "running", "completed", "failed", "expired" or "unknown".
  [[nodiscard]] std::string_view name() const noexcept;

 private:
  std::int32_t raw_;
};

struct PollResult {
  RemoteCallStatus status{RemoteCallStatus::kUnspecified};
  std::vector<std::string> chunks;           // `feather_stream` of each result, in order
  std::string cursor;                        // to send with the next poll (may be empty)
  std::optional<std::string> error_message;  // message of the first error, if any
  std::uint64_t poll_count = 0;              // consecutive empty polls of a waiting call
};

// Exponential backoff between empty polls: initial * multiplier^min(attempt, 64), capped at
// `max_poll_delay` (also when the product overflows), rounded to the nearest nanosecond.
struct PollBackoff {
  double poll_backoff_multiplier = 1.7;  // at least 1.0, so delays never decrease
  std::chrono::nanoseconds initial_poll_delay = std::chrono::milliseconds(50);
  std::chrono::nanoseconds max_poll_delay = std::chrono::milliseconds(5000);

  [[nodiscard]] std::chrono::nanoseconds delay_for(std::uint64_t attempt) const noexcept;
};

// `seconds` (finite, not negative) as a duration rounded to the nearest nanosecond, ties to
// even; values past the largest representable duration saturate.
[[nodiscard]] std::chrono::nanoseconds duration_from_seconds(double seconds) noexcept;

}  // namespace vireo::remote_call_client
