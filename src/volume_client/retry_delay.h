// Retry pauses of the volume client.
#pragma once

#include <cstdint>
#include <string_view>

namespace vireo::volume_client {

// The pause before retry number `attempt` of a volume RPC: min(1000 * 2^min(attempt-1, 5), 30000)
// milliseconds (1000 ms after the first failed attempt, 2000 ms after the second). No jitter.
[[nodiscard]] std::uint64_t rpc_retry_delay_ms(std::uint64_t attempt) noexcept;

// A deterministic jittered pause in [base_ms, base_ms + base_ms / 4]: base_ms plus the 64-bit
// FNV-1a hash of `key` followed by `attempt` (8 bytes, little-endian) modulo (base_ms / 4 + 1),
// saturating at the largest u64. The same key and attempt always give the same pause.
[[nodiscard]] std::uint64_t jittered_retry_delay_ms(std::uint64_t base_ms, std::string_view key,
                                                    std::uint64_t attempt) noexcept;

}  // namespace vireo::volume_client
