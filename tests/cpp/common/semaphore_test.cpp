#include "common/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vireo::common {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `semaphore` has `n` callers queued.
void wait_for_waiters(const Semaphore& semaphore, std::size_t n) {
  for (int i = 0; i < 10'000 && semaphore.waiting() < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(semaphore.waiting(), n);
}

// Starts an acquire on another thread and returns once it is queued, as waiter number `position`.
std::future<std::expected<Semaphore::Permit, AcquireError>> queue_acquire(Semaphore& semaphore,
                                                                          const CancellationToken& cancel,
                                                                          std::size_t position) {
  auto waiter = std::async(std::launch::async, [&semaphore, cancel] { return semaphore.acquire(cancel); });
  wait_for_waiters(semaphore, position);
  return waiter;
}

TEST(Semaphore, HasAtLeastOnePermit) {
  struct Case {
    std::size_t asked;
    std::size_t capacity;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    Semaphore semaphore(c.asked);
    EXPECT_EQ(semaphore.capacity(), c.capacity);
    std::vector<Semaphore::Permit> held;
    for (std::size_t i = 0; i < c.capacity; ++i) {
      auto permit = semaphore.try_acquire();
      ASSERT_TRUE(permit.has_value());
      held.push_back(std::move(*permit));
    }
    EXPECT_FALSE(semaphore.try_acquire().has_value());
    EXPECT_EQ(semaphore.available(), 0u);
    held.clear();
    EXPECT_EQ(semaphore.available(), c.capacity);
  }
}

TEST(Semaphore, PermitsReleaseOnceWhetherDestroyedMovedOrReleased) {
  Semaphore semaphore(2);
  CancellationToken never;
  auto first = semaphore.acquire(never);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->held());
  Semaphore::Permit moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_EQ(semaphore.available(), 1u);
  moved.release();
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_EQ(semaphore.available(), 2u);
  {
    auto a = semaphore.acquire(never);
    auto b = semaphore.acquire(never);
    ASSERT_TRUE(a && b);
    *a = std::move(*b);  // assigning releases the permit `a` held
    EXPECT_EQ(semaphore.available(), 1u);
  }
  EXPECT_EQ(semaphore.available(), 2u);
}

TEST(Semaphore, AFreePermitIsTakenWhateverTheToken) {
  Semaphore semaphore(1);
  CancellationToken cancelled;
  cancelled.cancel();
  auto permit = semaphore.acquire(cancelled);
  ASSERT_TRUE(permit.has_value());
  // Held: now the wait is abandoned at once.
  auto refused = semaphore.acquire(cancelled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AcquireError::cancelled);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST(Semaphore, WaitersAreServedFirstComeFirstServed) {
  Semaphore semaphore(1);
  CancellationToken never;
  auto held = semaphore.acquire(never);
  ASSERT_TRUE(held.has_value());
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  constexpr int kWaiters = 6;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto permit = semaphore.acquire(never);
      ASSERT_TRUE(permit.has_value());
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    wait_for_waiters(semaphore, i + 1);  // queue them in a known order
  }
  held->release();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, AReleasedPermitGoesToTheQueueNotToANewcomer) {
  Semaphore semaphore(1);
  CancellationToken never;
  auto held = semaphore.acquire(never);
  std::promise<void> let_go;
  auto waiter = std::async(std::launch::async, [&] {
    auto permit = semaphore.acquire(never);
    let_go.get_future().wait();
    return permit.has_value();
  });
  wait_for_waiters(semaphore, 1);
  held->release();  // handed straight to the waiter, awake or not yet
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  EXPECT_EQ(semaphore.available(), 0u);
  let_go.set_value();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, CancellingAWaiterLeavesTheOthersQueued) {
  Semaphore semaphore(1);
  CancellationToken never;
  auto held = semaphore.acquire(never);
  CancellationToken cancel_first;
  auto first = queue_acquire(semaphore, cancel_first, 1);
  auto second = queue_acquire(semaphore, never, 2);
  const auto start = std::chrono::steady_clock::now();
  cancel_first.cancel();
  auto outcome = first.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), AcquireError::cancelled);
  EXPECT_EQ(semaphore.waiting(), 1u);
  held->release();  // goes to the second waiter, not lost to the cancelled one
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterCallersButKeepsHeldPermits) {
  Semaphore semaphore(1);
  CancellationToken never;
  auto held = semaphore.acquire(never);
  auto waiter = queue_acquire(semaphore, never, 1);
  semaphore.close();
  auto outcome = waiter.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), AcquireError::closed);
  EXPECT_TRUE(held->held());
  held->release();
  EXPECT_EQ(semaphore.available(), 1u);
  auto later = semaphore.acquire(never);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), AcquireError::closed);
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  semaphore.close();  // idempotent
}

TEST(Semaphore, APermitMayOutliveItsSemaphore) {
  std::optional<Semaphore::Permit> permit;
  {
    Semaphore semaphore(1);
    permit = semaphore.try_acquire();
    ASSERT_TRUE(permit.has_value());
  }
  permit->release();
  EXPECT_FALSE(permit->held());
}

TEST(Semaphore, NeverLetsMoreThanItsPermitsIn) {
  Semaphore semaphore(3);
  CancellationToken never;
  std::atomic<int> inside{0}, peak{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto permit = semaphore.acquire(never);
        ASSERT_TRUE(permit.has_value());
        int now = ++inside;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        std::this_thread::yield();
        --inside;
        ++done;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done.load(), 400);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(semaphore.available(), 3u);
}

}  // namespace
}  // namespace vireo::common
