/*
 * Reads a chunk's bytes from either kind of storage. Owned bytes are copied in one memcpy; a
 * message range is gathered slice by slice from the ByteBuffer. Both to_string and equality go
 * through copy_to, so chunks compare by content, whatever their storage.
 */
#include "remote_call_client/result_chunk.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vireo::remote_call_client {

std::size_t ResultChunk::size() const noexcept {
  if (auto* bytes = std::get_if<std::string>(&storage_)) return bytes->size();
  return std::get<MessageRange>(storage_).size;
}

void ResultChunk::copy_to(char* out) const {
  if (auto* bytes = std::get_if<std::string>(&storage_)) {
    std::memcpy(out, bytes->data(), bytes->size());
    return;
  }
  const auto& range = std::get<MessageRange>(storage_);
  std::vector<grpc::Slice> slices;
  if (!range.message.Dump(&slices).ok()) return;  // an empty message has no slices
  // Example: slices of 4 and 6 bytes, offset 5, size 3. The first slice is skipped whole (skip
  // becomes 1), then 3 bytes are copied from byte 1 of the second.
  std::size_t skip = range.offset;
  std::size_t left = range.size;
  for (const auto& slice : slices) {
    if (left == 0) break;
    if (skip >= slice.size()) {
      skip -= slice.size();
      continue;
    }
    const std::size_t take = std::min(slice.size() - skip, left);
    std::memcpy(out, slice.begin() + skip, take);
    out += take;
    left -= take;
    skip = 0;
  }
}

std::string ResultChunk::to_string() const {
  std::string out(size(), '\0');
  copy_to(out.data());
  return out;
}

}  // namespace vireo::remote_call_client
