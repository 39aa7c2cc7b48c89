/*
 * Throttle holds one shared not-before time in milliseconds: observe_rate_limit only ever moves it
 * later, and wait_turn sleeps until the clock reaches it.
 */
#include "volume_client/throttle.h"

#include <limits>

namespace vireo::volume_client {

// Both lambdas hold a copy of the clock pointer, which keeps the clock alive as long as the
// throttle; only the sleep uses the cancellation token.
Throttle::Throttle(std::shared_ptr<const common::Clock> clock, common::CancellationToken cancel)
    : Throttle([clock] { return clock->unix_ms_now(); },
               [clock, cancel = std::move(cancel)](std::uint64_t ms) { return clock->sleep_ms(ms, cancel); }) {}

std::expected<void, VolumeClientError> Throttle::wait_turn() const {
  while (true) {
    const std::uint64_t now = now_();
    const std::uint64_t deadline = not_before_ms_.load(std::memory_order_acquire);
    if (now >= deadline) return {};
    // The deadline is read again after each sleep because another thread may have pushed it later.
    if (sleep_(deadline - now)) return std::unexpected(cancelled_error());
  }
}

void Throttle::observe_rate_limit(std::uint64_t backoff_ms) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t now = now_();
  // Saturates at the maximum instead of wrapping around.
  const std::uint64_t target = backoff_ms > kMax - now ? kMax : now + backoff_ms;
  std::uint64_t stored = not_before_ms_.load(std::memory_order_acquire);
  // On failure, compare_exchange_weak reloads `stored`, and the loop ends once the stored time is
  // at least `target`, so a shorter backoff never shortens a later deadline.
  while (stored < target &&
         !not_before_ms_.compare_exchange_weak(stored, target, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

}  // namespace vireo::volume_client
