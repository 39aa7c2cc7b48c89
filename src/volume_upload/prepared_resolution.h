// Prepared files meet the service: staging them (refusing sources that changed since they were
// identified) and resolving them to the version that holds exactly those files — found by its
// commit id when it exists, committed otherwise.
//
//   auto version = resolve_prepared_files(client, "src", v2::VOLUME_KIND_SOURCE_CODE, prepared, {}, cancel);
//
// Resolution loop: look the prepared commit id up (GetCommitStatus); a committed version is the
// answer (nothing uploaded); no status creates the volume once (AlreadyExists is fine) and
// submits; Pending is waited on and, after `pending_replay_ms`, submitted again; RebaseRequired is
// submitted again; a submission stages the files once per call and sends a whole-tree intent
// whose id must be the prepared one. Between passes the loop pauses `poll_interval_ms` (at least
// 1). Transport errors and DeadlineExceeded or Unavailable answers end only the pass; the deadline
// `timeout_ms` ends the call with DeadlineExceeded "timed out resolving prepared files for volume
// <name>" (quoted).
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "common/cancellation.h"
#include "common/transfer_progress.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/client.h"
#include "volume_client/error.h"
#include "volume_client/upload_config.h"
#include "volume_upload/upload_model.h"

namespace vireo::volume_upload {

struct ResolveConfig {
  volume_client::UploadConfig upload;
  std::uint64_t timeout_ms = 600'000;
  std::uint64_t poll_interval_ms = 1'000;
  std::uint64_t pending_replay_ms = 5'000;

  friend bool operator==(const ResolveConfig&, const ResolveConfig&) = default;
};

// Uploads the prepared files' current contents (nothing committed); when their file-tree commit
// id on the prepared ref differs from the prepared one: FailedPrecondition "files changed after
// preparation".
[[nodiscard]] std::expected<std::vector<UploadedFile>, volume_client::VolumeClientError> stage_prepared_files(
    const volume_client::VolumeClient& client, std::string_view volume, const PreparedFiles& prepared,
    const volume_client::UploadConfig& config, const common::CancellationToken& cancel,
    common::TransferProgress* progress = nullptr);

// The version holding exactly the prepared files (see the header comment). The volume kind must be
// source code (else InvalidArgument "prepared file resolution requires a source-code volume").
// `progress` counts the staging, when the files have to be uploaded (stage_files).
[[nodiscard]] std::expected<v2::VersionInfo, volume_client::VolumeClientError> resolve_prepared_files(
    const volume_client::VolumeClient& client, std::string_view volume, v2::VolumeKind volume_kind,
    const PreparedFiles& prepared, const ResolveConfig& config, const common::CancellationToken& cancel,
    common::TransferProgress* progress = nullptr);

// The version of a committed `status` for `commit_id`: none when absent or not committed; the
// decoding error "committed file set has no version" or "committed version has an unexpected
// commit identity" when it cannot be the one.
[[nodiscard]] std::expected<std::optional<v2::VersionInfo>, volume_client::VolumeClientError> committed_version(
    const std::optional<v2::CommitStatus>& status, std::string_view commit_id);

}  // namespace vireo::volume_upload
