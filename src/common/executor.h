// Executor: the process-wide elastic thread pool that runs library work off the caller's thread.
//
// A task submitted while every worker is busy starts a new worker, so work that waits on other
// work (nested `parallel_for`, a bridge call running a volume operation that fans out) can never
// starve; a worker idle for a while retires. After `fork` the child's copy of the pool has no
// threads, so `shared()` notices the changed process id and builds a fresh pool (the old one is
// abandoned untouched: its locks may have been held by threads that do not exist in the child).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vireo::common {

class Executor {
 public:
  explicit Executor(std::chrono::milliseconds idle_retire_after = std::chrono::seconds(30));
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Waits for running tasks to finish and joins nothing: workers are detached and exit on their own.
  ~Executor();

  // The pool of this process; rebuilt after fork. Never destroyed (threads may outlive statics).
  static Executor& shared();

  // The default concurrency of library work: max(available parallelism, 2).
  static std::size_t default_parallelism();

  // Runs `task` on a worker. Tasks must not throw.
  void submit(std::function<void()> task);

  // Workers alive right now (for tests and diagnostics).
  [[nodiscard]] std::size_t worker_count() const;

 private:
  void worker_loop();

  const std::chrono::milliseconds idle_retire_after_;
  mutable std::mutex mutex_;
  std::condition_variable has_work_;
  std::condition_variable all_exited_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vireo::common
