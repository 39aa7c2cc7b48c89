/*
 * Computes retry pauses: a capped exponential backoff, and a jitter derived from a hash so the
 * same key and attempt repeat exactly.
 */
#include "volume_client/retry_delay.h"

#include <algorithm>
#include <limits>

namespace vireo::volume_client {

std::uint64_t rpc_retry_delay_ms(std::uint64_t attempt) noexcept {
  // Attempt 0 counts as attempt 1. Attempt 3 gives 1000 << 2 = 4000; attempt 6 or later gives
  // 32000, clamped to 30000.
  std::uint64_t exponent = std::min<std::uint64_t>(attempt == 0 ? 0 : attempt - 1, 5);
  return std::min<std::uint64_t>(1000ULL << exponent, 30'000);
}

std::uint64_t jittered_retry_delay_ms(std::uint64_t base_ms, std::string_view key,
                                      std::uint64_t attempt) noexcept {
  constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t hash = kOffsetBasis;
  auto feed = [&](unsigned char byte) {
    hash ^= byte;
    hash *= kPrime;
  };
  for (char c : key) feed(static_cast<unsigned char>(c));
  for (int i = 0; i < 8; ++i) feed(static_cast<unsigned char>(attempt >> (8 * i)));
  // The divisor is at least 1, so a base of 0 gives jitter 0. A base of 1000 gives jitter in
  // 0..250.
  std::uint64_t jitter = hash % (base_ms / 4 + 1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping when the base is near the u64 maximum.
  return jitter > kMax - base_ms ? kMax : base_ms + jitter;
}

}  // namespace vireo::volume_client
