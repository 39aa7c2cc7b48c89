// EarlyRefresh: the way back from a working token that the service rejects before its expiry
// (revoked, rotated, or issued by a server that restarted). Without it the refresh loop waits for
// the token's expiry and every call fails until then.
//
// A call that was answered UNAUTHENTICATED while carrying the current working token asks for one
// refresh and waits, bounded by its own cancellation and `kLongestWait`, until a refresh attempt
// that began after its request has finished; so the caller's next call carries the new token. The
// rejected call itself is not retried (remote calls are not idempotent). The refresh loop wakes
// from its wait for the token's expiry; its pause after a failed refresh is not shortened, so an
// auth service that is down is not hammered by failing calls.
//
//   // refresh loop                                   // call side
//   auto wake = early.wake_token(shutdown);            early.request_and_wait(cancel);
//   clock.sleep_for(wait, wake);
//   early.attempt_started(); refresh_once(...); early.attempt_finished();
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/cancellation.h"

namespace vireo::service_auth {

class EarlyRefresh {
 public:
  // The longest a rejected call waits for the new token.
  static constexpr std::chrono::seconds kLongestWait{15};

  // Asks for a refresh now and waits as described above.
  void request_and_wait(const common::CancellationToken& cancel);

  // A token for one wait of the loop: cancelled with `shutdown`, or by a request (at once when
  // one is pending already).
  [[nodiscard]] common::CancellationToken wake_token(const common::CancellationToken& shutdown);

  // Brackets each refresh attempt of the loop. `attempt_started` also consumes pending requests.
  void attempt_started();
  void attempt_finished();

 private:
  std::mutex mutex_;
  std::condition_variable finished_signal_;
  std::optional<common::CancellationToken> wake_;  // the loop's current wait
  bool requested_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
};

}  // namespace vireo::service_auth
