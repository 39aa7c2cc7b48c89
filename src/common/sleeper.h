// Injection seams for time: retry and backoff code takes a Sleeper (and a WallClock where it reads
// the time) so tests can record the pauses instead of waiting through them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/cancellation.h"

namespace vireo::common {

// Pauses for the duration unless the token is cancelled first. Returns true when cancelled.
using Sleeper = std::function<bool(std::chrono::milliseconds, const CancellationToken&)>;

// Wall-clock time in Unix milliseconds.
using WallClock = std::function<std::uint64_t()>;

// The real sleeper: waits on the token, so a cancellation ends the pause at once.
Sleeper real_sleeper();

// The real wall clock.
WallClock real_wall_clock();

// Current wall-clock time in Unix milliseconds.
std::uint64_t unix_ms_now();

}  // namespace vireo::common
