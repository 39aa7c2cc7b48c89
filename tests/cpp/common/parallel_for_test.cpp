/*
 * Tests parallel_for and the Executor it runs on. The tests check four things: results come back
 * in index order, concurrency stays within the limit (a limit of 0 or 1 runs items on the caller),
 * the first error stops new items and cancels running siblings through a child token, and nested
 * calls finish even when every pool worker is blocked. Saturation pins all of a pool's workers
 * until it is destroyed. note_peak records the highest concurrency seen, and wait_until gives
 * blocking items a bounded wait so a broken run fails instead of hanging.
 */
#include "common/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vireo::common {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<int, std::string>;

// Keeps every worker of `pool` busy until destroyed, so the pool is at its cap and nothing
// submitted to it runs meanwhile.
class Saturation {
 public:
  // `released_` is built from `release_`, which works because `release_` is declared first. The
  // constructor submits one blocking task per worker and spins until all of them have incremented
  // `busy_`, so the pool is fully occupied on return. Each task holds its own copy of the shared
  // future.
  explicit Saturation(Executor& pool) : released_(release_.get_future().share()) {
    for (std::size_t i = 0; i < pool.max_threads(); ++i) {
      pool.submit([this, released = released_] {
        ++busy_;
        released.wait();
      });
    }
    while (busy_ < pool.max_threads()) std::this_thread::yield();
  }
  // Fulfilling the promise unblocks every pinned worker. In the tests, the Saturation is declared
  // after its pool, so it is destroyed first.
  ~Saturation() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<std::size_t> busy_{0};
};

// Raises `peak` to `now` when higher.
void note_peak(std::atomic<int>& peak, int now) {
  int seen = peak.load();
  // On failure, compare_exchange_weak reloads `seen` with the current peak. The loop therefore
  // stops once the peak is at least `now`: a peak of 2 with `now` 3 becomes 3, and a peak of 5
  // with `now` 3 is left alone.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
}

