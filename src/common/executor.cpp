#include "common/executor.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

namespace vireo::common {

Executor::Executor(std::size_t max_threads, std::chrono::milliseconds idle_retire_after)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_retire_after_(idle_retire_after) {}

Executor::~Executor() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  has_work_.notify_all();
  all_exited_.wait(lock, [&] { return workers_ == 0; });
}

namespace {

// The process's pool. A forked child inherits the parent's pointer and a copy of the guard that a
// parent thread may have held at the moment of the fork; the child handler (which runs while the
// child has a single thread) resets both, and the next `shared()` builds a fresh pool.
struct SharedPool {
  std::mutex guard;
  Executor* pool = nullptr;
};

SharedPool& shared_pool() {
  static SharedPool* state = [] {
    auto* fresh = new SharedPool();  // intentionally leaked: workers may outlive static destruction
    pthread_atfork(nullptr, nullptr, [] {
      SharedPool& s = shared_pool();
      new (&s.guard) std::mutex();
      s.pool = nullptr;  // the parent's pool is abandoned untouched in the child
    });
    return fresh;
  }();
  return *state;
}

}  // namespace

Executor& Executor::shared() {
  SharedPool& state = shared_pool();
  std::lock_guard lock(state.guard);
  if (state.pool == nullptr) state.pool = new Executor();  // intentionally leaked, see above
  return *state.pool;
}

std::size_t Executor::default_parallelism() {
  auto n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}

void Executor::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || workers_ >= max_threads_) {
    // An idle worker takes it, or the first busy one to finish does. Notified after unlocking, so
    // the woken worker does not at once block on the mutex again.
    lock.unlock();
    has_work_.notify_one();
    return;
  }
  ++workers_;
  lock.unlock();
  try {
    std::thread([this] { worker_loop(); }).detach();
  } catch (const std::system_error&) {
    // The system refuses another thread (EAGAIN): the task stays queued for the workers there
    // are; with none, nothing would ever run it, so the caller does.
    lock.lock();
    if (--workers_ == 0) all_exited_.notify_all();
    if (workers_ > 0 || queue_.empty()) return;
    auto stranded = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    stranded();
  }
}

std::size_t Executor::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

std::size_t Executor::queued_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Executor::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release captures before taking the lock again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = has_work_.wait_for(lock, idle_retire_after_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle too long: retire
  }
  if (--workers_ == 0) all_exited_.notify_all();
}

}  // namespace vireo::common
