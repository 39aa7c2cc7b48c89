// collect_local_files: a local directory tree as the list of files an upload consumes — one
// `UploadFile` per regular file, with its volume path relative to the walked root.
//
//   auto files = collect_local_files("/data/site", cancel);
//   if (!files) return std::unexpected(files.error());   // transport error: the system's text
//   // (*files)[i].path == "css/main.css", content: the local file "/data/site/css/main.css"
//
// The walk is depth first (the directory found last is read next) and keeps the order in which
// the operating system lists each directory; nothing is sorted or filtered (hidden files count,
// empty directories add nothing). Only regular files are collected: symbolic links — to files or
// to directories — are neither uploaded nor followed, and sockets, pipes and devices are skipped.
// The root itself may be a symbolic link to a directory.
//
// A volume path is the entry's path with the root prefix stripped, its bytes read as UTF-8 with
// ill-formed sequences replaced by U+FFFD, and every backslash turned into '/'. Each file's status
// is read (following links) as it is found; the file is opened only when the upload reads it.
//
// There is no partial result: the first failure (a directory that cannot be listed, an entry
// whose type or status cannot be read) ends the walk with a transport error whose text is the
// operating system's description.
//
// Thread safety: reentrant. One walk makes one file-system call at a time on the calling thread
// (a worker of the executor in the engine's operations).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/cancellation.h"
#include "common/file_system.h"
#include "volume_client/error.h"
#include "volume_upload/upload_content.h"

namespace vireo::local_sync {

// The files under `root` (see the header comment); the contents read through `file_system` (null:
// the POSIX file system). A cancelled token ends the walk with `cancelled_error()`.
[[nodiscard]] std::expected<std::vector<volume_upload::UploadFile>, volume_client::VolumeClientError>
collect_local_files(const std::string& root, const common::CancellationToken& cancel,
                    std::shared_ptr<const common::FileSystem> file_system = nullptr);

// The volume path of `entry_path` found under `root`: the root prefix and the separators after it
// stripped (the whole path kept when it does not start with `root`), ill-formed UTF-8 replaced by
// U+FFFD, backslashes turned into '/'.
[[nodiscard]] std::string volume_path_for(const std::string& root, const std::string& entry_path);

}  // namespace vireo::local_sync
