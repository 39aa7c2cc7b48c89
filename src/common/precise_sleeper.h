// PreciseSleeper: the nanosecond-resolution sibling of `Sleeper` (common/sleeper.h), for waits
// whose length is computed to the nanosecond (poll backoff, token refresh deadlines).
#pragma once

#include <chrono>
#include <functional>

#include "common/cancellation.h"

namespace vireo::common {

// Pauses for the duration unless the token is cancelled first. Returns true when cancelled.
using PreciseSleeper = std::function<bool(std::chrono::nanoseconds, const CancellationToken&)>;

// The real sleeper: waits on the token in slices of at most one day, so that durations near
// the largest representable one do not overflow the clock arithmetic of a single timed wait.
PreciseSleeper real_precise_sleeper();

}  // namespace vireo::common
