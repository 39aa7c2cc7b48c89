/*
 * Tests the polling arithmetic: exponential backoff delays with a cap, conversion of fractional
 * seconds to nanoseconds with rounding and saturation, and the naming and waiting classification
 * of raw call statuses.
 */
#include "remote_call_client/polling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vireo::remote_call_client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Each delay is initial × multiplier^attempt, capped. For example, attempt 2 gives 50ms × 2.89 =
// 144.5ms. Attempt 9 would give about 5929ms, so it and every larger attempt, up to the maximum
// uint64, yield the 5000ms cap.
TEST(PollBackoff, DefaultDelays) {
  const PollBackoff backoff;  // 50 ms, x1.7, capped at 5000 ms
  struct Case {
    std::uint64_t attempt;
    nanoseconds delay;
  };
  const Case cases[] = {
      {0, 50ms},
      {1, 85ms},
      {2, 144'500'000ns},
      {3, 245'650'000ns},
      {4, 417'605'000ns},
      {5, 709'928'500ns},
      {6, 1'206'878'450ns},
      {7, 2'051'693'365ns},
      {8, 3'487'878'720ns},  // 3487.878720500 ms rounds to the nearest nanosecond
      {9, 5000ms},
      {10, 5000ms},
      {64, 5000ms},
      {1000, 5000ms},
      {std::numeric_limits<std::uint64_t>::max(), 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(backoff.delay_for(c.attempt), c.delay);
  }
}

// Aggregate order is multiplier, initial, cap. A product that overflows to infinity yields the
// cap. Attempts beyond 64 use exponent 64, so 1.01^64 × 1ms = 1'890'462ns. Nanosecond initial
// delays are not rounded to milliseconds: 1ns × 2³ = 8ns.
TEST(PollBackoff, EdgeConfigurations) {
  struct Case {
    const char* name;
    PollBackoff backoff;
    std::uint64_t attempt;
    nanoseconds delay;
  };
  const Case cases[] = {
      {"overflowing product falls back to the cap", {1e300, 50ms, 5000ms}, 2, 5000ms},
      {"initial above the cap gives the cap", {1.7, 10s, 1s}, 0, 1s},
      {"multiplier 1 gives a constant delay", {1.0, 1500ms, 5000ms}, 40, 1500ms},
      {"zero initial delay gives zero", {1.7, 0ms, 5000ms}, 12, 0ms},
      {"exponent is capped at 64", {1.01, 1ms, 1000s}, 1000, 1'890'462ns},
      {"sub-millisecond parts", {2.0, 1ns, 1s}, 3, 8ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.backoff.delay_for(c.attempt), c.delay);
  }
}

// The sequence must be monotonic, including once the cap is reached.
TEST(PollBackoff, DelaysNeverDecrease) {
  const PollBackoff backoff{1.3, 7ms, 60s};
  for (std::uint64_t attempt = 1; attempt < 100; ++attempt) {
    EXPECT_GE(backoff.delay_for(attempt), backoff.delay_for(attempt - 1));
  }
}

// Negative input gives zero, and anything beyond the range saturates to the maximum. Rounding is
// to the nearest nanosecond: 2^-31 s is about 0.47ns and rounds to 0, while 3 × 2^-31 s is about
// 1.40ns and rounds to 1.
TEST(DurationFromSeconds, RoundsToNearestNanosecondTiesToEven) {
  struct Case {
    double seconds;
    nanoseconds expected;
  };
  const Case cases[] = {
      {0.0, 0ns},
      {-1.0, 0ns},
      {1.5, 1500ms},
      {0.1, 100ms},  // 0.1000000000000000055511 s
      {1e-9, 1ns},
      {4e-10, 0ns},
      {0.5e-9, 1ns},  // the double is slightly above half a nanosecond
      {std::ldexp(1.0, -31), 0ns},  // 0.4657 ns
      {std::ldexp(3.0, -31), 1ns},  // 1.397 ns
      {1e30, nanoseconds::max()},
      {std::numeric_limits<double>::infinity(), nanoseconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(duration_from_seconds(c.seconds), c.expected);
  }
}

// Raw values 0 to 5 have names, and every other value is "unknown" while raw() still returns the
// original number. Only pending (1) and running (2) count as waiting.
TEST(RemoteCallStatus, Names) {
  struct Case {
    std::int32_t raw;
    const char* name;
  };
  const Case cases[] = {{0, "unspecified"}, {1, "pending"}, {2, "running"}, {3, "completed"}, {4, "failed"},
                        {5, "expired"},     {6, "unknown"}, {9, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(RemoteCallStatus(c.raw).name(), c.name);
    EXPECT_EQ(RemoteCallStatus(c.raw).raw(), c.raw);
  }
  EXPECT_TRUE(RemoteCallStatus(1).is_waiting());
  EXPECT_TRUE(RemoteCallStatus(2).is_waiting());
  EXPECT_FALSE(RemoteCallStatus(0).is_waiting());
  EXPECT_FALSE(RemoteCallStatus(9).is_waiting());
}

}  // namespace
}  // namespace vireo::remote_call_client
