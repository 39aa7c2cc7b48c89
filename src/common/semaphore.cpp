#include "common/semaphore.h"

#include <algorithm>
#include <utility>

namespace vireo::common {

struct Semaphore::State {
  // One queued acquire. It lives on the waiting thread's stack and only that thread takes it out
  // of the queue unless a releaser hands it a permit, both under `mutex`.
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
  };

  std::mutex mutex;
  std::size_t available = 0;
  bool closed = false;
  std::list<Waiter*> queue;  // oldest first

  // Gives one permit back: to the oldest waiter, or to the free count. REQUIRES: `mutex` held.
  void release_locked() {
    if (!closed && !queue.empty()) {
      Waiter* next = queue.front();
      queue.pop_front();
      next->granted = true;
      next->wake.notify_one();
      return;
    }
    ++available;
  }

  // Takes a free permit when nobody is queued ahead. REQUIRES: `mutex` held.
  bool take_free_locked() {
    if (available == 0 || !queue.empty()) return false;
    --available;
    return true;
  }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->release_locked();
  }
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits)
    : capacity_(std::max<std::size_t>(permits, 1)), state_(std::make_shared<State>()) {
  state_->available = capacity_;
}

std::expected<Semaphore::Permit, AcquireError> Semaphore::acquire(const CancellationToken& cancel) {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed) return std::unexpected(AcquireError::closed);
    if (state.take_free_locked()) return Permit(state_);
  }
  State::Waiter waiter;
  // Registered before the mutex is taken below and so released after it: a cancel callback
  // running right now takes the mutex.
  auto wake = cancel.on_cancel([&] {
    std::lock_guard lock(state.mutex);
    waiter.wake.notify_one();
  });
  std::unique_lock lock(state.mutex);
  if (state.closed) return std::unexpected(AcquireError::closed);
  // A permit may have come back between the two critical sections.
  if (state.take_free_locked()) return Permit(state_);
  auto position = state.queue.insert(state.queue.end(), &waiter);
  waiter.wake.wait(lock, [&] { return waiter.granted || state.closed || cancel.is_cancelled(); });
  if (waiter.granted) return Permit(state_);
  state.queue.erase(position);
  return std::unexpected(state.closed ? AcquireError::closed : AcquireError::cancelled);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->take_free_locked()) return std::nullopt;
  return Permit(state_);
}

void Semaphore::close() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->closed = true;
  for (State::Waiter* waiter : state_->queue) waiter->wake.notify_one();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace vireo::common
