/*
 * Supplies the process's real Clock, backed by the system and steady clocks. Also holds
 * conversions between Unix milliseconds and chrono durations that clamp instead of overflowing;
 * the sleeping variants route through them.
 */
#include "common/clock.h"

#include <algorithm>

namespace vireo::common {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }

  // Waits on the token in slices of at most one day, so that durations near the largest
  // representable one do not overflow the clock arithmetic of a single timed wait.
  bool sleep_for(std::chrono::nanoseconds duration, const CancellationToken& cancel) const override {
    constexpr std::chrono::nanoseconds kSlice = std::chrono::hours(24);
    if (duration <= std::chrono::nanoseconds::zero()) return cancel.is_cancelled();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      // Elapsed time is measured again on each pass, because a slice can end by timeout. Once the
      // full duration is reached, the answer is whether the token was cancelled meanwhile.
      if (elapsed >= duration) return cancel.is_cancelled();
      if (cancel.wait_for(std::min<std::chrono::nanoseconds>(duration - elapsed, kSlice))) return true;
    }
  }
};

}  // namespace

std::uint64_t unix_ms(std::chrono::system_clock::time_point time) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Instants before the epoch give negative counts, which are clamped to 0 so the unsigned cast
  // cannot wrap.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::chrono::nanoseconds saturating_ms(std::uint64_t ms) noexcept {
  // The largest millisecond count that fits in nanoseconds; for example, UINT64_MAX milliseconds
  // returns nanoseconds::max() instead of overflowing the multiplication by a million.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

std::uint64_t Clock::unix_ms_now() const { return unix_ms(wall_now()); }

bool Clock::sleep_ms(std::uint64_t ms, const CancellationToken& cancel) const {
  return sleep_for(saturating_ms(ms), cancel);
}

const std::shared_ptr<const Clock>& Clock::real() {
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace vireo::common
