// Applying a volume file's metadata to a local file: its mode, then its modification time.
//
//   auto applied = apply_file_info_metadata(*fs, "out/a.txt", &info);   // null info: nothing to do
//
// - `mode` present: the permissions become `mode & 07777` (set-id and sticky bits included, the
//   file-type bits dropped), following a symbolic link at the path.
// - `updated_at` present: nanoseconds outside 0..999'999'999 fail with "invalid timestamp nanos:
//   <nanos>"; a time the system cannot represent fails with "timestamp underflows SystemTime"
//   (only -2^63 s with 0 ns: every other Timestamp fits a 64-bit time_t, so "timestamp overflows
//   SystemTime" cannot happen here); otherwise the path is opened read-only and only its
//   modification time is set (the access time stays). Because the mode goes first, a stored mode
//   that denies its owner reading makes the time step fail unless the process bypasses permissions.
// `uid`, `gid` and `nlink` are never applied. Every failure is a transport error; the operating
// system's are "<its text> (os error <errno>)".
//
// Thread safety: pure functions over the file-system seam.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/file_system.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/error.h"

namespace vireo::local_sync {

namespace v2 = ::vireo::volume::v2;

// The transport error of a failed file-system operation: "<text> (os error <errno>)", or the bare
// text of a failure without an errno ("failed to write whole buffer").
[[nodiscard]] volume_client::VolumeClientError os_error(const common::FileError& error);

// The instant a stored `Timestamp` stands for, or one of the three timestamp errors above.
[[nodiscard]] std::expected<common::FileTime, volume_client::VolumeClientError> file_time_from_timestamp(
    std::int64_t seconds, std::int32_t nanos);

// Applies `info`'s mode and then its modification time to `path`; nothing when `info` is null.
[[nodiscard]] std::expected<void, volume_client::VolumeClientError> apply_file_info_metadata(
    const common::FileSystem& fs, const std::string& path, const v2::FileInfo* info);

}  // namespace vireo::local_sync
