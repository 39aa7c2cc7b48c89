#include "common/cancellation.h"

#include <atomic>
#include <utility>

namespace vireo::common {

struct CancellationToken::Registration::State {
  std::atomic<bool> cancelled{false};
  // Guards `callbacks` and the wake-up of `wait_for`; callbacks run while it is held so that a
  // Registration's destructor (which takes it) cannot return while its callback still runs.
  std::mutex mutex;
  std::condition_variable woken;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
};

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
  if (state_ && id_ != 0) {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<Registration::State>()) {}

void CancellationToken::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.exchange(true)) return;
  state_->woken.notify_all();
  auto callbacks = std::move(state_->callbacks);
  state_->callbacks.clear();
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

bool CancellationToken::wait_for(std::chrono::nanoseconds duration) const {
  if (duration <= std::chrono::nanoseconds::zero()) return is_cancelled();
  std::unique_lock lock(state_->mutex);
  return state_->woken.wait_for(lock, duration, [&] { return state_->cancelled.load(); });
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled.load()) {
    lock.unlock();
    callback();
    return {};
  }
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return Registration(state_, id);
}

}  // namespace vireo::common
