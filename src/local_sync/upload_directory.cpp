/*
 * Collects the directory's files first and returns that error unchanged on failure; otherwise it
 * hands the list, ref name, config, cancellation and progress to upload_files.
 */
#include "local_sync/upload_directory.h"

#include "local_sync/collect_local_files.h"
#include "volume_upload/upload_files.h"

namespace vireo::local_sync {

std::expected<std::vector<volume::v2::CommitStatus>, volume_client::VolumeClientError> upload_directory(
    const volume_client::VolumeClient& client, std::string_view volume, const std::string& directory,
    const volume_client::UploadConfig& config, std::optional<std::string_view> ref_name,
    const common::CancellationToken& cancel, common::TransferProgress* progress) {
  auto files = collect_local_files(directory, cancel);
  if (!files) return std::unexpected(std::move(files.error()));
  return volume_upload::upload_files(client, volume, *files, ref_name, config, cancel, progress);
}

}  // namespace vireo::local_sync
