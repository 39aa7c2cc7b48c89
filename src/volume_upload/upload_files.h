// Upload calls: files cut into batches of `batch_size`, each batch routed and stored
// (upload_router.h) under one shared throttle; `upload_files` then lands every uploaded file in
// one commit, `stage_files` returns them uncommitted.
//
//   auto statuses = upload_files(client, "data", files, std::nullopt, config, cancel);
//   auto staged = stage_files(client, "data", files, config, cancel);    // commit later
//
// The first failing batch ends the call; nothing is committed then. Logs (target
// "vireo_volume_client::upload"): info "upload start volume=<name> files=<n> batch_size=<b>
// file_concurrency=<f> chunk_concurrency=<c>", debug "upload batch start volume=<name> batch=<k>
// files=<n>", debug "upload commit elapsed_ms=<ms>", info "upload complete volume=<name> files=<n>
// batches=<k> result=<result> commit_id=<id>" (or "... files=0 commits=0").
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancellation.h"
#include "common/transfer_progress.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/client.h"
#include "volume_client/error.h"
#include "volume_client/upload_config.h"
#include "volume_upload/upload_content.h"
#include "volume_upload/upload_model.h"

namespace vireo::volume_upload {

// The uploaded files of every batch, in batch order, nothing committed. `progress`, when not null,
// receives the files and bytes done and their totals and the objects the service already held.
[[nodiscard]] std::expected<std::vector<UploadedFile>, volume_client::VolumeClientError> stage_files(
    const volume_client::VolumeClient& client, std::string_view volume, std::span<const UploadFile> files,
    const volume_client::UploadConfig& config, const common::CancellationToken& cancel,
    common::TransferProgress* progress = nullptr);

// The batches, then one commit of all uploaded files (no removes, a new commit id, `ref_name`,
// `max_commit_retries`): a one-element list, or an empty one (and no request) without files.
[[nodiscard]] std::expected<std::vector<v2::CommitStatus>, volume_client::VolumeClientError> upload_files(
    const volume_client::VolumeClient& client, std::string_view volume, std::span<const UploadFile> files,
    std::optional<std::string_view> ref_name, const volume_client::UploadConfig& config,
    const common::CancellationToken& cancel, common::TransferProgress* progress = nullptr);

}  // namespace vireo::volume_upload
