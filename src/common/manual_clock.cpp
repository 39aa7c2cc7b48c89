/*
 * Implements the test clock, with one mutex guarding the wall instant, the monotonic instant, the
 * recorded pauses and the sleep hook. sleep_for records the pause and copies the hook under the
 * lock, runs the hook unlocked, then advances both instants unless the token is cancelled. Every
 * advance goes through saturating_add, so a huge pause pins a clock at its largest instant.
 */
#include "common/manual_clock.h"

namespace vireo::common {
namespace {

// `start + span` (span > 0), saturating at the clock's largest instant.
template <typename TimePoint>
TimePoint saturating_add(TimePoint start, std::chrono::nanoseconds span) {
  using Duration = typename TimePoint::duration;
  const Duration step = std::chrono::duration_cast<Duration>(span);
  const Duration since = start.time_since_epoch();
  // Only a start at or after the epoch can run past the end (a span is at most Duration::max()).
  if (since >= Duration::zero() && step >= Duration::max() - since) return TimePoint::max();
  return start + step;
}

}  // namespace

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start,
                         std::chrono::steady_clock::time_point monotonic_start)
    : wall_(wall_start), monotonic_(monotonic_start) {}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

bool ManualClock::sleep_for(std::chrono::nanoseconds duration, const CancellationToken& cancel) const {
  std::function<void(std::size_t, std::chrono::nanoseconds)> hook;
  std::size_t number = 0;
  {
    std::lock_guard lock(mutex_);
    pauses_.push_back(duration);
    number = pauses_.size();
    hook = hook_;
  }
  // The hook runs without the lock, so it may call advance, set_wall or pauses without deadlocking
  // on the non-recursive mutex.
  if (hook) hook(number, duration);
  // Checked after the hook, so a hook that cancels the token keeps this very pause from advancing
  // time.
  if (cancel.is_cancelled()) return true;
  std::lock_guard lock(mutex_);
  advance_locked(duration);
  return false;
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  advance_locked(duration);
}

void ManualClock::advance_locked(std::chrono::nanoseconds duration) const {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  wall_ = saturating_add(wall_, duration);
  monotonic_ = saturating_add(monotonic_, duration);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::vector<std::chrono::nanoseconds> ManualClock::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

void ManualClock::clear_pauses() {
  std::lock_guard lock(mutex_);
  pauses_.clear();
}

void ManualClock::on_sleep(std::function<void(std::size_t, std::chrono::nanoseconds)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace vireo::common
