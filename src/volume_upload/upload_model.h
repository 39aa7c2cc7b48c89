// The records of an upload once content is identified: stored objects (`UploadedRef`), files
// with their content references (`UploadedFile`), prepared file sets (`PreparedFiles`) and
// removals (`PathRemove`).
//
//   UploadedRef pack{"3f/3f...", "3f...", 1234, /*is_pack=*/true};
//   v2::UploadedObjectReference wire = to_uploaded_object_reference(pack);   // kind = pack
//
// All types are plain values: copyable, safe to hand between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vireo/volume/v2/volume.pb.h"
#include "volume_upload/upload_content.h"

namespace vireo::volume_upload {

namespace v2 = ::vireo::volume::v2;

// One stored object that content relies on: a chunk, or a data pack.
struct UploadedRef {
  std::string object_key;
  // BLAKE3 of the object's bytes, 64 lower-case hex characters.
  std::string hash;
  // The object's length in bytes.
  std::uint64_t size = 0;
  // True for a data pack, false for a chunk.
  bool is_pack = false;

  friend bool operator==(const UploadedRef&, const UploadedRef&) = default;
};

// The wire reference of `ref`: key, hash and size copied; `kind` pack or chunk by the flag.
[[nodiscard]] v2::UploadedObjectReference to_uploaded_object_reference(const UploadedRef& ref);

// A file whose content is stored (or identified) for the service.
struct UploadedFile {
  // The file's own metadata, or the one read from its local source; absent when neither exists.
  std::optional<v2::FileMetadata> metadata;
  // Relative volume path with '/' separators.
  std::string path;
  // The stored objects the content relies on: its chunks, or the pack that holds it.
  std::vector<UploadedRef> object_refs;
  // `empty`, `chunked` or `packed` (never `inline` for a regular file); no variant set means the
  // content is missing, which identity checks refuse.
  v2::ContentRef content;
};

// The result of preparing files: identified, not uploaded.
struct PreparedFiles {
  // In the caller's order.
  std::vector<UploadedFile> files;
  // Where each file's bytes come from (same order), for staging them later.
  std::vector<UploadFile> sources;
  // The ref the file set is meant for ("main" when the caller named none).
  std::string ref_name;
  // The file-tree commit id of (ref_name, files).
  std::string commit_id;
};

// One path to remove in a commit; `recursive` removes the whole subtree under it.
struct PathRemove {
  std::string path;
  bool recursive = false;

  friend bool operator==(const PathRemove&, const PathRemove&) = default;
};

}  // namespace vireo::volume_upload
