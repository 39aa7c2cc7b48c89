/*
 * Pure noexcept arithmetic behind content routing: pack eligibility asks a fresh DataPackBuilder
 * whether the file fits, the file route compares the size with max_pack_bytes, and every count or
 * length taken from the configuration is raised to 1 or clamped to kMaxObjectSize before it
 * divides or sizes anything.
 */
#include "volume_upload/upload_routing.h"

#include <algorithm>

#include "volume_upload/data_pack.h"
#include "volume_upload/object_limits.h"

namespace vireo::volume_upload {

bool routes_to_shared_pack(std::uint64_t size, std::uint64_t max_pack_bytes) noexcept {
  // The size test comes first, so an empty file takes the file pipeline whatever fits reports.
  return size > 0 && DataPackBuilder().fits(size, max_pack_bytes);
}

FileRoute file_route(std::uint64_t size, std::uint64_t max_pack_bytes) noexcept {
  if (size == 0) return FileRoute::empty;
  return size <= max_pack_bytes ? FileRoute::own_pack : FileRoute::chunked;
}

std::uint64_t pack_limit(std::uint64_t max_pack_bytes) noexcept {
  return std::clamp<std::uint64_t>(max_pack_bytes, 1, kMaxObjectSize);
}

TransferSlots share_transfer_slots(const volume_client::UploadConfig& config, std::uint64_t large_files) noexcept {
  const std::uint64_t chunk_budget = std::max<std::uint64_t>(config.chunk_concurrency, 1);
  const std::uint64_t concurrency = std::min({std::max<std::uint64_t>(large_files, 1),
                                              std::max<std::uint64_t>(config.file_concurrency, 1), chunk_budget});
  // concurrency is at least 1 and never above chunk_budget, so the division is safe and gives at
  // least 1; with chunk_concurrency 8, file_concurrency 4 and 3 large files, concurrency is 3 and
  // each file gets 8 / 3 = 2 chunk slots.
  return TransferSlots{concurrency, chunk_budget / concurrency, chunk_budget};
}

ChunkWindows chunk_windows(std::uint64_t chunk_concurrency) noexcept {
  // chunk_concurrency 5 gives windows of 2 with two in flight (4 chunks, within the 5), while 0 or
  // 1 gives one window of 1.
  return ChunkWindows{std::max<std::uint64_t>(chunk_concurrency / 2, 1), chunk_concurrency >= 2 ? 2u : 1u};
}

std::uint64_t chunk_length(std::uint64_t chunk_size) noexcept {
  return std::clamp<std::uint64_t>(chunk_size, 1, kMaxObjectSize);
}

std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk_size) noexcept {
  const std::uint64_t length = chunk_length(chunk_size);
  // Ceiling division without forming size + length - 1, which could overflow; size 10 with length
  // 4 gives 2 + 1 = 3 chunks.
  return size / length + (size % length != 0 ? 1 : 0);
}

ByteRange chunk_range(std::uint64_t index, std::uint64_t size, std::uint64_t chunk_size) noexcept {
  const std::uint64_t length = chunk_length(chunk_size);
  const std::uint64_t offset = index * length;
  // size - offset only stays in range while index < chunk_count; index 2 of size 10 with length 4
  // starts at 8 and keeps min(4, 2) = 2 bytes.
  return ByteRange{offset, std::min(length, size - offset)};
}

}  // namespace vireo::volume_upload
