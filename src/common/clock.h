// Clock: the one seam for time. A wall clock for Unix-millisecond deadlines, a monotonic clock for
// intervals, and a sleeper that a cancellation token cuts short. Retry, backoff, polling and token
// refresh code read time and pause only through a Clock, so tests inject a ManualClock
// (common/manual_clock.h) that records the pauses instead of waiting through them.
//
//   std::shared_ptr<const Clock> clock = Clock::real();
//   const std::uint64_t not_before_ms = clock->unix_ms_now() + 500;
//   if (clock->sleep_for(std::chrono::milliseconds(250), cancel)) return cancelled_error();
//
// Deadlines that gRPC or libcurl enforce themselves stay on the system clock: those libraries read
// it anyway, so a fake clock there would only disagree with them.
//
// Thread safety: every member may be called from any thread at once; implementations must allow it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/cancellation.h"

namespace vireo::common {

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time. It may jump (the system time is set); use it only for instants
  // exchanged with others, such as expiry times and Unix-millisecond not-before times.
  [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;

  // The current monotonic time: never goes back, unrelated to the calendar.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;

  // Pauses for `duration` unless `cancel` fires first. Returns true when the token is (or became)
  // cancelled, false when the whole duration elapsed. A duration of zero or less does not pause
  // (the answer is then whether the token is already cancelled). Any duration is safe, up to
  // `nanoseconds::max()`.
  [[nodiscard]] virtual bool sleep_for(std::chrono::nanoseconds duration, const CancellationToken& cancel) const = 0;

  // Milliseconds since the Unix epoch by `wall_now()`; 0 while the clock is before the epoch.
  [[nodiscard]] std::uint64_t unix_ms_now() const;

  // `sleep_for` of `ms` milliseconds (lengths past the largest nanosecond duration saturate).
  [[nodiscard]] bool sleep_ms(std::uint64_t ms, const CancellationToken& cancel) const;

  // The system clocks with a real sleeper; one instance shared by the whole process (never
  // destroyed, so detached threads may use it during exit).
  [[nodiscard]] static const std::shared_ptr<const Clock>& real();
};

// `time` as milliseconds since the Unix epoch (rounded down); 0 for instants before the epoch.
[[nodiscard]] std::uint64_t unix_ms(std::chrono::system_clock::time_point time) noexcept;

// `ms` milliseconds as nanoseconds, saturating at `nanoseconds::max()`.
[[nodiscard]] std::chrono::nanoseconds saturating_ms(std::uint64_t ms) noexcept;

}  // namespace vireo::common
