/*
 * Tests the time helpers: the unix_ms and saturating_ms conversions, and the shared real Clock
 * read against the system and steady clocks. It also tests ManualClock, which records each pause
 * and advances its own time instead of waiting. On both clocks a sleep returns true when the token
 * is cancelled and false when the full duration passes.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/manual_clock.h"

namespace vireo::common {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// unix_ms truncates to whole milliseconds: 1,700,000,000,123,999µs is 1,700,000,000,123.999ms and
// gives 1,700,000,000,123. Any time before the epoch, even 1ns, gives 0 instead of wrapping in the
// unsigned result.
TEST(UnixMs, CountsWholeMillisecondsAndIsZeroBeforeTheEpoch) {
  struct Case {
    const char* name;
    system_clock::time_point time;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {"epoch", system_clock::time_point{}, 0},
      {"rounds down", system_clock::time_point{1'700'000'000'123'999us}, 1'700'000'000'123},
      {"before the epoch", system_clock::time_point{-5s}, 0},
      {"just before the epoch", system_clock::time_point{-1ns}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unix_ms(c.time), c.ms);
  }
}

TEST(SaturatingMs, ConvertsAndSaturates) {
  EXPECT_EQ(saturating_ms(0), 0ns);
  EXPECT_EQ(saturating_ms(1500), 1500ms);
  // kLargest is the biggest millisecond count whose nanosecond value still fits. One more
  // millisecond would overflow, so saturating_ms clamps it to nanoseconds::max().
  constexpr std::uint64_t kLargest = nanoseconds::max().count() / 1'000'000;
  EXPECT_EQ(saturating_ms(kLargest), std::chrono::milliseconds(kLargest));
  EXPECT_EQ(saturating_ms(kLargest + 1), nanoseconds::max());
  EXPECT_EQ(saturating_ms(UINT64_MAX), nanoseconds::max());
}

TEST(RealClock, ReadsTheSystemClocks) {
  const Clock& clock = *Clock::real();
  // Comparing addresses shows real() hands out the same instance on each call.
  EXPECT_EQ(Clock::real().get(), &clock);  // one shared instance
  const auto wall_before = unix_ms(system_clock::now());
  const auto read = clock.unix_ms_now();
  // Bracketing the read between two system_clock readings, truncated the same way, checks that it
  // comes from the wall clock.
  EXPECT_LE(wall_before, read);
  EXPECT_LE(read, unix_ms(system_clock::now()));
  const auto mono_before = steady_clock::now();
  const auto mono = clock.monotonic_now();
  EXPECT_LE(mono_before, mono);
  EXPECT_LE(mono, steady_clock::now());
}

TEST(RealClock, SleepsTheWholeDurationUnlessCancelled) {
  const Clock& clock = *Clock::real();
  CancellationToken never;
  auto start = steady_clock::now();
  EXPECT_FALSE(clock.sleep_for(20ms, never));
  EXPECT_GE(steady_clock::now() - start, 20ms);
  EXPECT_FALSE(clock.sleep_ms(1, never));
  EXPECT_FALSE(clock.sleep_for(0ns, never));
  // Zero and negative durations return false at once, as an uncancelled sleep.
  EXPECT_FALSE(clock.sleep_for(-5s, never));

  CancellationToken cancelled;
  cancelled.cancel();
  start = steady_clock::now();
  // With the token already cancelled, even an hour or the largest millisecond count returns true
  // at once; the 10s bound shows no real wait happened.
  EXPECT_TRUE(clock.sleep_for(1h, cancelled));
  EXPECT_TRUE(clock.sleep_for(0ns, cancelled));
  EXPECT_TRUE(clock.sleep_ms(UINT64_MAX, cancelled));
  EXPECT_LT(steady_clock::now() - start, 10s);
}

TEST(RealClock, TheLongestSleepEndsPromptlyOnCancel) {
  // Durations near the largest one are waited in slices, so the wait does not overflow into an
  // instant return (or into an error) and still notices the cancellation.
  const Clock& clock = *Clock::real();
  // These are the largest duration, one nanosecond less, and UINT64_MAX milliseconds, which
  // saturates to the largest again.
  for (nanoseconds duration : {nanoseconds::max(), nanoseconds::max() - 1ns, saturating_ms(UINT64_MAX)}) {
    CancellationToken token;
    std::thread canceller([token] {
      std::this_thread::sleep_for(30ms);
      token.cancel();
    });
    auto start = steady_clock::now();
    EXPECT_TRUE(clock.sleep_for(duration, token));
    auto took = steady_clock::now() - start;
    // At least 20ms shows the sleep really waited for the 30ms cancel instead of returning at once
    // from an overflowed deadline.
    EXPECT_GE(took, 20ms);
    EXPECT_LT(took, 10s);
    canceller.join();
  }
}

TEST(ManualClock, SleepingRecordsAndAdvancesInsteadOfWaiting) {
  auto clock = std::make_shared<ManualClock>();
  EXPECT_EQ(clock->wall_now(), ManualClock::kDefaultWallStart);
  EXPECT_EQ(clock->monotonic_now(), ManualClock::kDefaultMonotonicStart);
  // The default wall start is 1,700,000,000,000 unix ms. After 1h and 250ms it becomes
  // 1,700,003,600,250, since 3,600,000 + 250 ms were added.
  EXPECT_EQ(clock->unix_ms_now(), 1'700'000'000'000u);
  CancellationToken never;
  auto start = steady_clock::now();
  EXPECT_FALSE(clock->sleep_for(1h, never));
  EXPECT_FALSE(clock->sleep_ms(250, never));
  EXPECT_FALSE(clock->sleep_for(0ns, never));
  EXPECT_FALSE(clock->sleep_for(-3s, never));  // recorded, but time does not go back
  EXPECT_LT(steady_clock::now() - start, 10s);
  // Every pause is recorded as asked, including zero and negative ones, but only the positive ones
  // move the clocks.
  EXPECT_EQ(clock->pauses(), (std::vector<nanoseconds>{1h, 250ms, 0ns, -3s}));
  EXPECT_EQ(clock->monotonic_now(), ManualClock::kDefaultMonotonicStart + 1h + 250ms);
  EXPECT_EQ(clock->wall_now(), ManualClock::kDefaultWallStart + 1h + 250ms);
  EXPECT_EQ(clock->unix_ms_now(), 1'700'003'600'250u);
  clock->clear_pauses();
  EXPECT_TRUE(clock->pauses().empty());
}

TEST(ManualClock, ACancelledPauseReturnsAtOnceWithoutAdvancing) {
  ManualClock clock;
  CancellationToken cancelled;
  cancelled.cancel();
  // A cancelled sleep still records its pause but leaves the time where it was.
  EXPECT_TRUE(clock.sleep_for(5s, cancelled));
  EXPECT_EQ(clock.monotonic_now(), ManualClock::kDefaultMonotonicStart);
  EXPECT_EQ(clock.pauses(), (std::vector<nanoseconds>{5s}));
}

TEST(ManualClock, TheHookSeesEachPauseAndMayCancelIt) {
  ManualClock clock;
  CancellationToken shutdown;
  std::vector<std::pair<std::size_t, nanoseconds>> seen;
  clock.on_sleep([&](std::size_t number, nanoseconds duration) {
    seen.emplace_back(number, duration);
    EXPECT_EQ(clock.pauses().size(), number);  // recorded first, and no lock is held here
    // Cancelling during the third pause makes that sleep return true, and its 4s is not added: the
    // clock moves only by the 1s and 2s before it.
    if (number == 3) shutdown.cancel();
  });
  EXPECT_FALSE(clock.sleep_for(1s, shutdown));
  EXPECT_FALSE(clock.sleep_for(2s, shutdown));
  EXPECT_TRUE(clock.sleep_for(4s, shutdown));
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, nanoseconds>>{{1, 1s}, {2, 2s}, {3, 4s}}));
  EXPECT_EQ(clock.monotonic_now(), ManualClock::kDefaultMonotonicStart + 3s);
}

TEST(ManualClock, MovesByHandAndSaturates) {
  // The wall clock starts 10s before the epoch and the monotonic clock at the steady clock's
  // epoch. After advance(15s) the wall clock stands 5s after the epoch, so unix_ms_now gives
  // 5,000.
  ManualClock clock(system_clock::time_point{-10s}, steady_clock::time_point{});
  EXPECT_EQ(clock.unix_ms_now(), 0u);  // before the epoch
  clock.advance(15s);
  EXPECT_EQ(clock.unix_ms_now(), 5'000u);
  EXPECT_EQ(clock.monotonic_now(), steady_clock::time_point{15s});
  // set_wall moves only the wall clock; the monotonic time stays at 15s.
  clock.set_wall(system_clock::time_point{1s});  // a jump of the system time
  EXPECT_EQ(clock.unix_ms_now(), 1'000u);
  EXPECT_EQ(clock.monotonic_now(), steady_clock::time_point{15s});
  // A negative advance leaves the monotonic time unchanged.
  clock.advance(-1s);
  EXPECT_EQ(clock.monotonic_now(), steady_clock::time_point{15s});
  CancellationToken never;
  // Two maximal sleeps would overflow, so both clocks clamp at their time_point::max.
  EXPECT_FALSE(clock.sleep_for(nanoseconds::max(), never));
  EXPECT_FALSE(clock.sleep_for(nanoseconds::max(), never));
  EXPECT_EQ(clock.monotonic_now(), steady_clock::time_point::max());
  EXPECT_EQ(clock.wall_now(), system_clock::time_point::max());
}

TEST(ManualClock, PausesFromManyThreadsAreAllRecorded) {
  ManualClock clock;
  CancellationToken never;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_FALSE(clock.sleep_for(1ms, never));
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads × 100 pauses of 1ms give 400 entries and 400ms of advance, so no pause is lost under
  // concurrent use.
  EXPECT_EQ(clock.pauses().size(), 400u);
  EXPECT_EQ(clock.monotonic_now(), ManualClock::kDefaultMonotonicStart + 400ms);
}

}  // namespace
}  // namespace vireo::common
