/*
 * Walks a directory tree with an explicit stack and lists one directory at a time through the
 * file-system seam. Each regular file becomes an UploadFile whose content refers to its local
 * path, with the volume path derived by volume_path_for. Cancellation is checked before each
 * listing. Any listing or status failure aborts the walk without a partial list.
 */
#include "local_sync/collect_local_files.h"

#include <algorithm>
#include <utility>

#include "common/utf8.h"

namespace vireo::local_sync {

using volume_client::VolumeClientError;
using volume_upload::UploadContent;
using volume_upload::UploadFile;

namespace {

std::string join(const std::string& directory, const std::string& name) {
  // Avoids a doubled separator when the root ends in '/': "/" and "a" give "/a".
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace

std::string volume_path_for(const std::string& root, const std::string& entry_path) {
  std::string_view relative = entry_path;
  // Root "/data/site" and entry "/data/site/css/main.css" give "css/main.css". Every leading '/'
  // left after the prefix is stripped, so a root with a trailing slash works the same.
  if (relative.starts_with(root)) {
    relative.remove_prefix(root.size());
    while (relative.starts_with('/')) relative.remove_prefix(1);
  }
  std::string path = common::utf8_lossy(relative);
  std::ranges::replace(path, '\\', '/');
  return path;
}

std::expected<std::vector<UploadFile>, VolumeClientError> collect_local_files(
    const std::string& root, const common::CancellationToken& cancel,
    std::shared_ptr<const common::FileSystem> file_system) {
  // A null file system defaults to POSIX, and that same pointer is handed to every UploadContent.
  if (!file_system) file_system = common::posix_file_system();
  std::vector<std::string> stack{root};
  std::vector<UploadFile> files;
  while (!stack.empty()) {
    if (cancel.is_cancelled()) return std::unexpected(volume_client::cancelled_error());
    const std::string directory = std::move(stack.back());
    stack.pop_back();
    // Each entry's own type (links not followed) comes with the listing; where the listing does
    // not tell, the file system looks with lstat, and that failure fails the listing.
    auto entries = file_system->list_directory(directory);
    if (!entries) return std::unexpected(volume_upload::file_error_to_volume_error(entries.error()));
    for (const common::DirectoryEntry& entry : *entries) {
      std::string full = join(directory, entry.name);
      switch (entry.type) {
        case common::FileType::directory:
          stack.push_back(std::move(full));
          break;
        case common::FileType::regular: {
          // Status follows links; its failure ends the walk with that file's error.
          if (auto status = file_system->status(full); !status) {
            return std::unexpected(volume_upload::file_error_to_volume_error(status.error()));
          }
          std::string volume_path = volume_path_for(root, full);
          files.push_back(UploadFile{UploadContent::from_local_path(std::move(full), file_system), std::nullopt,
                                     std::move(volume_path)});
          break;
        }
        case common::FileType::symlink:
        case common::FileType::other:
          break;
      }
    }
  }
  return files;
}

}  // namespace vireo::local_sync
