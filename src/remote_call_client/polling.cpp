#include "remote_call_client/polling.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace vireo::remote_call_client {
namespace {

constexpr std::uint64_t kMaxExponent = 64;

// base^exponent by binary exponentiation, multiplying in the same order as the usual integer
// power routine of C runtimes (compiler-rt's __powidf2), so results match that routine bit for bit.
double integer_power(double base, std::uint32_t exponent) noexcept {
  double result = 1.0;
  for (;;) {
    if (exponent & 1u) result *= base;
    exponent /= 2;
    if (exponent == 0) break;
    base *= base;
  }
  return result;
}

double seconds_of(std::chrono::nanoseconds duration) noexcept {
  const auto count = duration.count();
  return static_cast<double>(count / 1'000'000'000) + static_cast<double>(count % 1'000'000'000) / 1e9;
}

}  // namespace

std::string_view RemoteCallStatus::name() const noexcept {
  switch (raw_) {
    case kUnspecified: return "unspecified";
    case kPending: return "pending";
    case kRunning: return "running";
    case kCompleted: return "completed";
    case kFailed: return "failed";
    case kExpired: return "expired";
    default: return "unknown";
  }
}

std::chrono::nanoseconds duration_from_seconds(double seconds) noexcept {
  if (!(seconds > 0.0)) return std::chrono::nanoseconds::zero();
  constexpr double kMaxSeconds = 9223372036.854775807;
  if (seconds >= kMaxSeconds) return std::chrono::nanoseconds::max();
  // Exact rounding: split the double into whole seconds and a fraction (both exact), then scale
  // the fraction's 53-bit mantissa by 1e9 in 128-bit integer arithmetic.
  const double whole = std::floor(seconds);
  const double fraction = seconds - whole;
  std::int64_t nanos = 0;
  if (fraction > 0.0) {
    int exponent = 0;
    const double mantissa = std::frexp(fraction, &exponent);  // fraction = mantissa * 2^exponent
    const auto bits = static_cast<unsigned __int128>(std::ldexp(mantissa, 53));  // exact integer
    const int shift = 53 - exponent;  // fraction = bits / 2^shift, shift >= 54
    if (shift < 120) {
      const unsigned __int128 scaled = bits * 1'000'000'000u;
      unsigned __int128 quotient = scaled >> shift;
      const unsigned __int128 remainder = scaled - (quotient << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
      nanos = static_cast<std::int64_t>(quotient);
    }
  }
  const auto whole_seconds = static_cast<std::int64_t>(whole);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  if (whole_seconds > (max - nanos) / 1'000'000'000) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(whole_seconds * 1'000'000'000 + nanos);
}

std::chrono::nanoseconds PollBackoff::delay_for(std::uint64_t attempt) const noexcept {
  const auto exponent = static_cast<std::uint32_t>(attempt < kMaxExponent ? attempt : kMaxExponent);
  const double seconds = integer_power(poll_backoff_multiplier, exponent) * seconds_of(initial_poll_delay);
  const double cap = seconds_of(max_poll_delay);
  const double chosen = std::isfinite(seconds) ? std::min(seconds, cap) : cap;
  return duration_from_seconds(chosen);
}

}  // namespace vireo::remote_call_client
