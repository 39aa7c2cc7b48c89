#include "common/deadline_timer.h"

#include <unistd.h>

#include <thread>

namespace vireo::common {

DeadlineTimer::Handle& DeadlineTimer::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    reset();
    timer_ = std::exchange(other.timer_, nullptr);
    key_ = other.key_;
  }
  return *this;
}

void DeadlineTimer::Handle::reset() {
  if (timer_ != nullptr) std::exchange(timer_, nullptr)->cancel(key_);
}

DeadlineTimer& DeadlineTimer::shared() {
  // Keyed by process: after fork() the parent's timer thread is gone and its mutex may have been
  // held at that moment, so the child leaves that timer alone and starts its own.
  static std::mutex guard;
  static pid_t owner = 0;
  static DeadlineTimer* timer = nullptr;
  std::lock_guard lock(guard);
  if (timer == nullptr || owner != getpid()) {
    timer = new DeadlineTimer();  // leaked on purpose: see the header
    owner = getpid();
  }
  return *timer;
}

DeadlineTimer::DeadlineTimer() { std::thread([this] { run(); }).detach(); }

DeadlineTimer::Handle DeadlineTimer::at(TimePoint when, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  Handle::Key key{when, next_id_++};
  const bool earliest = entries_.empty() || key < entries_.begin()->first;
  entries_.emplace(key, std::move(callback));
  if (earliest) changed_.notify_all();
  return Handle(this, key);
}

void DeadlineTimer::cancel(const Handle::Key& key) {
  std::unique_lock lock(mutex_);
  if (entries_.erase(key) > 0) return;
  // Not scheduled any more: it has run, or it is running now and must finish before we return.
  changed_.wait(lock, [&] { return running_id_ != key.second; });
}

void DeadlineTimer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    // A copy: wait_until reads its argument again after waking, and the entry may have been
    // unscheduled (its node freed) while the lock was released.
    const TimePoint due = first->first.first;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    running_id_ = first->first.second;
    std::function<void()> callback = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    callback();
    lock.lock();
    running_id_ = 0;
    changed_.notify_all();
  }
}

}  // namespace vireo::common
