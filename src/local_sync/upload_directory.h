// upload_directory: a local directory tree put into a volume in one call — walked
// (collect_local_files), uploaded in batches and landed as one commit (upload_files).
//
//   auto statuses = upload_directory(client, "site", "/srv/site", config, std::nullopt, cancel);
//
// A tree without regular files gives an empty list and makes no request. Thread safety: reentrant.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancellation.h"
#include "common/transfer_progress.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/client.h"
#include "volume_client/error.h"
#include "volume_client/upload_config.h"

namespace vireo::local_sync {

[[nodiscard]] std::expected<std::vector<volume::v2::CommitStatus>, volume_client::VolumeClientError> upload_directory(
    const volume_client::VolumeClient& client, std::string_view volume, const std::string& directory,
    const volume_client::UploadConfig& config, std::optional<std::string_view> ref_name,
    const common::CancellationToken& cancel, common::TransferProgress* progress = nullptr);

}  // namespace vireo::local_sync
