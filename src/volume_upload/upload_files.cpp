/*
 * Uploads files in fixed-size batches through one signed-URL sink and one throttle, then either
 * hands back the staged files or commits them. stage_files stops after the transfers and commits
 * nothing. upload_files puts every staged file into a single commit_path_deltas call, so one
 * upload yields at most one commit status. Batches run one after another; the first failed batch
 * ends the call, and files staged by earlier batches are not returned.
 */
#include "volume_upload/upload_files.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/logging.h"
#include "volume_client/commit_result.h"
#include "volume_client/log_targets.h"
#include "volume_client/throttle.h"
#include "volume_upload/commit.h"
#include "volume_upload/object_sink.h"
#include "volume_upload/upload_router.h"

namespace vireo::volume_upload {

using volume_client::UploadConfig;
using volume_client::VolumeClient;
using volume_client::VolumeClientError;

namespace {

constexpr std::string_view kTarget = volume_client::kUploadLogTarget;

// Collects every staged file, batch by batch, and the number of batches; that count is used only
// in log lines.
struct Batches {
  std::vector<UploadedFile> uploaded;
  std::uint64_t count = 0;
};

std::expected<Batches, VolumeClientError> upload_batches(const VolumeClient& client, std::string_view volume,
                                                         std::span<const UploadFile> files, const UploadConfig& config,
                                                         const common::CancellationToken& cancel,
                                                         common::TransferProgress* progress) {
  // A zero batch size is treated as 1 so the loop below always advances. The concurrency figures
  // in the log line are shown with the same floor of 1.
  const std::uint64_t batch_size = std::max<std::uint64_t>(config.batch_size, 1);
  common::log(common::LogLevel::Info, kTarget, [&] {
    return "upload start volume=" + std::string(volume) + " files=" + std::to_string(files.size()) +
           " batch_size=" + std::to_string(batch_size) +
           " file_concurrency=" + std::to_string(std::max<std::uint64_t>(config.file_concurrency, 1)) +
           " chunk_concurrency=" + std::to_string(std::max<std::uint64_t>(config.chunk_concurrency, 1));
  });
  // One throttle for every transfer of the call: a rate-limit answer to any of them pauses all.
  auto throttle = std::make_shared<volume_client::Throttle>(client.clock(), cancel);
  // One sink serves the whole call, bound to this volume's reference, so all batches share its
  // configuration, throttle and progress counter.
  SignedUrlSink sink(client, client.volume_ref(volume), config, throttle, progress);
  Batches batches;
  // With 25 files and a batch size of 10, batches start at offsets 0, 10 and 20 and hold 10, 10
  // and 5 files.
  for (std::size_t first = 0; first < files.size(); first += batch_size) {
    const auto batch = files.subspan(first, std::min<std::size_t>(batch_size, files.size() - first));
    ++batches.count;
    common::log(common::LogLevel::Debug, kTarget, [&] {
      return "upload batch start volume=" + std::string(volume) + " batch=" + std::to_string(batches.count) +
             " files=" + std::to_string(batch.size());
    });
    auto uploaded = upload_batch_files(batch, config, sink, cancel, progress);
    if (!uploaded) return std::unexpected(std::move(uploaded.error()));
    // Each batch's results are moved onto the end of the running list rather than copied.
    std::ranges::move(*uploaded, std::back_inserter(batches.uploaded));
  }
  return batches;
}

}  // namespace

std::expected<std::vector<UploadedFile>, VolumeClientError> stage_files(const VolumeClient& client,
                                                                        std::string_view volume,
                                                                        std::span<const UploadFile> files,
                                                                        const UploadConfig& config,
                                                                        const common::CancellationToken& cancel,
                                                                        common::TransferProgress* progress) {
  auto batches = upload_batches(client, volume, files, config, cancel, progress);
  if (!batches) return std::unexpected(std::move(batches.error()));
  return std::move(batches->uploaded);
}

std::expected<std::vector<v2::CommitStatus>, VolumeClientError> upload_files(
    const VolumeClient& client, std::string_view volume, std::span<const UploadFile> files,
    std::optional<std::string_view> ref_name, const UploadConfig& config, const common::CancellationToken& cancel,
    common::TransferProgress* progress) {
  auto batches = upload_batches(client, volume, files, config, cancel, progress);
  if (!batches) return std::unexpected(std::move(batches.error()));
  // No files, or batches that staged nothing, lead to no commit: the result is an empty list, not
  // an error.
  if (batches->uploaded.empty()) {
    common::log(common::LogLevel::Info, kTarget,
                [&] { return "upload complete volume=" + std::string(volume) + " files=0 commits=0"; });
    return std::vector<v2::CommitStatus>{};
  }
  // The timing covers only the commit, not the transfers before it.
  const auto started = client.clock()->monotonic_now();
  // All staged files from every batch go into one commit on ref_name, with the configuration's
  // commit retry limit passed along.
  auto status = commit_path_deltas(client, volume, batches->uploaded, {}, std::nullopt, ref_name,
                                   config.max_commit_retries, cancel);
  if (!status) return std::unexpected(std::move(status.error()));
  common::log(common::LogLevel::Debug, kTarget, [&] {
    return "upload commit elapsed_ms=" +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(client.clock()->monotonic_now() - started).count());
  });
  common::log(common::LogLevel::Info, kTarget, [&] {
    return "upload complete volume=" + std::string(volume) + " files=" + std::to_string(batches->uploaded.size()) +
           " batches=" + std::to_string(batches->count) +
           " result=" + std::string(volume_client::commit_result_snake_name(status->result())) +
           " commit_id=" + status->commit_id();
  });
  // A one-element list, so a successful upload with files always yields exactly one commit status.
  return std::vector<v2::CommitStatus>{std::move(*status)};
}

}  // namespace vireo::volume_upload
