/*
 * Supplies the production Sleeper, which pauses by waiting on the token itself, and a wall-clock
 * reading in Unix milliseconds.
 */
#include "common/sleeper.h"

namespace vireo::common {

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds duration, const CancellationToken& token) {
    return token.wait_for(duration);
  };
}

std::uint64_t unix_ms_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 reads as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vireo::common
