/*
 * Runs the SipHash state machine. write packs bytes little-endian into 64-bit words, feeds each
 * full word through compress and keeps up to seven leftover bytes in tail_. finish pads that tail
 * with the length byte, runs the finalisation rounds on a copy of the state and folds the four
 * words together. Both round counts are instantiated explicitly here, so the template definitions
 * can stay in this file.
 */
#include "volume_upload/siphash.h"

#include <bit>

namespace vireo::volume_upload {

template <int C, int D>
void SipHasher<C, D>::round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

template <int C, int D>
void SipHasher<C, D>::compress(std::uint64_t word) noexcept {
  v3_ ^= word;
  for (int i = 0; i < C; ++i) round(v0_, v1_, v2_, v3_);
  v0_ ^= word;
}

template <int C, int D>
void SipHasher<C, D>::write(std::string_view bytes) noexcept {
  total_len_ += bytes.size();
  std::size_t at = 0;
  // Complete a pending partial word first.
  while (tail_len_ != 0 && at < bytes.size()) {
    // The byte goes to position tail_len_: with 5 bytes pending, the next one is shifted by 40
    // bits.
    tail_ |= std::uint64_t{static_cast<unsigned char>(bytes[at++])} << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // Whole words are read straight from the input once the tail is empty, with no copy into tail_.
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    compress(word);
  }
  for (; at < bytes.size(); ++at) {
    tail_ |= std::uint64_t{static_cast<unsigned char>(bytes[at])} << (8 * tail_len_++);
  }
}

template <int C, int D>
void SipHasher<C, D>::write_u64_le(std::uint64_t value) noexcept {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  write(std::string_view(bytes, 8));
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The final word holds the pending bytes in its low bits and the low byte of the total length in
  // its top byte: 300 bytes written contribute 44 (300 mod 256).
  const std::uint64_t last = tail_ | (total_len_ << 56);
  v3 ^= last;
  for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  SipHasher13 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace vireo::volume_upload
