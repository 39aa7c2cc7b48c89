// ManualClock: the Clock for tests. Its time moves only when told: `sleep_for` records the pause
// and advances both clocks by it instead of waiting, so a test of retry or refresh timing runs
// instantly and asserts the exact pauses.
//
//   auto clock = std::make_shared<ManualClock>();
//   clock->on_sleep([&](std::size_t number, std::chrono::nanoseconds) {
//     if (number == 3) shutdown.cancel();                  // end the loop on its third pause
//   });
//   run_loop(clock, shutdown);
//   EXPECT_EQ(clock->pauses(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));
//
// A pause whose token is cancelled (before the call or by the hook) returns true and does not
// advance the time, as a real sleep cut short at once would. Both clocks saturate at their largest
// instant instead of overflowing.
//
// Thread safety: every member may be called from any thread; pauses from several threads are
// recorded in the order they reach the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace vireo::common {

class ManualClock final : public Clock {
 public:
  // An arbitrary instant away from both epochs, so code that assumes either starts at zero fails.
  static constexpr std::chrono::system_clock::time_point kDefaultWallStart{std::chrono::seconds(1'700'000'000)};
  static constexpr std::chrono::steady_clock::time_point kDefaultMonotonicStart{std::chrono::hours(100)};

  explicit ManualClock(std::chrono::system_clock::time_point wall_start = kDefaultWallStart,
                       std::chrono::steady_clock::time_point monotonic_start = kDefaultMonotonicStart);

  [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override;
  [[nodiscard]] bool sleep_for(std::chrono::nanoseconds duration, const CancellationToken& cancel) const override;

  // Moves both clocks forward by `duration` (nothing for zero or less).
  void advance(std::chrono::nanoseconds duration);
  // Sets the wall clock alone, as a change of the system time would (the monotonic one keeps going).
  void set_wall(std::chrono::system_clock::time_point wall);

  // Every duration `sleep_for` was asked for, in order (zero and negative ones included).
  [[nodiscard]] std::vector<std::chrono::nanoseconds> pauses() const;
  void clear_pauses();

  // `hook(number, duration)` runs on the sleeping thread during every `sleep_for`, after the pause
  // is recorded (`number` counts pauses from 1) and before the time advances; a test cancels a
  // token there to end a loop, or moves the clock. It runs without the clock's lock held.
  void on_sleep(std::function<void(std::size_t number, std::chrono::nanoseconds duration)> hook);

 private:
  void advance_locked(std::chrono::nanoseconds duration) const;

  mutable std::mutex mutex_;
  mutable std::chrono::system_clock::time_point wall_;
  mutable std::chrono::steady_clock::time_point monotonic_;
  mutable std::vector<std::chrono::nanoseconds> pauses_;
  std::function<void(std::size_t, std::chrono::nanoseconds)> hook_;
};

}  // namespace vireo::common
