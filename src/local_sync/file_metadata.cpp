#include "local_sync/file_metadata.h"

#include <limits>

namespace vireo::local_sync {

using volume_client::VolumeClientError;

VolumeClientError os_error(const common::FileError& error) {
  if (error.code == 0) return VolumeClientError::transport(error.message);
  return VolumeClientError::transport(error.message + " (os error " + std::to_string(error.code) + ")");
}

std::expected<common::FileTime, VolumeClientError> file_time_from_timestamp(std::int64_t seconds,
                                                                           std::int32_t nanos) {
  if (static_cast<std::uint32_t>(nanos) > 999'999'999u) {
    return std::unexpected(VolumeClientError::transport("invalid timestamp nanos: " + std::to_string(nanos)));
  }
  const auto n = static_cast<std::uint32_t>(nanos);
  if (seconds >= 0) {
    // The epoch plus a non-negative i64 of seconds and less than a second always fits.
    return common::FileTime{seconds, n};
  }
  // The epoch less d, where d = (-s - 1) s + (1e9 - nanos) ns, or -s s when nanos is 0: that is
  // s + nanos / 1e9, representable unless d itself is 2^63 whole seconds.
  if (n == 0 && seconds == std::numeric_limits<std::int64_t>::min()) {
    return std::unexpected(VolumeClientError::transport("timestamp underflows SystemTime"));
  }
  return common::FileTime{seconds, n};
}

std::expected<void, VolumeClientError> apply_file_info_metadata(const common::FileSystem& fs, const std::string& path,
                                                                const v2::FileInfo* info) {
  if (info == nullptr) return {};
  if (info->has_mode()) {
    if (auto set = fs.set_permissions(path, info->mode() & 07777u); !set) return std::unexpected(os_error(set.error()));
  }
  if (info->has_updated_at()) {
    auto time = file_time_from_timestamp(info->updated_at().seconds(), info->updated_at().nanos());
    if (!time) return std::unexpected(std::move(time.error()));
    auto file = fs.open_for_read(path);
    if (!file) return std::unexpected(os_error(file.error()));
    if (auto set = (*file)->set_modification_time(*time); !set) return std::unexpected(os_error(set.error()));
  }
  return {};
}

}  // namespace vireo::local_sync
