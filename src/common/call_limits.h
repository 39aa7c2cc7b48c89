// CallLimits: what may end a blocking call besides Ctrl-C — the owning client being closed (its
// lifetime token is cancelled) and the caller's deadline passing.
//
//   CallLimits limits(client_lifetime, std::chrono::steady_clock::now() + 2s);
//   auto result = [&] {
//     auto bound = limits.bind(token);   // cancels `token` on close or at the deadline
//     return operation(token);
//   }();
//   if (!result && limits.deadline_passed()) ... report the deadline, not the cancellation
//
// A default-constructed CallLimits limits nothing. Copies share the record of what happened.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "common/cancellation.h"
#include "common/deadline_timer.h"

namespace vireo::common {

class CallLimits {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Keeps `token` linked to the limits while it lives.
  class Binding {
   public:
    Binding() = default;

   private:
    friend class CallLimits;
    CancellationToken::Registration closing_;
    DeadlineTimer::Handle expiry_;
  };

  CallLimits() = default;
  CallLimits(std::optional<CancellationToken> lifetime, std::optional<TimePoint> deadline)
      : lifetime_(std::move(lifetime)),
        deadline_(deadline),
        expired_(deadline ? std::make_shared<std::atomic<bool>>(false) : nullptr) {}

  // Cancels `token` when the lifetime token is cancelled or the deadline passes (at once when
  // either already has).
  [[nodiscard]] Binding bind(const CancellationToken& token) const;

  // True once the deadline was seen to pass while a token was bound (or before binding).
  [[nodiscard]] bool deadline_passed() const noexcept {
    return expired_ && expired_->load(std::memory_order_acquire);
  }

  // True when the lifetime token has been cancelled (the client was closed).
  [[nodiscard]] bool closed() const noexcept { return lifetime_ && lifetime_->is_cancelled(); }

  [[nodiscard]] const std::optional<TimePoint>& deadline() const noexcept { return deadline_; }

 private:
  std::optional<CancellationToken> lifetime_;
  std::optional<TimePoint> deadline_;
  std::shared_ptr<std::atomic<bool>> expired_;  // set by the deadline; null without one
};

}  // namespace vireo::common
