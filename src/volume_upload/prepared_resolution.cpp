/*
 * Drives a prepared file set to a committed version on a source-code volume. Each pass reads the
 * commit status. When there is no status, it creates the volume once and submits the intent. It
 * resubmits after a rebase request, or after a commit has stayed pending for pending_replay_ms.
 * Staging runs at most once per call and is cached for later submissions. Every submission checks
 * the recomputed commit identity against the prepared one, so files that changed since preparation
 * fail with failed_precondition instead of committing different content. Transient failures only
 * end a pass; the loop sleeps and tries again until the deadline or cancellation.
 */
#include "volume_upload/prepared_resolution.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "common/quoted_text.h"
#include "volume_client/commit_result.h"
#include "volume_upload/commit.h"
#include "volume_upload/commit_intent_parts.h"
#include "volume_upload/file_tree_commit_id.h"
#include "volume_upload/upload_files.h"

namespace vireo::volume_upload {

using volume_client::ConnectCode;
using volume_client::VolumeClient;
using volume_client::VolumeClientError;

namespace {

template <class T>
using Result = std::expected<T, VolumeClientError>;

VolumeClientError failed_precondition(std::string message) {
  return VolumeClientError::connect(ConnectCode::failed_precondition, std::move(message));
}

// Failures that end only one pass of the resolution loop.
bool ends_only_the_pass(const VolumeClientError& error) {
  // Only these three kinds let the loop sleep and retry; any other error ends
  // resolve_prepared_files.
  return error.is_transport() || error.is_connect(ConnectCode::deadline_exceeded) ||
         error.is_connect(ConnectCode::unavailable);
}

// A status must be about the prepared commit.
Result<void> check_identity(const v2::CommitStatus& status, std::string_view commit_id) {
  if (status.commit_id() != commit_id) {
    return std::unexpected(VolumeClientError::decoding("commit status has an unexpected commit identity"));
  }
  return {};
}

}  // namespace

Result<std::optional<v2::VersionInfo>> committed_version(const std::optional<v2::CommitStatus>& status,
                                                         std::string_view commit_id) {
  // A missing or not-yet-committed status yields an empty optional rather than an error; errors
  // arise only when a committed status is malformed.
  if (!status || volume_client::read_commit_result(status->result()) != v2::COMMIT_RESULT_COMMITTED) {
    return std::optional<v2::VersionInfo>();
  }
  if (!status->has_version()) return std::unexpected(VolumeClientError::decoding("committed file set has no version"));
  if (status->version().commit_id() != commit_id) {
    return std::unexpected(VolumeClientError::decoding("committed version has an unexpected commit identity"));
  }
  return std::optional<v2::VersionInfo>(status->version());
}

Result<std::vector<UploadedFile>> stage_prepared_files(const VolumeClient& client, std::string_view volume,
                                                       const PreparedFiles& prepared,
                                                       const volume_client::UploadConfig& config,
                                                       const common::CancellationToken& cancel,
                                                       common::TransferProgress* progress) {
  // Staging opens every source afresh, so a local file is measured and read as it is now.
  auto uploaded = stage_files(client, volume, prepared.sources, config, cancel, progress);
  if (!uploaded) return uploaded;
  // The id is recomputed from what staging actually read, so an edit to a local file after
  // prepare_files makes it differ.
  auto id = file_tree_commit_id(prepared.ref_name, *uploaded);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id != prepared.commit_id) return std::unexpected(failed_precondition("files changed after preparation"));
  return uploaded;
}

