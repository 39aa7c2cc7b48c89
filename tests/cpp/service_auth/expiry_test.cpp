/*
 * Checks how an optional protobuf Timestamp is turned into a system clock time point, including
 * the error texts, which are prefixed with the given context.
 */
#include "service_auth/expiry.h"

#include <gtest/gtest.h>

namespace vireo::service_auth {
namespace {

TEST(TimestampToSystemTime, Cases) {
  struct Case {
    const char* name;
    bool present;
    std::int64_t seconds;
    std::int32_t nanos;
    const char* error;  // null: accepted
  };
  // "Last representable" is the largest int64 count of nanoseconds, 9223372036854775807, split
  // into seconds and nanos. One nanosecond more, or a far-future second count, overflows and is
  // refused.
  const Case cases[] = {
      {"absent", false, 0, 0, "ctx: missing expires_at"},
      {"epoch", true, 0, 0, nullptr},
      {"ordinary", true, 1'700'000'000, 5, nullptr},
      {"largest nanos", true, 1, 999'999'999, nullptr},
      {"nanos of a whole second", true, 1, 1'000'000'000, "ctx: invalid expiration"},
      {"negative nanos", true, 1, -1, "ctx: invalid expiration"},
      {"negative seconds", true, -1, 0, "ctx: invalid expiration"},
      {"last representable", true, 9'223'372'036, 854'775'807, nullptr},
      {"past the last representable", true, 9'223'372'036, 854'775'808, "ctx: invalid expiration"},
      {"far future", true, 1'000'000'000'000, 0, "ctx: invalid expiration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google::protobuf::Timestamp timestamp;
    timestamp.set_seconds(c.seconds);
    timestamp.set_nanos(c.nanos);
    // A case marked absent passes null instead of the timestamp, whatever its fields hold.
    auto result = timestamp_to_system_time(c.present ? &timestamp : nullptr, "ctx");
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    } else {
      ASSERT_TRUE(result.has_value());
      // The result counts nanoseconds, so an accepted case must equal seconds × 10^9 + nanos.
      EXPECT_EQ(result->time_since_epoch().count(), c.seconds * 1'000'000'000 + c.nanos);
    }
  }
}

}  // namespace
}  // namespace vireo::service_auth
