// Downloading one volume file: look it up with `GetFile`, then take its bytes from the answer
// (inline), from one byte range of a data pack (packed) or from its chunk objects fetched in
// parallel (chunked), checking every fetched piece against its length and, when the service gives
// one, its BLAKE3 hash.
//
//   auto bytes = download_bytes(client, "data", "models/weights.bin", std::nullopt, DownloadConfig{}, cancel);
//
//   MyFileWriter writer(...);                               // a ContentWriter (content_writer.h)
//   auto info = download_file(client, "data", "a.txt", selector, config, writer, cancel);
//   if (info && *info) apply_metadata(**info);               // the answer's FileInfo, if any
//
// Pieces stream from the network straight to their offsets through the writer: nothing is copied
// on the way and a download holds no chunk in memory. Fetches go through
// `signed_request_with_retry` (volume_client/signed_transfer.h) without a throttle, with an attempt
// budget of max(`max_chunk_retries`, 1) and one URL refresh per fetch through the request pinned to
// the answer's version (file_lookup.h). Length and hash failures are final:
//   "download chunk at offset <o> returned <n> bytes, expected <size>"                   (transport)
//   "download chunk at offset <o> failed hash validation: expected <h>, got <actual>"    (DataLoss)
//   "packed range at offset <o> returned <n> bytes, expected <size>"                     (transport)
//   "packed range at offset <o> failed hash validation: expected <h>, got <actual>"      (DataLoss)
// The first failing chunk ends the download and cancels the chunks still in flight.
//
// Records go to the target "vireo_volume_client": "download start ..." and "download complete ..."
// at info, the content kind at debug.
//
// Thread safety: any number of downloads may run at once on one client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "volume_client/client.h"
#include "volume_client/download_config.h"
#include "volume_download/content_writer.h"
#include "volume_download/download_progress.h"
#include "volume_download/file_lookup.h"

namespace vireo::volume_download {

// Downloads `path` of `volume` (at `version`, or the current tip without one) into `writer`, and
// returns the answer's FileInfo (absent when the answer had none). Inline content is written once
// at offset 0, a packed member once at offset 0 (streamed), every chunk at its own offset. Content
// of none of the three kinds writes nothing (after `begin(0)`). `progress`, when given, learns the
// file's size and the verified bytes.
[[nodiscard]] Result<std::optional<v2::FileInfo>> download_file(
    const volume_client::VolumeClient& client, std::string_view volume, std::string_view path,
    const std::optional<v2::VersionSelector>& version, const volume_client::DownloadConfig& config,
    ContentWriter& writer, const common::CancellationToken& cancel, DownloadProgress* progress = nullptr);

// `download_bytes` into a caller's writer, for a caller that owns the memory (the Python binding
// writes straight into the bytes object it returns): the version id made a selector, the download,
// and the file counted done.
[[nodiscard]] Result<void> download_bytes_into(const volume_client::VolumeClient& client, std::string_view volume,
                                               std::string_view path, std::optional<std::uint64_t> version_id,
                                               const volume_client::DownloadConfig& config, ContentWriter& writer,
                                               const common::CancellationToken& cancel,
                                               DownloadProgress* progress = nullptr);

// The whole file in memory: one allocation of the content's length, every piece landing in place.
// A file without content gives empty bytes.
[[nodiscard]] Result<std::string> download_bytes(const volume_client::VolumeClient& client, std::string_view volume,
                                                 std::string_view path, std::optional<std::uint64_t> version_id,
                                                 const volume_client::DownloadConfig& config,
                                                 const common::CancellationToken& cancel,
                                                 DownloadProgress* progress = nullptr);

// Fetches the pack member `pack` (one ranged GET "bytes=<offset>-<offset+size-1>") into `writer`
// at offset 0 and checks it against its size and `expected_hash` (not checked when empty). An
// offset + size past the largest u64 fails with "packed range overflows u64" before any request;
// a member of size 0 needs no request.
[[nodiscard]] Result<void> download_packed(const volume_client::VolumeClient& client,
                                           const v2::GetFileRequest& pinned, const v2::SignedPackEntryRef& pack,
                                           std::string_view expected_hash,
                                           const volume_client::DownloadConfig& config, ContentWriter& writer,
                                           const common::CancellationToken& cancel);

// Fetches every chunk into `writer` at its offset, at most max(`chunk_concurrency`, 1) at once.
[[nodiscard]] Result<void> stream_chunks_to_writer(const volume_client::VolumeClient& client,
                                                   const v2::GetFileRequest& pinned,
                                                   const v2::ChunkedFileContent& chunked,
                                                   const volume_client::DownloadConfig& config,
                                                   ContentWriter& writer, const common::CancellationToken& cancel,
                                                   DownloadProgress* progress = nullptr);

// The DataLoss error of a chunk whose bytes hash to `actual_hex`, or nothing when the chunk's hash
// is empty or equal.
[[nodiscard]] Result<void> validate_chunk_hash(const v2::SignedChunkRef& chunk, std::string_view actual_hex);
// The same for a pack member at `offset` with `expected_hash`.
[[nodiscard]] Result<void> validate_packed_hash(std::uint64_t offset, std::string_view expected_hash,
                                                std::string_view actual_hex);

// The end of the content an answer describes: the inline length, the pack member's size, or the
// largest chunk end (0 for none). A chunk end past the largest u64 fails with "chunk end overflows
// usize".
[[nodiscard]] Result<std::uint64_t> content_length(const v2::GetFileResponse& answer);

}  // namespace vireo::volume_download
