// SipHash with 64-bit output and a 128-bit key (two 64-bit halves), fed incrementally.
//
// The volume client needs SipHash-1-3 (one compression round per 8-byte word, three finalisation
// rounds) for deterministic retry jitter; the round counts are template parameters so the same
// code can be checked against the SipHash-2-4 vectors published with the algorithm.
//
//   SipHasher13 hasher(0, 0);
//   hasher.write(key_bytes);
//   hasher.write_u64_le(offset);
//   std::uint64_t h = hasher.finish();
//   std::uint64_t same = siphash13(0, 0, all_bytes_at_once);
//
// The result depends only on the concatenated bytes, not on how they were split across `write`
// calls. Thread safety: a hasher is a plain value; use one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vireo::volume_upload {

template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // Appends bytes to the message.
  void write(std::string_view bytes) noexcept;
  // Appends one byte.
  void write_u8(std::uint8_t byte) noexcept { write(std::string_view(reinterpret_cast<const char*>(&byte), 1)); }
  // Appends `value` as 8 little-endian bytes.
  void write_u64_le(std::uint64_t value) noexcept;

  // The hash of everything written so far. The hasher itself is left unchanged, so more bytes may
  // follow and `finish` be asked again.
  [[nodiscard]] std::uint64_t finish() const noexcept;

 private:
  static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept;
  void compress(std::uint64_t word) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;       // up to 7 pending bytes, little-endian
  std::size_t tail_len_ = 0;     // number of pending bytes in `tail_`
  std::uint64_t total_len_ = 0;  // bytes written so far (only the low 8 bits enter the hash)
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

// One-shot SipHash-1-3 of `bytes` under the key (k0, k1).
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

}  // namespace vireo::volume_upload
