// Executor: the process-wide bounded pool of threads for blocking work (synchronous libcurl
// transfers, file I/O, gRPC calls handed off by the blocking bridge).
//
//   Executor::shared().submit([state] { state->run(); });   // runs on a pool thread, maybe later
//
// A task submitted while no worker is idle starts a new worker, up to `max_threads`; past the cap
// it waits in a first-in, first-out queue for the next free worker. A worker idle for a while
// retires. The cap keeps threads and the memory behind them bounded however deeply work nests,
// which makes waiting on a queued task a deadlock hazard: a task that waits for other tasks must
// be able to do their work itself. `parallel_for` (common/parallel_for.h) is written that way —
// its caller drains the items and never waits for a helper that has not started — and the
// semaphores that bound transfers (common/semaphore.h) count slots, not threads.
//
// The cap, `kMaxThreads` = 256: the widest nesting the volume client plans is an upload of
// 4 files x 64 chunks, which needs 3 + 4 x 63 = 255 pool threads to run at full width (the
// calling thread takes one item of each level itself); 4 downloads x 32 chunks need 127. So no
// single operation is throttled below its configured concurrency by the pool, while overlapping
// operations share it. Blocked threads are cheap but not free: each reserves a default-sized stack
// (8 MiB of address space, of which it touches tens of KiB) plus libcurl and TLS state, so 256
// threads cost ~2 GiB of address space and a few tens of MiB resident — well within 64-bit
// address space and typical per-container task limits (pids.max is often 1024-4096), while
// thousands of threads would not be. Stacks keep the default size because Python callbacks (token
// refresher, logging bridge) run on these threads.
//
// After `fork` the child's copy of the pool has no threads, so `shared()` notices and builds a
// fresh pool (the old one is abandoned untouched: its locks may have been held by threads that do
// not exist in the child; tasks queued in it never run there).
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
  // The thread cap of the shared pool; see the header comment for the reasoning.
  static constexpr std::size_t kMaxThreads = 256;

  // A pool of at most max(max_threads, 1) workers, each retiring after `idle_retire_after` idle.
  explicit Executor(std::size_t max_threads = kMaxThreads,
                    std::chrono::milliseconds idle_retire_after = std::chrono::seconds(30));
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Runs the tasks already queued, then waits for every worker to exit (workers are detached).
  ~Executor();

  // The pool of this process; rebuilt after fork. Never destroyed (threads may outlive statics).
  static Executor& shared();

  // The default concurrency of library work: max(available parallelism, 2).
  static std::size_t default_parallelism();

  // Runs `task` on a worker: an idle one, a new one while below the cap, else the first to free
  // up. Tasks must not throw. When the system refuses a new thread and the pool has no worker at
  // all, the task runs on the calling thread before `submit` returns (so it is never stranded).
  void submit(std::function<void()> task);

  [[nodiscard]] std::size_t max_threads() const noexcept { return max_threads_; }
  // Workers alive right now (for tests and diagnostics).
  [[nodiscard]] std::size_t worker_count() const;
  // Tasks waiting for a worker right now (for tests and diagnostics).
  [[nodiscard]] std::size_t queued_count() const;

 private:
  void worker_loop();

  const std::size_t max_threads_;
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
