/*
 * Picks the unit by comparing the nanosecond count with each unit's size, then splits the count
 * into quotient and remainder for with_fraction to print.
 */
#include "common/duration_text.h"

#include <cstdint>

namespace vireo::common {
namespace {

// `whole` units plus `fraction` / `fraction_scale` of a unit, trailing zeros of the fraction dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, std::uint64_t fraction_scale,
                          const char* unit) {
  std::string text = std::to_string(whole);
  if (fraction != 0) {
    std::string digits;
    // Emits one digit per power of ten below the scale, so leading zeros survive: for 1.05s the
    // fraction 50000000 over 1e9 gives 050000000, trimmed to 05.
    for (std::uint64_t scale = fraction_scale / 10; scale > 0; scale /= 10) {
      digits.push_back(static_cast<char>('0' + (fraction / scale) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + unit;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  auto count = duration.count();
  // Negative counts become 0 and print as 0ns.
  std::uint64_t nanos = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  if (nanos >= 1'000'000'000) return with_fraction(nanos / 1'000'000'000, nanos % 1'000'000'000, 1'000'000'000, "s");
  if (nanos >= 1'000'000) return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 1'000'000, "ms");
  if (nanos >= 1'000) return with_fraction(nanos / 1'000, nanos % 1'000, 1'000, "µs");
  return std::to_string(nanos) + "ns";
}

}  // namespace vireo::common
