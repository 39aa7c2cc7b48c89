// ContentWriter: where a download puts a file's bytes. Pieces arrive at their own offsets, from
// several threads at once and in any order: the in-memory buffer of `download_bytes` and the local
// file of `download_to_file` (local_sync) are the two destinations.
//
//   class Buffer final : public ContentWriter {
//     Result<void> begin(std::uint64_t length) override { bytes_.resize(length); return {}; }
//     Result<void> write_at(std::uint64_t offset, std::string_view piece) override {
//       std::memcpy(bytes_.data() + offset, piece.data(), piece.size());
//       return {};
//     }
//   };
//
// Thread safety: `begin` is called once, before any write; `write_at` is then called from any
// number of threads at once for disjoint ranges, each inside [0, length).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "volume_client/error.h"

namespace vireo::volume_download {

template <class T>
using Result = std::expected<T, volume_client::VolumeClientError>;

class ContentWriter {
 public:
  virtual ~ContentWriter() = default;

  // The content is `length` bytes long: the end of its last piece. An error ends the download.
  [[nodiscard]] virtual Result<void> begin(std::uint64_t length) = 0;

  // Writes `bytes` at `offset`. A piece may be written again from its start when a fetch is retried,
  // and a piece whose checks then fail is not removed: the download fails instead. An error ends
  // the download with that error.
  [[nodiscard]] virtual Result<void> write_at(std::uint64_t offset, std::string_view bytes) = 0;
};

}  // namespace vireo::volume_download
