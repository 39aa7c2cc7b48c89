// Downloads onto the local disk: one volume file into a local file, or a whole volume (or one of
// its versions) into a local directory tree, through the file-system seam (common/file_system.h).
//
//   auto fs = common::posix_file_system();
//   auto one = download_to_file(client, *fs, "data", "models/w.bin", "out/w.bin", std::nullopt, config, cancel);
//   auto all = download_to_directory(client, *fs, "data", "out", selector, config, cancel);
//
// A file's pieces are written with positional writes at their offsets as they arrive, by the
// threads that fetch them, so a download holds no chunk in memory whatever the file size.
//
// A failed download never passes for a good file, and never destroys a previous good copy: the
// bytes go to a temporary sibling (".<name>.<unique>.vireo-download" in the same directory),
// which is renamed over the final name only once every piece has passed its length and hash
// checks, and removed on failure. Then the FileInfo's mode and modification time are applied to
// the final path (file_metadata.h); a failure there leaves the complete file in place. With no
// mode in the answer, a file that replaces an existing one keeps that one's permissions, and a new
// one gets 0666 less the umask. A symbolic link at the final name is replaced, not written
// through.
//
// A directory download lists every entry (ListFiles, recursive, paged), then handles 4 entries at
// once: kind 1 (regular file) is downloaded with `download_to_file`, kind 2 (directory) is created
// with its ancestors and given the listed entry's metadata, any other kind is skipped. Each
// volume path goes through `safe_relative_path`, and no entry is written through a symbolic link
// found inside the target below it (a listed directory that is a link, or a link among a file's
// parent directories, fails with "volume path escapes download directory: <volume path>"). The
// first failure ends the operation; entries already done stay. An empty listing creates nothing,
// not even the target directory.
//
// Errors of these operations' own are transport errors; the operating system's read
// "<its text> (os error <errno>)". Service, fetch, length and hash errors pass through unchanged.
//
// Thread safety: any number of downloads may run at once on one client and file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "common/file_system.h"
#include "volume_client/client.h"
#include "volume_client/download_config.h"
#include "volume_download/download_progress.h"

namespace vireo::local_sync {

namespace v2 = ::vireo::volume::v2;

template <class T>
using Result = std::expected<T, volume_client::VolumeClientError>;

// The number of directory entries handled at once; not configurable.
inline constexpr std::size_t kDirectoryFileConcurrency = 4;

// Downloads `volume_path` of `volume` (at `version`, or the tip) to `local_path`, creating its
// parent directories first.
[[nodiscard]] Result<void> download_to_file(const volume_client::VolumeClient& client, const common::FileSystem& fs,
                                            std::string_view volume, std::string_view volume_path,
                                            const std::string& local_path,
                                            const std::optional<v2::VersionSelector>& version,
                                            const volume_client::DownloadConfig& config,
                                            const common::CancellationToken& cancel,
                                            volume_download::DownloadProgress* progress = nullptr);

// Recreates every file and directory of `volume` (at `version`, or whatever is current when each
// request is sent) under `local_dir`.
[[nodiscard]] Result<void> download_to_directory(const volume_client::VolumeClient& client,
                                                 const common::FileSystem& fs, std::string_view volume,
                                                 const std::string& local_dir,
                                                 const std::optional<v2::VersionSelector>& version,
                                                 const volume_client::DownloadConfig& config,
                                                 const common::CancellationToken& cancel,
                                                 volume_download::DownloadProgress* progress = nullptr);

// Every entry of the volume, page after page, in answer order.
[[nodiscard]] Result<std::vector<v2::FileInfo>> list_all_files(const volume_client::VolumeClient& client,
                                                               std::string_view volume,
                                                               const std::optional<v2::VersionSelector>& version,
                                                               const common::CancellationToken& cancel);

}  // namespace vireo::local_sync