// Spins (bounded) until `counter` reaches `target`.
bool wait_until(const std::atomic<int>& counter, int target) {
  // Polls every 100 µs and returns false after 20 s, so a sibling that never starts fails the test
  // instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (counter.load() < target) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(ParallelFor, KeepsOrderAndBoundsConcurrency) {
  std::atomic<int> in_flight{0}, peak{0};
  CancellationToken never;
  auto result = parallel_for<int, std::string>(50, 3, never, [&](std::size_t i, const CancellationToken&) -> Outcome {
    note_peak(peak, ++in_flight);
    // Sleeps of 0 to 800 µs, depending on i % 5, make items finish out of order. Item i must still
    // land at index i with the value i*i.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
    --in_flight;
    return static_cast<int>(i * i);
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ((*result)[i], static_cast<int>(i * i));
  EXPECT_LE(peak.load(), 3);
}

TEST(ParallelFor, LimitZeroStillRunsAndEmptyInputIsEmpty) {
  CancellationToken never;
  // A limit of 0 still runs all 4 items.
  auto one = parallel_for<int, std::string>(4, 0, never, [](std::size_t i, const CancellationToken&) -> Outcome {
    return static_cast<int>(i);
  });
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (std::vector<int>{0, 1, 2, 3}));
  auto none = parallel_for<int, std::string>(0, 4, never, [](std::size_t, const CancellationToken&) -> Outcome { return 1; });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ParallelFor, LimitZeroOrOneRunsOneItemAtATimeOnTheCaller) {
  for (std::size_t limit : {0u, 1u}) {
    SCOPED_TRACE(limit);
    std::atomic<int> in_flight{0}, peak{0};
    std::set<std::thread::id> threads;
    CancellationToken never;
    auto result = parallel_for<int, std::string>(20, limit, never, [&](std::size_t i, const CancellationToken&) -> Outcome {
      note_peak(peak, ++in_flight);
      // With a limit of 0 or 1, every item must run on the calling thread, one at a time, so the
      // set ends up with exactly that thread's id.
      threads.insert(std::this_thread::get_id());  // one thread only, so no lock is needed
      std::this_thread::sleep_for(100us);
      --in_flight;
      return static_cast<int>(i);
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 20u);
    EXPECT_EQ(peak.load(), 1);
    EXPECT_EQ(threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
  }
}

TEST(ParallelFor, StopsAtFirstError) {
  std::atomic<int> started{0};
  CancellationToken never;
  auto result = parallel_for<int, std::string>(1000, 2, never, [&](std::size_t i, const CancellationToken&) -> Outcome {
    ++started;
    if (i == 3) return std::unexpected("item 3 failed");
    return 0;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "item 3 failed");
  // With 2 at a time and item 3 failing, fewer than 1000 items started shows that items after the
  // error were never begun.
  EXPECT_LT(started.load(), 1000);
}

TEST(ParallelFor, NestedUseDoesNotDeadlock) {
  CancellationToken never;
  auto outer = parallel_for<int, std::string>(8, 8, never, [](std::size_t, const CancellationToken& cancel) -> Outcome {
    auto inner = parallel_for<int, std::string>(8, 8, cancel, [](std::size_t j, const CancellationToken&) -> Outcome {
      std::this_thread::sleep_for(1ms);
      return static_cast<int>(j);
    });
    if (!inner) return std::unexpected(inner.error());
    int sum = 0;
    for (int v : *inner) sum += v;
    return sum;
  });
  ASSERT_TRUE(outer.has_value());
  // Each inner call sums 0 through 7, which is 28.
  for (int v : *outer) EXPECT_EQ(v, 28);
}

// The upload (files x chunks) and download (downloads x chunks) shapes, nested, on a pool at its
// cap: helpers that queue behind busy workers must not be waited for.
TEST(ParallelFor, NestedShapesCompleteWithThePoolAtItsCap) {
  struct Shape {
    std::size_t outer;
    std::size_t inner;
  };
  const Shape shapes[] = {{4, 64}, {4, 32}};
  struct Pool {
    const char* name;
    std::size_t cap;
    bool saturated;  // every worker blocked: no helper ever starts
  };
  // The small pool has free workers. The saturated pool has none, so every item must run on the
  // caller while helper tasks sit queued.
  const Pool pools[] = {{"small pool", 3, false}, {"saturated pool", 2, true}};
  for (const auto& pool_case : pools) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(pool_case.name) + " " + std::to_string(shape.outer) + "x" + std::to_string(shape.inner));
      Executor pool(pool_case.cap);
      std::optional<Saturation> saturation;
      if (pool_case.saturated) saturation.emplace(pool);
      std::mutex mutex;
      std::set<std::thread::id> threads;
      std::atomic<int> calls{0}, inner_in_flight{0}, inner_peak{0};
      CancellationToken never;
      auto outer = parallel_for<std::vector<int>, std::string>(
          pool, shape.outer, shape.outer, never,
          [&](std::size_t i, const CancellationToken& cancel) -> std::expected<std::vector<int>, std::string> {
            return parallel_for<int, std::string>(
                pool, shape.inner, shape.inner, cancel, [&, i](std::size_t j, const CancellationToken& item) -> Outcome {
                  ++calls;
                  note_peak(inner_peak, ++inner_in_flight);
                  {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                  }
                  // A blocking item, as a transfer is: it holds its thread while it waits.
                  if (item.wait_for(200us)) return std::unexpected("cancelled");
                  --inner_in_flight;
                  return static_cast<int>(i * 1000 + j);
                });
          });
      ASSERT_TRUE(outer.has_value()) << outer.error();
      ASSERT_EQ(outer->size(), shape.outer);
      for (std::size_t i = 0; i < shape.outer; ++i) {
        ASSERT_EQ((*outer)[i].size(), shape.inner);
        for (std::size_t j = 0; j < shape.inner; ++j) EXPECT_EQ((*outer)[i][j], static_cast<int>(i * 1000 + j));
      }
      EXPECT_EQ(calls.load(), static_cast<int>(shape.outer * shape.inner));
      // Never more threads than the pool's cap plus the caller.
      EXPECT_LE(threads.size(), pool_case.cap + 1);
      EXPECT_LE(inner_peak.load(), static_cast<int>(pool_case.cap + 1));
      if (pool_case.saturated) {
        EXPECT_EQ(threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
        // With the pool saturated, the helpers queued by the call are still waiting after it
        // returns.
        EXPECT_GT(pool.queued_count(), 0u);  // helpers still queued, never waited for
      }
      // Releasing the workers lets the queued helpers run. The loop waits up to about 2 s for the
      // queue to drain, and the call count must not grow.
      saturation.reset();
      // Late helpers find their job closed and return at once; no item runs again.
      for (int k = 0; k < 2000 && pool.queued_count() > 0; ++k) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(pool.queued_count(), 0u);
      EXPECT_EQ(calls.load(), static_cast<int>(shape.outer * shape.inner));
    }
  }
}

TEST(ParallelFor, TheWorkIsReleasedWhenTheCallReturnsEvenWithHelpersQueued) {
  Executor pool(1);
  Saturation saturation(pool);
  auto sentinel = std::make_shared<int>(7);
  CancellationToken parent;
  auto result = parallel_for<int, std::string>(pool, 4, 4, parent,
                                               [held = sentinel](std::size_t i, const CancellationToken&) -> Outcome {
                                                 return *held + static_cast<int>(i);
                                               });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<int>{7, 8, 9, 10}));
  // With the single worker pinned, the caller ran all 4 items, and the 3 helpers it queued are
  // still waiting.
  EXPECT_EQ(pool.queued_count(), 3u);
  // A use count of 1 shows the callable, and the copy of `sentinel` it held, were released even
  // though helpers remain queued.
  EXPECT_EQ(sentinel.use_count(), 1);
  EXPECT_EQ(parent.registration_count(), 0u);  // the items' child token is gone too
}

