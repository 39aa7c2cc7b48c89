// Path deltas of a commit: the delta an uploaded file becomes, and the framed stream that carries
// deltas in an uploaded commit-intent object when there are too many to send inline.
//
//   std::string frames = encode_path_intent_frames(upserts, removes);
//   // frames = varint(len) CommitDeltasObject{path_deltas} varint(len) ... (1000 deltas per frame)
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "volume_upload/upload_model.h"

namespace vireo::volume_upload {

// The most deltas one frame holds.
inline constexpr std::size_t kIntentFrameDeltas = 1000;

// The upsert `file` becomes: its path; a node with its metadata (when present) and the `regular`
// variant holding its content reference; upsert mode 1.
[[nodiscard]] v2::PathFileDelta path_file_delta(const UploadedFile& file);

// The removal `remove` becomes: its path and recursive flag.
[[nodiscard]] v2::PathRemoveDelta path_remove_delta(const PathRemove& remove);

// The frames of a commit-intent object: the upserts in order, in groups of at most 1000, each a
// `PathDeltaList` with only upserts; then the removes in order, grouped the same way, each a list
// with only removes; a single empty list when both are empty. Each list is wrapped as
// `CommitDeltasObject.path_deltas` and written length-delimited (base-128 varint byte length,
// then the message).
[[nodiscard]] std::string encode_path_intent_frames(std::span<const UploadedFile> upserts,
                                                    std::span<const PathRemove> removes);

}  // namespace vireo::volume_upload
