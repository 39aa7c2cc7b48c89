// Content identity: BLAKE3 digests, their 64-character lower-case hex form, and object keys.
//
//   std::string id = blake3_hex(bytes);          // "af1349b9..." (64 hex characters)
//   std::string key = object_key_for(id);         // "af/af1349b9..."
//   Blake3Hasher hasher;                          // streaming, for content read in pieces
//   hasher.update(piece_1);
//   hasher.update(piece_2);
//   ContentHash digest = hasher.finalize();
//
// Content is identified by its hash together with its size. Thread safety: the functions are
// pure; a `Blake3Hasher` is a plain value, one per thread.
#pragma once

#include <blake3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vireo::volume_client {

inline constexpr std::size_t kContentHashBytes = 32;
// A finished BLAKE3 digest.
using ContentHash = std::array<std::uint8_t, kContentHashBytes>;

// Incremental BLAKE3 (the official C implementation with its SIMD paths).
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept { blake3_hasher_init(&state_); }

  void update(std::string_view bytes) noexcept { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }

  // The digest of everything fed so far; the hasher may be fed further afterwards.
  [[nodiscard]] ContentHash finalize() const noexcept;

 private:
  blake3_hasher state_;
};

// The BLAKE3 digest of `bytes`.
[[nodiscard]] ContentHash blake3(std::string_view bytes) noexcept;

// The BLAKE3 digest of `bytes` as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string blake3_hex(std::string_view bytes);

// A finished digest as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string hash_hex(const ContentHash& hash);

// The digest written by `text`, which must be exactly 64 hexadecimal characters (either case);
// nothing otherwise.
[[nodiscard]] std::optional<ContentHash> parse_hash_hex(std::string_view text) noexcept;

// The object key of content whose hash is `hash_hex`: its first two characters, "/", and the
// whole hash ("3f/3f..."). REQUIRES: at least two characters.
[[nodiscard]] std::string object_key_for(std::string_view hash_hex);

}  // namespace vireo::volume_client
