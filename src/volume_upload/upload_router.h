// upload_batch_files: one batch of files turned into stored objects and `UploadedFile` records.
//
//   SignedUrlSink sink(client, volume, config, throttle);
//   auto uploaded = upload_batch_files(files, config, sink, cancel);
//
// Routing: a non-empty file that an empty data pack would accept within `max_pack_bytes` goes to
// the pack pipeline (many files per pack, identical content stored once per pack); every other
// file goes to the file pipeline — nothing stored for an empty file, a pack of its own for a file
// of at most `max_pack_bytes` (one that missed a shared pack only by the header overhead), and
// chunk objects of `chunk_size` (clamped to [1, 64 MiB]) for larger ones, hashed whole while they
// stream. Both pipelines run at once; the first error of either ends the batch.
//
// Bounds (every count raised to at least 1): `file_concurrency` sources opened, whole-file reads
// and pack uploads at once; large files `large_file_concurrency` at a time, each with up to two
// windows of max(chunks_per_file / 2, 1) chunks in memory and at most chunks_per_file transfers
// (upload_routing.h). Memory follows the configuration, never the file sizes.
//
// Results: the file pipeline's files in input order, then the pack pipeline's files pack by pack
// (packs in the order they were sealed, members in the order they were added).
//
// Progress (when `progress` is not null): the batch's files and their sizes are added to the totals
// once their sources are open; a file counts as done once every object holding it is stored (or
// was already held); its bytes count with it, except a chunked file's, which count window by window.
//
// Thread safety: reentrant; the sink must allow concurrent calls.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "common/cancellation.h"
#include "common/transfer_progress.h"
#include "volume_client/error.h"
#include "volume_client/upload_config.h"
#include "volume_upload/object_sink.h"
#include "volume_upload/upload_content.h"
#include "volume_upload/upload_model.h"

namespace vireo::volume_upload {

// See the header comment. A configuration past the 64 MiB object limit is refused before any
// source is opened (InvalidArgument "upload <key> of <value> bytes exceeds the <max> byte maximum
// object size").
[[nodiscard]] std::expected<std::vector<UploadedFile>, volume_client::VolumeClientError> upload_batch_files(
    std::span<const UploadFile> files, const volume_client::UploadConfig& config, const ObjectSink& sink,
    const common::CancellationToken& cancel, common::TransferProgress* progress = nullptr);

}  // namespace vireo::volume_upload
