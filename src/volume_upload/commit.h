// Commits: building a `CommitIntent` from uploaded files and removals, sending it with
// CommitVersion and resubmitting it when the service asks for a rebase, moving very large delta
// lists into an uploaded intent object, and working out the commit author.
//
//   auto status = commit_path_deltas(client, "data", uploaded, {}, std::nullopt, std::nullopt,
//                                    /*max_commit_retries=*/3, cancel);
//   if (status) ...status->version().version_id()...
//
// Commit ids: the caller's; for a source-code volume whose intent replaces the whole tree, the
// file-tree commit id; otherwise a new UUID version 7. A rebase resubmits the same intent, so the
// id stays the same across attempts.
//
// Thread safety: reentrant; the author is resolved once per client family (CommitAuthorCell).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/client.h"
#include "volume_client/error.h"
#include "volume_upload/upload_model.h"

namespace vireo::volume_upload {

// The commit author: the session's own (`commit_author`), else the client family's stored outcome,
// else asked once of the service: GET <endpoint>/v1/who-am-i with the session's credentials (one
// renewal on 401); a 2xx JSON answer with non-empty "user" and "environment_id" (the session's
// environment id when it has one) gives "vireo:<environment id>:agent:<user>". Any other answer
// (debug "who-am-i returned status <status>") or a failed request gives no author. The outcome is
// stored for every copy of the client.
[[nodiscard]] std::optional<std::string> resolve_commit_author(const volume_client::VolumeClient& client,
                                                               const common::CancellationToken& cancel);

// The intent of `upserts` and `removes` on `volume`: ref `ref_name` or "main"; the commit id as in
// the header comment; the deduplicated object references; the author; inline path deltas in the
// caller's order. Inline content among the upserts is InvalidArgument "inline content is only
// valid for symlinks, not regular file <path>" (quoted).
[[nodiscard]] std::expected<v2::CommitIntent, volume_client::VolumeClientError> build_path_intent(
    const volume_client::VolumeClient& client, const v2::VolumeRef& volume, std::span<const UploadedFile> upserts,
    std::span<const PathRemove> removes, std::optional<std::string_view> ref_name, v2::VolumeKind volume_kind,
    const common::CancellationToken& cancel);

// CommitVersion (no retry by name); a returned status's volume id is cached.
[[nodiscard]] std::expected<std::optional<v2::CommitStatus>, volume_client::VolumeClientError> commit_version(
    const volume_client::VolumeClient& client, v2::CommitIntent intent, const common::CancellationToken& cancel);

// Commits `upserts` and `removes` (see the header comment), at most max(max_commit_retries, 1)
// attempts: Committed returns the status; RebaseRequired resubmits, and past the budget is Aborted
// "commit rebased <max> times without landing"; any other result is FailedPrecondition "commit
// failed: <Result>"; no status is the transport error "CommitVersion returned no status". With
// 10,000 deltas or more they are uploaded first as a commit-intent object keyed by the commit id.
[[nodiscard]] std::expected<v2::CommitStatus, volume_client::VolumeClientError> commit_path_deltas(
    const volume_client::VolumeClient& client, std::string_view volume, std::span<const UploadedFile> upserts,
    std::span<const PathRemove> removes, std::optional<std::string> commit_id,
    std::optional<std::string_view> ref_name, std::uint64_t max_commit_retries,
    const common::CancellationToken& cancel);

// A commit of `removes` alone, logged as "remove files start/complete".
[[nodiscard]] std::expected<v2::CommitStatus, volume_client::VolumeClientError> remove_files(
    const volume_client::VolumeClient& client, std::string_view volume, std::span<const PathRemove> removes,
    std::uint64_t max_commit_retries, std::optional<std::string_view> ref_name,
    const common::CancellationToken& cancel);

}  // namespace vireo::volume_upload
