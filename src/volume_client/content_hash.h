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

// Hashing one stream on several threads. BLAKE3 is a tree: a piece of the stream whose length is
// a power of two of at least 2 KiB, starting at a multiple of that length, is a whole subtree,
// whose two child chaining values any thread can compute on its own; the hasher that owns the
// stream then takes the pieces in order and merges them exactly as if it had read the bytes.
//
//   // on any thread, for each piece (e.g. 256 KiB at offset k * 256 KiB):
//   Blake3Subtree s = blake3_subtree(piece, offset);
//   // on the owner, in order:
//   hasher.append_subtree(s);
//   hasher.update(tail);            // whatever is left, as usual
//
// The chaining values of one piece's two halves (left, right), and the piece's length in 1 KiB
// BLAKE3 chunks.
struct Blake3Subtree {
  std::array<std::uint8_t, 64> children{};
  std::uint64_t chunks = 0;
};

// Whether this build can merge subtrees (it needs the BLAKE3 compression function, which only the
// build from the C sources exposes); without it, callers hash sequentially.
[[nodiscard]] bool blake3_subtrees_supported() noexcept;

// Whether `length` bytes at `offset` make a whole subtree: a power of two of at least 2 KiB, and
// `offset` a multiple of it.
[[nodiscard]] bool is_blake3_subtree(std::uint64_t offset, std::uint64_t length) noexcept;

// The subtree of the stream's bytes at `offset`. REQUIRES: is_blake3_subtree(offset, piece.size())
// and blake3_subtrees_supported().
[[nodiscard]] Blake3Subtree blake3_subtree(std::string_view piece, std::uint64_t offset) noexcept;

// Incremental BLAKE3 (the official C implementation with its SIMD paths).
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept { blake3_hasher_init(&state_); }

  void update(std::string_view bytes) noexcept { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }

  // Feeds the next piece of the stream as its subtree. REQUIRES: blake3_subtrees_supported(), and
  // the piece starts where the bytes fed so far end (so that length is a multiple of the piece's).
  void append_subtree(const Blake3Subtree& subtree) noexcept;

  // The digest of everything fed so far; the hasher may be fed further afterwards.
  [[nodiscard]] ContentHash finalize() const noexcept;

 private:
  // Merges stacked chaining values down to what `total_chunks` (1 KiB chunks) fed so far needs.
  void merge_stack(std::uint64_t total_chunks) noexcept;
  void push(const std::uint8_t* chaining_value, std::uint64_t chunk_counter) noexcept;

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
