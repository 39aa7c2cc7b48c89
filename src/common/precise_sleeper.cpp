/*
 * Provides the real sleeper: it measures elapsed steady-clock time and waits on the token for the
 * remainder, at most one day per wait, until the duration has passed or the token fires.
 */
#include "common/precise_sleeper.h"

#include <algorithm>

namespace vireo::common {

PreciseSleeper real_precise_sleeper() {
  return [](std::chrono::nanoseconds duration, const CancellationToken& token) {
    constexpr std::chrono::nanoseconds kSlice = std::chrono::hours(24);
    if (duration <= std::chrono::nanoseconds::zero()) return token.is_cancelled();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= duration) return token.is_cancelled();
      if (token.wait_for(std::min<std::chrono::nanoseconds>(duration - elapsed, kSlice))) return true;
    }
  };
}

}  // namespace vireo::common
