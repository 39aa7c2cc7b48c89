/*
 * Drives Throttle, which keeps one shared not-before time in Unix milliseconds.
 * observe_rate_limit(delay) raises that time to the clock's now plus delay but never lowers it,
 * and wait_turn sleeps until the clock reaches it. Most tests inject a FakeTime whose clock moves
 * only inside its sleeper, so every pause is recorded and each step of the throttle's arithmetic
 * can be traced. The last test passes a common ManualClock and CancellationToken instead of the
 * two callbacks.
 */
#include "volume_client/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "common/manual_clock.h"

namespace vireo::volume_client {
namespace {

// The saturation test expects now plus delay to be capped at this value rather than wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A clock that moves only when the throttle sleeps; every pause is recorded.
struct FakeTime {
  std::atomic<std::uint64_t> now{0};
  std::vector<std::uint64_t> sleeps;
  // Runs during each sleep, before the clock advances (for example to raise the throttle).
  std::function<void()> during_sleep;
  // Fraction of the asked pause that actually passes (a sleeper that wakes early).
  std::uint64_t percent_slept = 100;
  // When set, the sleeper reports cancellation without advancing the clock.
  bool cancel = false;

  Throttle::Clock clock() {
    return [this] { return now.load(); };
  }
  Throttle::Sleep sleeper() {
    return [this](std::uint64_t ms) {
      sleeps.push_back(ms);
      if (during_sleep) during_sleep();
      if (cancel) return true;
      // Advancing by at least 1 ms keeps a wait from stalling when the scaled pause rounds down to
      // zero, for example 1 * 50 / 100 = 0.
      now += std::max<std::uint64_t>(ms * percent_slept / 100, 1);
      return false;
    };
  }
};

TEST(ThrottleTest, NoPauseUntilARateLimitIsObserved) {
  FakeTime time;
  time.now = 1'700'000'000'000;
  Throttle throttle(time.clock(), time.sleeper());
  // Zero means no limit has been seen, so wait_turn returns at once without sleeping.
  EXPECT_EQ(throttle.not_before_ms(), 0u);
  ASSERT_TRUE(throttle.wait_turn());
  EXPECT_TRUE(time.sleeps.empty());
}

TEST(ThrottleTest, RetryAfterPushesTheNotBeforeTimeAheadAndWaitTurnWaitsItOut) {
  FakeTime time;
  time.now = 1'000;
  Throttle throttle(time.clock(), time.sleeper());
  // The target is 1000 + 5000 = 6000, so wait_turn sleeps exactly the 5000 ms difference.
  throttle.observe_rate_limit(5'000);
  EXPECT_EQ(throttle.not_before_ms(), 6'000u);
  ASSERT_TRUE(throttle.wait_turn());
  EXPECT_EQ(time.sleeps, (std::vector<std::uint64_t>{5'000}));
  EXPECT_EQ(time.now.load(), 6'000u);
  // Once the time has come, nobody waits again.
  ASSERT_TRUE(throttle.wait_turn());
  EXPECT_EQ(time.sleeps.size(), 1u);
}

TEST(ThrottleTest, NeverLowersTheStoredTime) {
  FakeTime time;
  time.now = 1'000;
  Throttle throttle(time.clock(), time.sleeper());
  throttle.observe_rate_limit(8'000);
  // 1000 + 2000 = 3000 is below the stored 9000, so it is ignored.
  throttle.observe_rate_limit(2'000);
  EXPECT_EQ(throttle.not_before_ms(), 9'000u);
  time.now = 5'000;
  throttle.observe_rate_limit(1'000);  // target 6000 < 9000
  EXPECT_EQ(throttle.not_before_ms(), 9'000u);
  // 5000 + 10000 = 15000 is above 9000 and replaces it.
  throttle.observe_rate_limit(10'000);
  EXPECT_EQ(throttle.not_before_ms(), 15'000u);
}

TEST(ThrottleTest, SaturatesAndHandlesAClockBeforeTheEpoch) {
  FakeTime time;
  time.now = kMax - 10;
  Throttle late(time.clock(), time.sleeper());
  // kMax - 10 + 100 would overflow, so the target saturates at kMax.
  late.observe_rate_limit(100);
  EXPECT_EQ(late.not_before_ms(), kMax);

  FakeTime before_epoch;  // the clock reads 0 before the epoch
  Throttle early(before_epoch.clock(), before_epoch.sleeper());
  early.observe_rate_limit(250);
  EXPECT_EQ(early.not_before_ms(), 250u);
}

TEST(ThrottleTest, WaitTurnRereadsTheTimeAfterEveryPause) {
  FakeTime time;
  time.now = 0;
  Throttle throttle(time.clock(), time.sleeper());
  throttle.observe_rate_limit(1'000);
  // Another transfer is rate limited while this one sleeps: the wait extends to its time.
  time.during_sleep = [&] {
    // This runs while now is still 0, so the target becomes 3000. After waking at 1000, wait_turn
    // rereads the target and sleeps the remaining 2000.
    if (time.sleeps.size() == 1) throttle.observe_rate_limit(3'000);
  };
  ASSERT_TRUE(throttle.wait_turn());
  EXPECT_EQ(time.sleeps, (std::vector<std::uint64_t>{1'000, 2'000}));
  EXPECT_EQ(time.now.load(), 3'000u);
}

TEST(ThrottleTest, AnEarlyWakeSleepsTheRemainder) {
  FakeTime time;
  time.percent_slept = 50;
  Throttle throttle(time.clock(), time.sleeper());
  throttle.observe_rate_limit(400);
  ASSERT_TRUE(throttle.wait_turn());
  // Each wake covers half of what was asked: 400 ms advances the clock 200, then 200 advances 100,
  // and so on up to 399. The last 1 ms pause is rounded up to a 1 ms advance, which reaches 400.
  EXPECT_EQ(time.sleeps, (std::vector<std::uint64_t>{400, 200, 100, 50, 25, 13, 7, 4, 2, 1}));
  EXPECT_GE(time.now.load(), 400u);
}

TEST(ThrottleTest, ACancelledPauseEndsTheWait) {
  FakeTime time;
  time.cancel = true;
  Throttle throttle(time.clock(), time.sleeper());
  throttle.observe_rate_limit(30'000);
  auto turn = throttle.wait_turn();
  // The cancelled sleep ends wait_turn with cancelled_error after one pause, even though the
  // target is still 30 s away.
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error(), cancelled_error());
  EXPECT_EQ(time.sleeps.size(), 1u);
}

TEST(ThrottleTest, ConcurrentObserversLeaveTheLargestTarget) {
  std::atomic<std::uint64_t> now{10'000};
  // The clock stays at 10000 and the sleeper is never reached, so only the concurrent raising of
  // the target is under test.
  Throttle throttle([&] { return now.load(); }, [](std::uint64_t) { return false; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 2'000; ++i) throttle.observe_rate_limit((i * 7919 + t * 13) % 5'000);
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t largest = 0;
  for (int t = 0; t < 4; ++t) {
    for (std::uint64_t i = 0; i < 2'000; ++i) largest = std::max(largest, (i * 7919 + t * 13) % 5'000);
  }
  // This holds only if no concurrent call with a smaller target overwrites a larger one already
  // stored.
  EXPECT_EQ(throttle.not_before_ms(), 10'000 + largest);
}

}  // namespace
TEST(ThrottleTest, OnACommonClockPausesAreTheClocksAndCancellationEndsThem) {
  auto clock = std::make_shared<common::ManualClock>();
  common::CancellationToken cancel;
  Throttle throttle(clock, cancel);
  throttle.observe_rate_limit(5'000);
  EXPECT_EQ(throttle.not_before_ms(), clock->unix_ms_now() + 5'000);
  ASSERT_TRUE(throttle.wait_turn().has_value());
  // On a ManualClock the pause is recorded by the clock as 5000 ms instead of being slept.
  EXPECT_EQ(clock->pauses(), (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(5'000)}));

  throttle.observe_rate_limit(1'000);
  // The token is cancelled while a 1000 ms target is pending, so the wait ends with
  // cancelled_error.
  cancel.cancel();
  auto turn = throttle.wait_turn();
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), cancelled_error());
}

}  // namespace vireo::volume_client
