// The arithmetic of content routing: which files share packs, how transfer slots are shared out
// among large files, how a large file is cut into chunks and grouped into windows.
//
//   if (routes_to_shared_pack(size, config.max_pack_bytes)) { /* pack list */ } else { /* file list */ }
//   TransferSlots slots = share_transfer_slots(config, file_list.size());
//   ChunkWindows windows = chunk_windows(slots.chunks_per_file);
//   for (std::uint64_t i = 0; i < chunk_count(size, config.chunk_size); ++i) {
//     ByteRange range = chunk_range(i, size, config.chunk_size);
//   }
//
// Every count from the configuration is raised to at least 1 here, and lengths are clamped to the
// object limit, so callers never divide by zero or build an object that cannot be stored.
// Thread safety: pure functions.
#pragma once

#include <cstdint>

#include "volume_client/upload_config.h"

namespace vireo::volume_upload {

// True when a file of `size` bytes goes to the pack pipeline: not empty, and an empty pack would
// accept it within `max_pack_bytes` (header overhead included). Every other file — empty files
// included — takes the file pipeline.
[[nodiscard]] bool routes_to_shared_pack(std::uint64_t size, std::uint64_t max_pack_bytes) noexcept;

// How the file pipeline stores a file of `size` bytes: nothing for an empty file, a pack of its
// own up to `max_pack_bytes`, chunk objects beyond.
enum class FileRoute : std::uint8_t { empty, own_pack, chunked };
[[nodiscard]] FileRoute file_route(std::uint64_t size, std::uint64_t max_pack_bytes) noexcept;

// The largest pack the pack pipeline seals: `max_pack_bytes` clamped to [1, 64 MiB].
[[nodiscard]] std::uint64_t pack_limit(std::uint64_t max_pack_bytes) noexcept;

// Transfer slots of one batch with `large_files` files in its file pipeline.
struct TransferSlots {
  // Files of the file pipeline uploading at once:
  // min(max(large_files, 1), max(file_concurrency, 1), max(chunk_concurrency, 1)).
  std::uint64_t large_file_concurrency = 1;
  // Each such file's chunk concurrency: max(chunk_concurrency, 1) / large_file_concurrency.
  std::uint64_t chunks_per_file = 1;
  // max(chunk_concurrency, 1).
  std::uint64_t chunk_budget = 1;

  friend bool operator==(const TransferSlots&, const TransferSlots&) = default;
};
[[nodiscard]] TransferSlots share_transfer_slots(const volume_client::UploadConfig& config,
                                                 std::uint64_t large_files) noexcept;

// How a chunked file with chunk concurrency c moves: windows of max(c / 2, 1) chunks, two windows
// in flight when c is 2 or more, else one.
struct ChunkWindows {
  std::uint64_t chunks_per_window = 1;
  std::uint64_t windows_in_flight = 1;

  friend bool operator==(const ChunkWindows&, const ChunkWindows&) = default;
};
[[nodiscard]] ChunkWindows chunk_windows(std::uint64_t chunk_concurrency) noexcept;

// The length of chunk objects: `chunk_size` clamped to [1, 64 MiB].
[[nodiscard]] std::uint64_t chunk_length(std::uint64_t chunk_size) noexcept;

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The number of chunks [0, size) is cut into with `chunk_length(chunk_size)`: 0 for an empty file.
[[nodiscard]] std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk_size) noexcept;

// Chunk `index` (< chunk_count): consecutive ranges of the chunk length, the last possibly shorter.
[[nodiscard]] ByteRange chunk_range(std::uint64_t index, std::uint64_t size, std::uint64_t chunk_size) noexcept;

}  // namespace vireo::volume_upload
