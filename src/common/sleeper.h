// Injection seam for time: retry and backoff code takes a Sleeper so tests can record the pauses
// instead of waiting through them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/cancellation.h"

namespace vireo::common {

// Pauses for the duration unless the token is cancelled first. Returns true when cancelled.
using Sleeper = std::function<bool(std::chrono::milliseconds, const CancellationToken&)>;

// The real sleeper: waits on the token, so a cancellation ends the pause at once.
Sleeper real_sleeper();

// Current wall-clock time in Unix milliseconds.
std::uint64_t unix_ms_now();

}  // namespace vireo::common
