// The pause between attempts of a ranged read of a remote upload source.
//
//   sleep_ms(remote_retry_delay_ms(url, offset, attempt));   // after failed attempt 1 or 2
//
// Thread safety: pure function.
#pragma once

#include <cstdint>
#include <string_view>

namespace vireo::volume_upload {

// The deterministic pause, in milliseconds, after failed attempt `attempt` of reading the range at
// `offset` of the remote source `key` (its URL).
//
// base = attempt * 100; the delay is base + h mod (base / 4 + 1), where h is SipHash-1-3 under
// two zero keys of: the key's bytes, one byte 0xFF, offset (8 bytes little-endian), attempt
// (8 bytes little-endian). Attempt 1 gives 100..125 ms, attempt 2 gives 200..250 ms; the same
// inputs always give the same pause, so concurrent readers of one source spread out without any
// shared random state. Arithmetic saturates at the largest u64 instead of wrapping.
[[nodiscard]] std::uint64_t remote_retry_delay_ms(std::string_view key, std::uint64_t offset,
                                                  std::uint64_t attempt) noexcept;

}  // namespace vireo::volume_upload
