// The size limit of stored objects and the checks that enforce it.
//
//   if (auto ok = check_upload_object_limits(config); !ok) return std::unexpected(ok.error());
//   if (auto ok = check_object_size(pack.data()->size()); !ok) return std::unexpected(ok.error());
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>

#include "volume_client/error.h"
#include "volume_client/upload_config.h"

namespace vireo::volume_upload {

// No chunk, pack or other content object may be larger: 64 MiB.
inline constexpr std::uint64_t kMaxObjectSize = 67'108'864;

// Refuses an object above `kMaxObjectSize` with the transport error
// "content object of <size> bytes exceeds the <max> byte maximum object size".
[[nodiscard]] std::expected<void, volume_client::VolumeClientError> check_object_size(std::uint64_t size);

// Refuses a configuration whose `chunk_size`, else whose `max_pack_bytes`, exceeds
// `kMaxObjectSize`, with the InvalidArgument error
// "upload <key> of <value> bytes exceeds the <max> byte maximum object size". Made locally,
// before any source is opened.
[[nodiscard]] std::expected<void, volume_client::VolumeClientError> check_upload_object_limits(
    const volume_client::UploadConfig& config);

}  // namespace vireo::volume_upload
