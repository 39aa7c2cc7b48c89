// Throttle: the shared not-before time that makes one rate-limit answer pause every transfer of
// the same operation.
//
//   auto throttle = std::make_shared<Throttle>(clock, sleep);   // one per upload call
//   // before each attempt of every transfer:
//   if (auto turn = throttle->wait_turn(); !turn) return std::unexpected(turn.error());
//   // on a 429 answer:
//   throttle->observe_rate_limit(retry_after_ms.value_or(exponential_backoff_ms));
//
// The state is a single atomic u64 of Unix milliseconds (0: no pause) that only ever grows.
// Time and sleeping are injected so tests need not wait: `now` gives Unix milliseconds (0 when the
// clock is before the epoch); `sleep` pauses and answers true when the pause was cut short by a
// cancellation.
//
// Thread safety: any number of threads may call `wait_turn` and `observe_rate_limit` at once; no
// lock is taken (acquire loads, a compare-and-swap maximum).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "common/cancellation.h"
#include "common/clock.h"
#include "volume_client/error.h"

namespace vireo::volume_client {

class Throttle {
 public:
  using Clock = std::function<std::uint64_t()>;
  // Pauses for the given milliseconds; true when cancelled.
  using Sleep = std::function<bool(std::uint64_t)>;

  Throttle(Clock now, Sleep sleep) : now_(std::move(now)), sleep_(std::move(sleep)) {}
  // The throttle of one operation: time from `clock`, pauses cut short when `cancel` fires.
  Throttle(std::shared_ptr<const common::Clock> clock, common::CancellationToken cancel);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Returns once the clock has reached the not-before time, re-reading it after every pause (a
  // rate limit seen meanwhile extends the wait). A cancelled pause ends the wait with
  // `cancelled_error()`.
  [[nodiscard]] std::expected<void, VolumeClientError> wait_turn() const;

  // Raises the not-before time to now + `backoff_ms` (saturating at the largest u64); a target
  // below the stored time leaves it unchanged.
  void observe_rate_limit(std::uint64_t backoff_ms) noexcept;

  // The stored not-before time in Unix milliseconds; 0 when no pause was ever asked for.
  [[nodiscard]] std::uint64_t not_before_ms() const noexcept { return not_before_ms_.load(std::memory_order_acquire); }

 private:
  Clock now_;
  Sleep sleep_;
  std::atomic<std::uint64_t> not_before_ms_{0};
};

}  // namespace vireo::volume_client
