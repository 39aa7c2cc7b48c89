#include "volume_client/retry_after.h"

#include <gtest/gtest.h>

#include <optional>

namespace vireo::volume_client {
namespace {

struct Case {
  std::string_view value;
  std::optional<std::uint64_t> ms;
};

const Case kCases[] = {
    {"120", 120'000},
    {"  +5  ", 5'000},
    {"\t7\t", 7'000},
    {"0", 0},
    {"007", 7'000},
    {"-5", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"++5", std::nullopt},
    {"1.5", std::nullopt},
    {"5s", std::nullopt},
    {"1 2", std::nullopt},
    {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
    {"18446744073709551615", std::nullopt},   // fits u64 seconds, overflows as milliseconds
    {"18446744073709551616", std::nullopt},   // 20 digits past u64
    {"18446744073709551", 18'446'744'073'709'551'000ULL},  // largest seconds whose ms still fit
    {"18446744073709552", std::nullopt},
    {"5\x7f", std::nullopt},                  // DEL is not a visible character
    {"\xC3\xA9", std::nullopt},               // non-ASCII bytes
};

TEST(RetryAfterTest, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after_ms(c.value), c.ms);
  }
}

}  // namespace
}  // namespace vireo::volume_client
