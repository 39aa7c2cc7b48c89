#include "service_auth/early_refresh.h"

namespace vireo::service_auth {

void EarlyRefresh::request_and_wait(const common::CancellationToken& cancel) {
  // Registered before the lock is taken: a token cancelled already runs the callback at once.
  auto registration = cancel.on_cancel([this] {
    std::lock_guard guard(mutex_);
    finished_signal_.notify_all();
  });
  std::unique_lock lock(mutex_);
  const std::uint64_t wanted = started_ + 1;  // an attempt that starts from now on
  requested_ = true;
  if (wake_) wake_->cancel();
  finished_signal_.wait_for(lock, kLongestWait, [&] { return finished_ >= wanted || cancel.is_cancelled(); });
}

common::CancellationToken EarlyRefresh::wake_token(const common::CancellationToken& shutdown) {
  std::lock_guard lock(mutex_);
  common::CancellationToken wake = shutdown.child();
  if (requested_) wake.cancel();
  wake_ = wake;
  return wake;
}

void EarlyRefresh::attempt_started() {
  std::lock_guard lock(mutex_);
  requested_ = false;
  wake_.reset();
  ++started_;
}

void EarlyRefresh::attempt_finished() {
  {
    std::lock_guard lock(mutex_);
    ++finished_;
  }
  finished_signal_.notify_all();
}

}  // namespace vireo::service_auth
