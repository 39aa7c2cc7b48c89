// prepare_files: identifies a file set without any RPC and without uploading — each file's
// BLAKE3 hash and size, its metadata, and the file-tree commit id of the whole set on a ref.
//
//   auto prepared = prepare_files(files, std::nullopt, cancel);   // ref "main"
//   if (!prepared) return std::unexpected(prepared.error());
//   std::string id = prepared->commit_id;                         // file_tree_commit_id("main", ...)
//
// Content is hashed as it streams, in pieces of at most 4 MiB (`kHashPieceBytes`), and no file is
// ever held in memory whole. A local file of at least two pieces is hashed on every core: its
// aligned pieces are read and hashed as BLAKE3 subtrees side by side, a few per thread at a time,
// and merged in order; a smaller one is read piece by piece into two buffers in turn (the next
// piece read on a pool worker while the current one is hashed). In-memory content is hashed in
// place. Any read or identity error ends the whole call.
//
// Thread safety: reentrant; the sources it opens are its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "common/cancellation.h"
#include "volume_client/error.h"
#include "volume_upload/commit_intent_parts.h"
#include "volume_upload/content_hash.h"
#include "volume_upload/upload_content.h"
#include "volume_upload/upload_model.h"
#include "volume_upload/upload_source.h"

namespace vireo::volume_upload {

// Hashing reads content in pieces of at most this many bytes.
inline constexpr std::uint64_t kHashPieceBytes = 4'194'304;

// The BLAKE3 digest of all of `source`'s bytes, read front to back in pieces of at most
// `kHashPieceBytes`.
[[nodiscard]] std::expected<ContentHash, volume_client::VolumeClientError> hash_source(
    const UploadSource& source, const common::CancellationToken& cancel);

// For each file in order: open its content (`UploadContent::local_path`); an empty file gets the
// `empty` content reference, any other a `chunked` reference with the hex digest, the size and no
// chunks; the metadata is the file's own, else `file_metadata()` of its content; no object
// references. Then the ref name is `ref_name` or "main" and the commit id is
// `file_tree_commit_id(ref name, files)`.
[[nodiscard]] std::expected<PreparedFiles, volume_client::VolumeClientError> prepare_files(
    std::span<const UploadFile> files, std::optional<std::string_view> ref_name,
    const common::CancellationToken& cancel);

}  // namespace vireo::volume_upload
