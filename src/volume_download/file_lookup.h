// Where a file's bytes are: the `GetFile` lookup, the request pinned to the version the first
// answer came from, and the URL refreshes that go through that pinned request.
//
//   auto answer = get_file(client, request, cancel);                 // retries by name
//   auto pinned = pinned_file_request(request, answer->has_version() ? &answer->version() : nullptr);
//   ...a chunk URL was rejected...
//   auto url = refresh_chunk_url(client, *pinned, chunk.offset(), cancel);
//
// A refresh always reads the same version as the download it serves, so a fresh URL never points
// into content committed meanwhile. Every failure of this file's own is a transport error.
//
// Thread safety: pure functions over a shared client; call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/cancellation.h"
#include "volume_client/client.h"
#include "volume_download/content_writer.h"

namespace vireo::volume_download {

namespace v2 = ::vireo::volume::v2;

// The GetFile RPC through `rpc_with_volume`, retrying by name after a stale cached volume id.
[[nodiscard]] Result<v2::GetFileResponse> get_file(const volume_client::VolumeClient& client,
                                                   v2::GetFileRequest request,
                                                   const common::CancellationToken& cancel);

// `request` with its version selector set to `version`'s id; without a version (null) the transport
// error "GetFile returned chunked content without a version" (packed answers alike).
[[nodiscard]] Result<v2::GetFileRequest> pinned_file_request(v2::GetFileRequest request,
                                                             const v2::VersionInfo* version);

// A fresh signed URL of the chunk at `offset`, from GetFile with the pinned request. Errors: the
// RPC's, "URL refresh returned non-chunked content", "URL refresh returned no matching chunk at
// offset <offset>".
[[nodiscard]] Result<std::string> refresh_chunk_url(const volume_client::VolumeClient& client,
                                                    const v2::GetFileRequest& pinned, std::uint64_t offset,
                                                    const common::CancellationToken& cancel);

// A fresh signed URL of the pack, likewise. Errors: the RPC's, "URL refresh returned non-packed
// content", "URL refresh returned empty pack".
[[nodiscard]] Result<std::string> refresh_packed_url(const volume_client::VolumeClient& client,
                                                     const v2::GetFileRequest& pinned,
                                                     const common::CancellationToken& cancel);

}  // namespace vireo::volume_download
