// The process-wide deadline timer and the call limits built on it. Real (short) waits: the timer
// runs on the steady clock by design, so these check ordering and cancellation, not precision.
#include "common/deadline_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/call_limits.h"

namespace vireo::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DeadlineTimer, RunsCallbacksInDeadlineOrderWhateverTheOrderOfScheduling) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> ran{0};
  const auto start = Clock::now();
  auto record = [&](int id) {
    return [&, id] {
      std::lock_guard lock(mutex);
      order.push_back(id);
      ++ran;
    };
  };
  // The callbacks are scheduled as 3, 1, 2, 0 but must run as 0, 1, 2, 3, so the timer orders by
  // deadline. Each handle is kept in a named variable for the whole wait.
  auto third = DeadlineTimer::shared().at(start + 60ms, record(3));
  auto first = DeadlineTimer::shared().at(start + 20ms, record(1));
  auto second = DeadlineTimer::shared().at(start + 40ms, record(2));
  auto past = DeadlineTimer::shared().at(start - 1s, record(0));  // already due: runs promptly
  while (ran < 4 && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(DeadlineTimer, AResetHandleNeverRunsItsCallback) {
  std::atomic<bool> ran{false};
  auto handle = DeadlineTimer::shared().at(Clock::now() + 30ms, [&] { ran = true; });
  handle.reset();
  std::atomic<bool> later{false};
  // The witness's 60ms deadline is later than the reset callback's 30ms. Once the witness has run,
  // the earlier callback would have run too had the reset not withdrawn it.
  auto witness = DeadlineTimer::shared().at(Clock::now() + 60ms, [&] { later = true; });
  while (!later) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(ran);
}

TEST(DeadlineTimer, ResettingWaitsForACallbackThatIsRunning) {
  std::atomic<bool> started{false}, finished{false};
  auto handle = DeadlineTimer::shared().at(Clock::now(), [&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  handle.reset();
  EXPECT_TRUE(finished);  // what the callback captured may be destroyed now
}

TEST(CallLimits, TheDeadlineCancelsTheBoundTokenAndSaysSo) {
  // The arguments are the lifetime token, none here, and the deadline 30ms from now.
  CallLimits limits(std::nullopt, Clock::now() + 30ms);
  CancellationToken token;
  auto binding = limits.bind(token);
  EXPECT_FALSE(limits.deadline_passed());
  EXPECT_TRUE(token.wait_for(5s));
  EXPECT_TRUE(limits.deadline_passed());
  // deadline_passed and closed tell the two causes apart: this cancellation came from the deadline
  // and not from the lifetime.
  EXPECT_FALSE(limits.closed());
}

TEST(CallLimits, APassedDeadlineCancelsAtBindTime) {
  // A deadline already in the past cancels the token during bind itself.
  CallLimits limits(std::nullopt, Clock::now() - 1ms);
  CancellationToken token;
  auto binding = limits.bind(token);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(limits.deadline_passed());
}

TEST(CallLimits, ClosingTheLifetimeCancelsEveryBoundCallButNotOthers) {
  CancellationToken lifetime;
  CallLimits limits(lifetime, std::nullopt);
  CancellationToken bound, released, unrelated;
  auto binding = limits.bind(bound);
  { auto gone = limits.bind(released); }  // a finished call is no longer linked
  lifetime.cancel();
  EXPECT_TRUE(bound.is_cancelled());
  EXPECT_FALSE(released.is_cancelled());
  EXPECT_FALSE(unrelated.is_cancelled());
  EXPECT_TRUE(limits.closed());
  EXPECT_FALSE(limits.deadline_passed());
}

TEST(CallLimits, AFinishedCallLeavesNothingBehind) {
  CancellationToken lifetime;
  std::atomic<bool> cancelled_late{false};
  {
    CallLimits limits(lifetime, Clock::now() + 20ms);
    CancellationToken token;
    auto binding = limits.bind(token);
  }
  // Destroying the binding and the limits removes their link from the lifetime, leaving zero
  // registrations.
  EXPECT_EQ(lifetime.registration_count(), 0u);
  std::this_thread::sleep_for(40ms);  // the unscheduled deadline must not fire into freed state
  EXPECT_FALSE(lifetime.is_cancelled());
}

TEST(CallLimits, NoLimitsLimitNothing) {
  CallLimits limits;
  CancellationToken token;
  auto binding = limits.bind(token);
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(limits.deadline_passed());
  EXPECT_FALSE(limits.closed());
}

}  // namespace
}  // namespace vireo::common
