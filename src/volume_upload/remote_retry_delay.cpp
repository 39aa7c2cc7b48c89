/*
 * Derives the retry pause by hashing the URL, a 0xFF byte after its variable-length text, then the
 * offset and attempt number as fixed-width fields, and adding the hash modulo a quarter of the
 * base.
 */
#include "volume_upload/remote_retry_delay.h"

#include <limits>

#include "volume_upload/siphash.h"

namespace vireo::volume_upload {

std::uint64_t remote_retry_delay_ms(std::string_view key, std::uint64_t offset, std::uint64_t attempt) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t base = attempt > kMax / 100 ? kMax : attempt * 100;
  SipHasher13 hasher(0, 0);
  hasher.write(key);
  hasher.write_u8(0xFF);
  hasher.write_u64_le(offset);
  hasher.write_u64_le(attempt);
  const std::uint64_t jitter = hasher.finish() % (base / 4 + 1);
  return jitter > kMax - base ? kMax : base + jitter;
}

}  // namespace vireo::volume_upload
