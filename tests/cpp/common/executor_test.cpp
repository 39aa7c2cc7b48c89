/*
 * Tests Executor, a pool that starts another worker when all are busy, up to a cap, and queues
 * tasks beyond the cap. Workers left idle for the given time retire. Further tests cover the
 * shared pool's cap, its use in a forked child, and run_interruptible, which cancels an
 * operation's token once a stop check says so and then waits for the operation.
 */
#include "common/executor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/interruptible.h"

namespace vireo::common {
namespace {

using namespace std::chrono_literals;

TEST(Executor, GrowsWhenAllWorkersAreBusy) {
  Executor pool(Executor::kMaxThreads, 50ms);
  // Each task waits for all the others: this only finishes if the pool starts a worker per task.
  constexpr int kTasks = 8;
  std::atomic<int> arrived{0};
  std::promise<void> all_done;
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.submit([&] {
      ++arrived;
      while (arrived < kTasks) std::this_thread::yield();
      if (++done == kTasks) all_done.set_value();
    });
  }
  ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Executor, IdleWorkersRetire) {
  Executor pool(Executor::kMaxThreads, 20ms);
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  ran.get_future().wait();
  // Poll for up to 2s for the single worker to retire after its 20ms idle time.
  for (int i = 0; i < 200 && pool.worker_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.worker_count(), 0u);
}

TEST(Executor, StopsGrowingAtItsCapAndQueuesTheRestInOrder) {
  struct Case {
    std::size_t cap_asked;
    std::size_t cap;
  };
  // A requested cap of 0 becomes 1, so the pool can always run a task.
  const Case cases[] = {{0, 1}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap_asked);
    Executor pool(c.cap_asked, 50ms);
    EXPECT_EQ(pool.max_threads(), c.cap);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> blocked{0};
    // Fill every worker with a task blocked on release, so the cap is reached before the next
    // tasks are submitted.
    for (std::size_t i = 0; i < c.cap; ++i) {
      pool.submit([&, released] {
        ++blocked;
        released.wait();
      });
    }
    while (blocked < c.cap) std::this_thread::yield();
    // Every worker is busy and the cap is reached: the next tasks wait, in submission order.
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> in_flight{0}, peak{0};
    std::promise<void> all_ran;
    constexpr int kQueued = 6;
    for (int i = 0; i < kQueued; ++i) {
      pool.submit([&, i] {
        int now = ++in_flight;
        int seen = peak.load();
        // The compare-exchange loop raises peak to the highest in_flight value seen; peak at most
        // cap proves no more than cap tasks ran at once.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        std::lock_guard lock(mutex);
        order.push_back(i);
        --in_flight;
        if (order.size() == kQueued) all_ran.set_value();
      });
    }
    EXPECT_EQ(pool.worker_count(), c.cap);
    // With every worker blocked, all 6 tasks wait in the queue and no extra worker is started.
    EXPECT_EQ(pool.queued_count(), static_cast<std::size_t>(kQueued));
    release.set_value();
    ASSERT_EQ(all_ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_LE(pool.worker_count(), c.cap);
    EXPECT_LE(peak.load(), static_cast<int>(c.cap));
    // Order is fixed only with a single worker; several workers may finish queued tasks in any
    // order.
    if (c.cap == 1) {
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
  }
}

TEST(Executor, TheSharedPoolHasTheDocumentedCap) {
  EXPECT_EQ(Executor::shared().max_threads(), Executor::kMaxThreads);
  EXPECT_EQ(Executor::kMaxThreads, 256u);
}

TEST(Executor, ChildProcessAfterForkGetsAWorkingPool) {
  std::promise<void> warm;
  // Warm the shared pool so it already has a worker before fork; the child process is created with
  // only the calling thread.
  Executor::shared().submit([&] { warm.set_value(); });
  warm.get_future().wait();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::promise<int> answer;
    Executor::shared().submit([&] { answer.set_value(42); });
    auto future = answer.get_future();
    // _exit skips the destructors and exit handlers copied from the parent. The status is 0 only
    // if the task ran and gave 42 within 5s.
    _exit(future.wait_for(5s) == std::future_status::ready && future.get() == 42 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(RunInterruptible, ReturnsTheOperationsValue) {
  // The stop check never asks to stop, so the operation's value comes back uninterrupted.
  auto outcome = run_interruptible([](const CancellationToken&) { return 7; }, [] { return false; });
  EXPECT_EQ(outcome.value, 7);
  EXPECT_FALSE(outcome.interrupted);
}

TEST(RunInterruptible, InterruptCancelsTheTokenAndWaitsForTheOperation) {
  std::atomic<int> polls{0};
  std::atomic<bool> operation_returned{false};
  auto start = std::chrono::steady_clock::now();
  auto outcome = run_interruptible(
      [&](const CancellationToken& token) {
        bool cancelled = token.wait_for(60s);
        std::this_thread::sleep_for(20ms);  // cleanup after cancellation still completes first
        operation_returned = true;
        return cancelled;
      },
      [&] { return ++polls >= 3; }, 5ms);
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_TRUE(outcome.value);
  // operation_returned shows run_interruptible waited for the operation, including its 20ms of
  // cleanup, and the value true comes from the wait the cancellation cut short.
  EXPECT_TRUE(operation_returned);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace vireo::common
