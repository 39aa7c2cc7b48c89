/*
 * Runs the GetFile lookup and two URL refreshes built on it. Each refresh repeats GetFile with a
 * request already pinned to one version id and picks a fresh signed URL out of the answer, so
 * pinned_file_request must run before either refresh.
 */
#include "volume_download/file_lookup.h"

namespace vireo::volume_download {

using volume_client::RetryByName;
using volume_client::VolumeClientError;

Result<v2::GetFileResponse> get_file(const volume_client::VolumeClient& client, v2::GetFileRequest request,
                                     const common::CancellationToken& cancel) {
  // RetryByName::yes lets rpc_with_volume repeat the call by volume name after a stale cached
  // volume id; the request was taken by value and is moved in.
  return client.rpc_with_volume<v2::GetFileResponse>("GetFile", std::move(request), RetryByName::yes, cancel);
}

Result<v2::GetFileRequest> pinned_file_request(v2::GetFileRequest request, const v2::VersionInfo* version) {
  // Without a version there is nothing to pin, so this error comes back for any content kind,
  // though its text names chunked content.
  if (version == nullptr) {
    return std::unexpected(VolumeClientError::transport("GetFile returned chunked content without a version"));
  }
  request.mutable_version()->set_version_id(version->version_id());
  return request;
}

Result<std::string> refresh_chunk_url(const volume_client::VolumeClient& client, const v2::GetFileRequest& pinned,
                                      std::uint64_t offset, const common::CancellationToken& cancel) {
  auto answer = get_file(client, pinned, cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->content_case() != v2::GetFileResponse::kChunked) {
    return std::unexpected(VolumeClientError::transport("URL refresh returned non-chunked content"));
  }
  // Chunks are matched by exact offset and the first match wins; an answer lacking that offset is
  // an error, not a guess.
  for (const auto& chunk : answer->chunked().chunks()) {
    if (chunk.offset() == offset) return chunk.signed_download_uri();
  }
  return std::unexpected(
      VolumeClientError::transport("URL refresh returned no matching chunk at offset " + std::to_string(offset)));
}

Result<std::string> refresh_packed_url(const volume_client::VolumeClient& client, const v2::GetFileRequest& pinned,
                                       const common::CancellationToken& cancel) {
  auto answer = get_file(client, pinned, cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->content_case() != v2::GetFileResponse::kPacked) {
    return std::unexpected(VolumeClientError::transport("URL refresh returned non-packed content"));
  }
  // A packed answer may lack its pack entry, and that is refused so no empty URL is returned.
  if (!answer->packed().has_pack()) {
    return std::unexpected(VolumeClientError::transport("URL refresh returned empty pack"));
  }
  return answer->packed().pack().signed_download_uri();
}

}  // namespace vireo::volume_download
