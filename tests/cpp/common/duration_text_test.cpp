/*
 * Checks that format_duration picks the largest unit up to seconds whose value is at least one. It
 * writes fractions without trailing zeros, and prints zero and negative durations as "0ns".
 */
#include "common/duration_text.h"

#include <gtest/gtest.h>

namespace vireo::common {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, ShortForms) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  const Case cases[] = {
      {30s, "30s"},        {1500ms, "1.5s"},      {250ms, "250ms"},   {90s, "90s"},
      {1s, "1s"},          {1001ms, "1.001s"},    {1250us, "1.25ms"}, {20us, "20µs"},
      {7ns, "7ns"},        {0ns, "0ns"},          {-5s, "0ns"},       {1000000001ns, "1.000000001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_duration(c.duration), c.text);
  }
}

}  // namespace
}  // namespace vireo::common