TEST(ParallelFor, FirstErrorCancelsTheRunningSiblingsPromptly) {
  Executor pool(8);
  CancellationToken parent;
  std::atomic<int> waiting{0}, saw_cancel{0};
  const auto start = std::chrono::steady_clock::now();
  auto result = parallel_for<int, std::string>(pool, 4, 4, parent, [&](std::size_t i, const CancellationToken& cancel) -> Outcome {
    // Item 2 fails only after the other three are blocked in wait_for. Their 60 s waits must then
    // end through cancellation, well within the 20 s bound checked below.
    if (i == 2) {
      if (!wait_until(waiting, 3)) return std::unexpected("siblings never started");
      return std::unexpected("item 2 failed");
    }
    ++waiting;
    if (cancel.wait_for(60s)) {
      ++saw_cancel;
      return std::unexpected("cancelled");
    }
    return static_cast<int>(i);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(result.has_value());
  // The result is the first error, not a sibling's later "cancelled". The parent token is neither
  // cancelled nor left with registrations.
  EXPECT_EQ(result.error(), "item 2 failed");  // not a sibling's later "cancelled"
  EXPECT_EQ(saw_cancel.load(), 3);
  EXPECT_FALSE(parent.is_cancelled());  // the caller's token is untouched
  EXPECT_EQ(parent.registration_count(), 0u);
}

TEST(ParallelFor, AnInnerErrorCancelsEveryNestedSibling) {
  Executor pool(64);
  CancellationToken parent;
  constexpr int kOuter = 4, kInner = 8;
  std::atomic<int> waiting{0}, saw_cancel{0};
  const auto start = std::chrono::steady_clock::now();
  auto result = parallel_for<int, std::string>(pool, kOuter, kOuter, parent, [&](std::size_t i, const CancellationToken& outer_cancel) -> Outcome {
    auto inner = parallel_for<int, std::string>(pool, kInner, kInner, outer_cancel,
                                                [&, i](std::size_t j, const CancellationToken& cancel) -> Outcome {
      // Chunk 5 of outer item 2 fails only after all 31 other chunks are waiting. Every one of
      // them, across all four outer items, must see cancellation.
      if (i == 2 && j == 5) {
        if (!wait_until(waiting, kOuter * kInner - 1)) return std::unexpected("siblings never started");
        return std::unexpected("chunk 2/5 failed");
      }
      ++waiting;
      if (cancel.wait_for(60s)) {
        ++saw_cancel;
        return std::unexpected("cancelled");
      }
      return 0;
    });
    if (!inner) return std::unexpected(inner.error());
    return 0;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "chunk 2/5 failed");
  EXPECT_EQ(saw_cancel.load(), kOuter * kInner - 1);
  EXPECT_FALSE(parent.is_cancelled());
}

TEST(ParallelFor, CancellingTheParentReachesTheItems) {
  Executor pool(8);
  CancellationToken parent;
  std::atomic<int> waiting{0}, started{0};
  std::thread canceller([&] {
    // Cancels the parent once the first 4 items, the limit, are all blocked.
    if (wait_until(waiting, 4)) parent.cancel();
  });
  auto result = parallel_for<int, std::string>(pool, 100, 4, parent, [&](std::size_t, const CancellationToken& cancel) -> Outcome {
    ++started;
    ++waiting;
    if (cancel.wait_for(60s)) return std::unexpected("cancelled");
    return 0;
  });
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "cancelled");
  // Exactly 4 items start: once the in-flight items return "cancelled", none of the remaining 96
  // begins.
  EXPECT_EQ(started.load(), 4);  // every error stops new items; the 4 in flight were all
}

}  // namespace
}  // namespace vireo::common
