// Short human text for durations, as used in error messages: "30s", "1.5s", "250ms", "90s".
#pragma once

#include <chrono>
#include <string>

namespace vireo::common {

// The largest unit that is at least one is used, seconds being the largest: "30s", "90s",
// "1.5s", "250ms", "1.5ms", "20µs", "7ns". The fraction keeps every significant digit and drops
// trailing zeros, so the text is exact. Negative durations are written as zero.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace vireo::common
