/*
 * Forwards lifetime cancellation to the token and cancels it at the deadline, at once if the
 * deadline has already passed.
 */
#include "common/call_limits.h"

namespace vireo::common {

CallLimits::Binding CallLimits::bind(const CancellationToken& token) const {
  Binding binding;
  if (lifetime_) binding.closing_ = lifetime_->on_cancel([token] { token.cancel(); });
  if (deadline_) {
    auto expire = [token, expired = expired_] {
      // Stored before cancelling, so code woken by the cancellation already sees deadline_passed()
      // as true.
      expired->store(true, std::memory_order_release);
      token.cancel();
    };
    if (std::chrono::steady_clock::now() >= *deadline_) {
      expire();
    } else {
      binding.expiry_ = DeadlineTimer::shared().at(*deadline_, std::move(expire));
    }
  }
  return binding;
}

}  // namespace vireo::common