Result<v2::VersionInfo> resolve_prepared_files(const VolumeClient& client, std::string_view volume,
                                               v2::VolumeKind volume_kind, const PreparedFiles& prepared,
                                               const ResolveConfig& config, const common::CancellationToken& cancel,
                                               common::TransferProgress* progress) {
  if (volume_kind != v2::VOLUME_KIND_SOURCE_CODE) {
    return std::unexpected(VolumeClientError::connect(ConnectCode::invalid_argument,
                                                      "prepared file resolution requires a source-code volume"));
  }
  const common::Clock& clock = *client.clock();
  const std::uint64_t now0 = clock.unix_ms_now();
  // A saturating add: if now0 + timeout_ms would overflow, the deadline is the maximum value,
  // which the loop never reaches.
  const std::uint64_t deadline = config.timeout_ms > std::numeric_limits<std::uint64_t>::max() - now0
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : now0 + config.timeout_ms;
  const v2::VolumeRef volume_ref = client.volume_ref(volume);
  const std::string& commit_id = prepared.commit_id;
  bool volume_ensured = false;  // created by this call, or a status was seen for the commit
  // When a pending status was first seen; reset before every fresh submission so the replay wait
  // restarts.
  std::optional<std::uint64_t> pending_since;
  std::optional<std::vector<UploadedFile>> staged;

  // One submission; a version when it landed, nothing when the loop goes on.
  auto submit = [&]() -> Result<std::optional<v2::VersionInfo>> {
    if (!staged) {
      auto uploaded = stage_prepared_files(client, volume, prepared, config.upload, cancel, progress);
      if (!uploaded) return std::unexpected(std::move(uploaded.error()));
      staged = std::move(*uploaded);
    }
    // Removing "/" recursively alongside the upserts makes the commit replace the whole tree with
    // exactly the staged files.
    const PathRemove whole_tree[] = {{"/", true}};
    auto intent = build_path_intent(client, volume_ref, *staged, whole_tree, prepared.ref_name,
                                    v2::VOLUME_KIND_SOURCE_CODE, cancel);
    if (!intent) return std::unexpected(std::move(intent.error()));
    if (intent->commit_id() != commit_id) {
      return std::unexpected(failed_precondition("prepared files produced a different commit identity"));
    }
    auto status = commit_version(client, std::move(*intent), cancel);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return std::unexpected(VolumeClientError::decoding("CommitVersion returned no status"));
    if (auto ok = check_identity(**status, commit_id); !ok) return std::unexpected(std::move(ok.error()));
    auto version = committed_version(*status, commit_id);
    // Ends the submission with either an error or a landed version; otherwise the result below
    // decides whether the loop goes on.
    if (!version || *version) return version;
    switch (volume_client::read_commit_result((*status)->result())) {
      case v2::COMMIT_RESULT_PENDING:
        // A submission that comes back pending starts the replay timer at the moment of
        // submission.
        pending_since = clock.unix_ms_now();
        return std::optional<v2::VersionInfo>();
      // Returns nothing; the next pass sees the rebase-required status and submits again.
      case v2::COMMIT_RESULT_REBASE_REQUIRED:
        return std::optional<v2::VersionInfo>();
      default:
        return std::unexpected(failed_precondition("file set commit failed: " +
                                                   std::string(volume_client::commit_result_name((*status)->result()))));
    }
  };

  // One pass of the loop: a version, or nothing to go on.
  auto pass = [&]() -> Result<std::optional<v2::VersionInfo>> {
    std::optional<v2::CommitStatus> status;
    auto answer = client.get_commit_status(volume, commit_id, cancel);
    // not_found means no status exists yet, which leads to volume creation and submission; any
    // other error goes back to the loop.
    if (!answer) {
      if (!answer.error().is_connect(ConnectCode::not_found)) return std::unexpected(std::move(answer.error()));
    } else {
      if (!answer->has_status()) return std::unexpected(VolumeClientError::decoding("GetCommitStatus returned no status"));
      if (auto ok = check_identity(answer->status(), commit_id); !ok) return std::unexpected(std::move(ok.error()));
      status = answer->status();
    }
    auto version = committed_version(status, commit_id);
    if (!version || *version) return version;
    if (!status) {
      if (!volume_ensured) {
        auto created = client.create_volume(volume, v2::VOLUME_KIND_SOURCE_CODE, cancel);
        // already_exists counts as success, so a volume made by someone else is reused.
        if (!created && !created.error().is_connect(ConnectCode::already_exists)) {
          return std::unexpected(std::move(created.error()));
        }
        volume_ensured = true;
      }
      pending_since.reset();
      return submit();
    }
    // Any status for the commit shows that the volume exists, so creation is skipped from then on.
    volume_ensured = true;
    switch (volume_client::read_commit_result(status->result())) {
      case v2::COMMIT_RESULT_PENDING: {
        const std::uint64_t now = clock.unix_ms_now();
        if (!pending_since) pending_since = now;
        // For example, with pending_replay_ms 30000 and pending first seen at t=1000, passes
        // before t=31000 only wait, and the first pass at or after it resubmits.
        if (now - *pending_since >= config.pending_replay_ms) return submit();
        return std::optional<v2::VersionInfo>();
      }
      case v2::COMMIT_RESULT_REBASE_REQUIRED:
        pending_since.reset();
        return submit();
      default:
        return std::unexpected(failed_precondition("file set commit failed: " +
                                                   std::string(volume_client::commit_result_name(status->result()))));
    }
  };

  while (true) {
    if (cancel.is_cancelled()) return std::unexpected(volume_client::cancelled_error());
    const std::uint64_t now = clock.unix_ms_now();
    if (now >= deadline) {
      return std::unexpected(VolumeClientError::connect(
          ConnectCode::deadline_exceeded,
          "timed out resolving prepared files for volume " + common::quoted_text(volume)));
    }
    auto outcome = pass();
    if (outcome && *outcome) return std::move(**outcome);
    // A transient error falls through to the sleep, just like an empty outcome.
    if (!outcome && !ends_only_the_pass(outcome.error())) return std::unexpected(std::move(outcome.error()));
    const std::uint64_t after = clock.unix_ms_now();
    const std::uint64_t left = deadline > after ? deadline - after : 0;
    // The pause is at least 1 ms and never past the deadline: with poll_interval_ms 0 it is 1, and
    // with 200 ms left and an interval of 500 it is 200.
    const std::uint64_t pause = std::min(left, std::max<std::uint64_t>(config.poll_interval_ms, 1));
    // A true result from sleep_ms is treated as cancellation and ends the call.
    if (clock.sleep_ms(pause, cancel)) return std::unexpected(volume_client::cancelled_error());
  }
}

}  // namespace vireo::volume_upload
