// Catalogue operations of VolumeClient: volumes, versions, refs, file listings, commit status.
#include "volume_client/client.h"
#include "volume_client/version_choice.h"

namespace vireo::volume_client {

// Creates a volume by name. When the response carries the volume, its id is cached so later calls
// for this name send it too.
Result<v2::CreateVolumeResponse> VolumeClient::create_volume(std::string_view name, v2::VolumeKind volume_kind,
                                                             const common::CancellationToken& cancel) const {
  v2::CreateVolumeRequest request;
  request.set_name(std::string(name));
  request.set_volume_kind(volume_kind);
  // Uses plain rpc because the request has no VolumeRef whose cached id could go stale.
  auto response = rpc<v2::CreateVolumeResponse>("CreateVolume", request, cancel);
  if (response && response->has_volume()) cache_volume_id(name, response->volume().volume_id());
  return response;
}

// Builds a VolumeRef from the name plus any cached id, optionally pinned to a version or ref.
Result<v2::GetVolumeResponse> VolumeClient::get_volume(std::string_view name,
                                                       std::optional<std::uint64_t> version_id,
                                                       const std::optional<std::string>& ref_name,
                                                       const common::CancellationToken& cancel) const {
  v2::GetVolumeRequest request;
  *request.mutable_volume() = volume_ref(name);
  // When version_choice returns nothing, the version field stays unset.
  if (auto selector = version_choice(version_id, ref_name)) *request.mutable_version() = std::move(*selector);
  // With RetryByName::yes, a not_found answer to a request that carried a cached id evicts that id
  // and repeats the call with the name alone.
  auto response = rpc_with_volume<v2::GetVolumeResponse>("GetVolume", std::move(request), RetryByName::yes, cancel);
  // Caches the id from the response, so a call that had to retry by name fills the cache again.
  if (response && response->has_volume()) cache_volume_id(name, response->volume().volume_id());
  return response;
}

Result<v2::ListVolumesResponse> VolumeClient::list_volumes(std::optional<std::int32_t> limit,
                                                           const std::optional<std::string>& cursor,
                                                           const std::optional<std::string>& name_prefix,
                                                           std::optional<std::int32_t> volume_kind,
                                                           const common::CancellationToken& cancel) const {
  v2::ListVolumesRequest request;
  // An absent limit is sent as 0.
  request.set_limit(limit.value_or(0));
  // Optional filters are set only when present, so absent ones stay unset in the request.
  if (cursor) request.set_cursor(*cursor);
  if (name_prefix) request.set_name_prefix(*name_prefix);
  if (volume_kind) request.set_volume_kind(*volume_kind);
  return rpc<v2::ListVolumesResponse>("ListVolumes", request, cancel);
}

Result<v2::DeleteVolumeResponse> VolumeClient::delete_volume(std::string_view name,
                                                             const common::CancellationToken& cancel) const {
  v2::DeleteVolumeRequest request;
  *request.mutable_volume() = volume_ref(name);
  // RetryByName::no: a not_found with a cached id evicts the id and returns the error, rather than
  // deleting again by name, where the name may now resolve to another volume.
  auto response =
      rpc_with_volume<v2::DeleteVolumeResponse>("DeleteVolume", std::move(request), RetryByName::no, cancel);
  // Evicts on every outcome, success or failure, so the next call for this name goes by name until
  // an id is cached again.
  evict_volume_id(name);
  return response;
}

Result<v2::ListVolumeVersionsResponse> VolumeClient::list_volume_versions(
    std::string_view name, std::optional<std::int32_t> limit, const std::optional<std::string>& cursor,
    const std::optional<std::string>& ref_name, const common::CancellationToken& cancel) const {
  v2::ListVolumeVersionsRequest request;
  *request.mutable_volume() = volume_ref(name);
  // As in list_volumes, an absent limit becomes 0; ref and cursor are set only when given.
  request.set_limit(limit.value_or(0));
  if (cursor) request.set_cursor(*cursor);
  if (ref_name) request.set_ref(*ref_name);
  return rpc_with_volume<v2::ListVolumeVersionsResponse>("ListVolumeVersions", std::move(request),
                                                         RetryByName::yes, cancel);
}

// Takes a ready request whose volume field the caller filled. It goes through rpc_with_volume, so
// a stale cached id is retried by name.
Result<v2::ListFilesResponse> VolumeClient::list_files(v2::ListFilesRequest request,
                                                       const common::CancellationToken& cancel) const {
  return rpc_with_volume<v2::ListFilesResponse>("ListFiles", std::move(request), RetryByName::yes, cancel);
}

// Builds a non-recursive listing. Here an absent path or cursor is sent as an empty string and an
// absent limit as 0, while list_volumes leaves an absent cursor unset.
Result<v2::ListFilesResponse> VolumeClient::list_files(std::string_view volume, const std::optional<std::string>& path,
                                                       std::optional<std::uint64_t> version_id,
                                                       const std::optional<std::string>& ref_name,
                                                       std::optional<std::int32_t> limit,
                                                       const std::optional<std::string>& cursor,
                                                       const common::CancellationToken& cancel) const {
  v2::ListFilesRequest request;
  *request.mutable_volume() = volume_ref(volume);
  request.set_path(path.value_or(""));
  request.set_recursive(false);
  request.set_limit(limit.value_or(0));
  request.set_cursor(cursor.value_or(""));
  if (auto selector = version_choice(version_id, ref_name)) *request.mutable_version() = std::move(*selector);
  return list_files(std::move(request), cancel);
}

Result<v2::CreateRefResponse> VolumeClient::create_ref(std::string_view volume, std::string_view ref_name,
                                                       std::uint64_t from_version_id,
                                                       const common::CancellationToken& cancel) const {
  v2::CreateRefRequest request;
  *request.mutable_volume() = volume_ref(volume);
  request.set_name(std::string(ref_name));
  request.set_from_version_id(from_version_id);
  // Not retried by name, so a stale id cannot make the ref land on a different volume.
  return rpc_with_volume<v2::CreateRefResponse>("CreateRef", std::move(request), RetryByName::no, cancel);
}

Result<v2::ListRefsResponse> VolumeClient::list_refs(std::string_view volume,
                                                     const common::CancellationToken& cancel) const {
  v2::ListRefsRequest request;
  *request.mutable_volume() = volume_ref(volume);
  // Listing refs is read-only, so a stale id is retried by name.
  return rpc_with_volume<v2::ListRefsResponse>("ListRefs", std::move(request), RetryByName::yes, cancel);
}

Result<v2::DeleteRefResponse> VolumeClient::delete_ref(std::string_view volume, std::string_view ref_name,
                                                       const common::CancellationToken& cancel) const {
  v2::DeleteRefRequest request;
  *request.mutable_volume() = volume_ref(volume);
  request.set_name(std::string(ref_name));
  // Like create_ref, a stale cached id evicts the entry and returns not_found without a retry by
  // name.
  return rpc_with_volume<v2::DeleteRefResponse>("DeleteRef", std::move(request), RetryByName::no, cancel);
}

Result<v2::GetCommitStatusResponse> VolumeClient::get_commit_status(std::string_view volume,
                                                                    std::string_view commit_id,
                                                                    const common::CancellationToken& cancel) const {
  v2::GetCommitStatusRequest request;
  *request.mutable_volume() = volume_ref(volume);
  request.set_commit_id(std::string(commit_id));
  auto response = rpc_with_volume<v2::GetCommitStatusResponse>("GetCommitStatus", std::move(request),
                                                               RetryByName::yes, cancel);
  // The status names its volume's id, which is cached under the name the caller passed, not a name
  // from the response.
  if (response && response->has_status()) cache_volume_id(volume, response->status().volume().volume_id());
  return response;
}

}  // namespace vireo::volume_client
