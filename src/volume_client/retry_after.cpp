/*
 * Parses the delay-seconds form of Retry-After into milliseconds, rejecting anything unreadable
 * instead of guessing.
 */
#include "volume_client/retry_after.h"

#include <limits>

namespace vireo::volume_client {

std::optional<std::uint64_t> parse_retry_after_ms(std::string_view value) noexcept {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    // Any control byte but tab, or any non-ASCII byte, rejects the whole value before trimming.
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  // Only one '+' is dropped, so "++5" fails in the digit loop.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, so the accumulator never wraps.
    if (seconds > (kMax - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  // Example: " 120 " gives 120 seconds, then 120000 ms.
  if (seconds > kMax / 1000) return std::nullopt;
  return seconds * 1000;
}

}  // namespace vireo::volume_client
