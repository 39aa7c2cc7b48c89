// The file-tree commit id: a deterministic identity of a whole file set on a ref, so that
// preparing, staging and committing the same files always name the same commit.
//
//   auto id = file_tree_commit_id("main", prepared_files);   // 64 lower-case hex characters
//   if (!id) return std::unexpected(id.error());             // InvalidArgument with the reason
//
// Only the sorted paths, content hashes, sizes and modes enter the id; modification times, owners,
// object references and pack placement do not. Thread safety: pure function.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "volume_client/error.h"
#include "volume_upload/upload_model.h"

namespace vireo::volume_upload {

// The BLAKE3 (hex) of: "vireo.source-code-file-tree.v2" and a zero byte; the ref name's length
// (u64 big-endian) and bytes; then for each file in ascending byte order of path: the path's
// length (u64 big-endian) and bytes, the 32 content-hash bytes, the size (u64 big-endian), and
// 0x01 plus the mode (u32 big-endian) when the metadata has a mode, else 0x00.
//
// Files are refused (Connect InvalidArgument, made locally) in sorted order, first failure wins:
//   "invalid file path <path>" (quoted) — empty, leading or trailing '/', or a component that is
//       empty, "." or "..";
//   "duplicate file path <path>";
//   "file path <path> contains another file" — some file's path is a proper ancestor of <path>;
//   "file content is missing", "inline content cannot identify a regular file",
//   "invalid BLAKE3 content hash <hash>" — the content reference cannot identify the file.
// An `empty` reference counts as the hash of zero bytes with size 0; `chunked` and `packed`
// references give their hash (64 hex characters, either case) and size.
[[nodiscard]] std::expected<std::string, volume_client::VolumeClientError> file_tree_commit_id(
    std::string_view ref_name, std::span<const UploadedFile> files);

}  // namespace vireo::volume_upload
