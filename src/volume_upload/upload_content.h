// What an upload is made of before any byte leaves the machine: the files (`UploadFile`), where
// each one's bytes come from (`UploadContent`) and one upload call (`UploadRequest`).
//
//   UploadFile in_memory{UploadContent::from_bytes(SharedBytes::copy_of("hi")), std::nullopt, "a.txt"};
//   UploadFile on_disk{UploadContent::from_local_path("/data/b.bin"), std::nullopt, "b.bin"};
//   auto source = on_disk.content.local_path(cancel);     // opened now: descriptor held, size read
//   auto metadata = on_disk.content.file_metadata();      // mode & 07777 and mtime of the file
//
// In-memory content is shared, never copied; local content names a path that is opened (and
// measured) only when a source is made from it; remote content is a signed URL with a size the
// caller vouches for. All file-system calls go through the `FileSystem` seam the content was made
// with (the POSIX one unless a test injects another).
//
// Thread safety: immutable values; copies share their buffer, path or remote source.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/cancellation.h"
#include "common/file_system.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/error.h"
#include "volume_upload/shared_bytes.h"
#include "volume_upload/upload_source.h"

namespace vireo::volume_upload {

namespace v2 = ::vireo::volume::v2;

// A local file path and the file system it lives on.
struct LocalPath {
  std::string path;
  std::shared_ptr<const common::FileSystem> file_system;
};

class UploadContent {
 public:
  using Variant =
      std::variant<SharedBytes, std::shared_ptr<const LocalPath>, std::shared_ptr<const RemoteUrlSource>>;

  [[nodiscard]] static UploadContent from_bytes(SharedBytes bytes) { return UploadContent(std::move(bytes)); }
  // A local file, read through `file_system` (null: the POSIX file system).
  [[nodiscard]] static UploadContent from_local_path(std::string path,
                                                     std::shared_ptr<const common::FileSystem> file_system = nullptr);
  // REQUIRES: not null.
  [[nodiscard]] static UploadContent from_remote(std::shared_ptr<const RemoteUrlSource> remote) {
    return UploadContent(std::move(remote));
  }

  [[nodiscard]] const Variant& variant() const noexcept { return content_; }
  [[nodiscard]] const SharedBytes* bytes() const noexcept { return std::get_if<SharedBytes>(&content_); }
  [[nodiscard]] const LocalPath* local() const noexcept;
  [[nodiscard]] const RemoteUrlSource* remote() const noexcept;

  // For local content only: the file's status (following links) as metadata — the modification
  // time when it is not before the Unix epoch, the mode bits & 07777; no uid or gid. A failed
  // status, and the other kinds of content, give none.
  [[nodiscard]] std::optional<v2::FileMetadata> file_metadata() const;

  // The source that reads this content: in-memory content shares its buffer, remote content its
  // source; local content is opened now and measured through the held descriptor. An I/O failure
  // is a transport error whose text is the system's description ("No such file or directory").
  [[nodiscard]] std::expected<UploadSource, volume_client::VolumeClientError> local_path(
      const common::CancellationToken& cancel) const;
  // The same without a token, for argument processing on the caller's thread.
  [[nodiscard]] std::expected<UploadSource, volume_client::VolumeClientError> local_path_blocking() const;
  // Opens the content again, so a local file's size is read anew (used to notice files that
  // changed after they were prepared).
  [[nodiscard]] std::expected<UploadSource, volume_client::VolumeClientError> refresh_local_path(
      const common::CancellationToken& cancel) const {
    return local_path(cancel);
  }

 private:
  explicit UploadContent(Variant content) : content_(std::move(content)) {}

  Variant content_;
};

// One file to upload: its content, its own metadata (absent: taken from a local source where
// possible) and its relative volume path with '/' separators.
struct UploadFile {
  UploadContent content;
  std::optional<v2::FileMetadata> metadata;
  std::string path;
};

// One upload call.
struct UploadRequest {
  std::string volume;
  std::vector<UploadFile> files;
  std::optional<std::string> ref_name;
};

// The transport error for a failed file-system call: the system's description of the failure.
[[nodiscard]] volume_client::VolumeClientError file_error_to_volume_error(const common::FileError& error);

}  // namespace vireo::volume_upload
