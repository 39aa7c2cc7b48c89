/*
 * Builds a commit intent from uploaded files and path removes and lands it with the CommitVersion
 * RPC. Small delta sets go inline in the intent. Larger ones are encoded as frames and uploaded as
 * an object keyed by the commit id, and the intent carries only its reference. Both paths share
 * intent_head, which fills the volume, ref, object references and an author resolved once per
 * client through a who-am-i lookup. commit_path_deltas resends the same intent while the service
 * answers rebase required, up to its attempt budget; remove_files is that path with no upserts.
 */
#include "volume_upload/commit.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/logging.h"
#include "common/quoted_text.h"
#include "volume_client/commit_result.h"
#include "volume_client/connect_error.h"
#include "volume_client/log_targets.h"
#include "volume_client/signed_transfer.h"
#include "volume_client/signed_url.h"
#include "volume_upload/commit_intent_parts.h"
#include "volume_upload/content_hash.h"
#include "volume_upload/file_tree_commit_id.h"
#include "volume_upload/object_sink.h"
#include "volume_upload/path_intent_frames.h"
#include "volume_upload/uuid7.h"

namespace vireo::volume_upload {

using volume_client::ConnectCode;
using volume_client::VolumeClient;
using volume_client::VolumeClientError;

namespace {

template <class T>
using Result = std::expected<T, VolumeClientError>;

constexpr std::string_view kTarget = volume_client::kLogTarget;

// GET of a service URL with the session's credentials, renewed once on 401.
Result<volume_client::HttpResponse> authenticated_get(const VolumeClient& client, const std::string& url,
                                                      const common::CancellationToken& cancel) {
  const volume_client::Session& session = client.session();
  // A failed credential refresh ends the call before any request goes out.
  if (auto refreshed = session.refresh(cancel); !refreshed) return std::unexpected(std::move(refreshed.error()));
  volume_client::HeaderList headers = session.headers();
  auto answer = client.transport().request(volume_client::HttpMethod::get, url, headers, std::nullopt, cancel);
  // On a 401, refresh_rejected gets the exact headers that were refused. A false answer means
  // nothing was renewed, so the 401 answer itself is returned.
  if (!answer || answer->status != 401) return answer;
  auto renewed = session.refresh_rejected(headers, cancel);
  if (!renewed) return std::unexpected(std::move(renewed.error()));
  if (!*renewed) return answer;
  // Only one retry follows a renewal; a second 401 is returned as the answer.
  return client.transport().request(volume_client::HttpMethod::get, url, session.headers(), std::nullopt, cancel);
}

// Every failure yields no author rather than an error: a transport error, a non-2xx status or a
// missing field. The intent then carries an empty author.
std::optional<std::string> whoami_author(const VolumeClient& client, const common::CancellationToken& cancel) {
  auto answer = authenticated_get(client, client.endpoint_url("/v1/who-am-i"), cancel);
  if (!answer) return std::nullopt;
  if (!answer->is_success()) {
    common::log(common::LogLevel::Debug, kTarget,
                [&] { return "who-am-i returned status " + std::to_string(answer->status); });
    return std::nullopt;
  }
  std::optional<std::string> user = volume_client::json_string_field(answer->body, "user");
  // The session's environment id takes precedence over the one in the who-am-i body, and both user
  // and environment must be non-empty.
  std::optional<std::string> environment = client.session().env_id();
  if (!environment) environment = volume_client::json_string_field(answer->body, "environment_id");
  if (!user || user->empty() || !environment || environment->empty()) return std::nullopt;
  return agent_author_urn(*environment, *user);
}

VolumeClientError invalid(std::string message) {
  return VolumeClientError::connect(ConnectCode::invalid_argument, std::move(message));
}

// The intent's common part: volume, commit id, ref, references, author.
v2::CommitIntent intent_head(const VolumeClient& client, const v2::VolumeRef& volume, std::string commit_id,
                             std::string_view ref_name, std::span<const UploadedFile> upserts,
                             const common::CancellationToken& cancel) {
  v2::CommitIntent intent;
  *intent.mutable_volume() = volume;
  intent.set_commit_id(std::move(commit_id));
  intent.set_ref(std::string(ref_name));
  for (const UploadedRef& ref : dedupe_object_refs(upserts)) {
    *intent.add_uploaded_object_references() = to_uploaded_object_reference(ref);
  }
  // An unresolved author becomes the empty string instead of failing the intent.
  intent.set_author(resolve_commit_author(client, cancel).value_or(""));
  return intent;
}

// Inline content is refused for every upsert, and the first offending path is named in the
// invalid-argument error.
Result<void> refuse_inline(std::span<const UploadedFile> upserts) {
  for (const UploadedFile& file : upserts) {
    if (file.content.has_inline_()) {
      return std::unexpected(invalid("inline content is only valid for symlinks, not regular file " +
                                     common::quoted_text(file.path)));
    }
  }
  return {};
}

// Uploads the frames of a large intent as an object keyed by the commit id; returns its reference.
Result<v2::UploadedObjectReference> upload_intent_object(const VolumeClient& client, const v2::VolumeRef& volume,
                                                         const std::string& commit_id,
                                                         std::span<const UploadedFile> upserts,
                                                         std::span<const PathRemove> removes,
                                                         const common::CancellationToken& cancel) {
  // The commit id becomes the object key, so an empty one is refused before any encoding or
  // request.
  if (commit_id.empty()) return std::unexpected(invalid("uploaded intents require a non-empty commit_id"));
  // The frames sit behind a shared pointer, which bytes_body takes, and their BLAKE3 hash and size
  // describe the object.
  auto frames = std::make_shared<const std::string>(encode_path_intent_frames(upserts, removes));
  v2::UploadedObjectReference reference;
  reference.set_object_key(commit_id);
  reference.set_hash(blake3_hex(*frames));
  reference.set_content_size(frames->size());
  reference.set_kind(v2::OBJECT_KIND_COMMIT_INTENT);
  auto items = request_upload_urls(client, volume, {reference}, cancel);
  if (!items) return std::unexpected(std::move(items.error()));
  // Only the first item is read, matching the single reference asked for; when the service already
  // has the object, no PUT is sent.
  if (items->empty()) return std::unexpected(VolumeClientError::transport("RequestUploadURLs returned no items"));
  if (!(*items)[0].already_exists()) {
    volume_client::SignedTransfer put;
    put.label = "upload intent";
    put.kind = volume_client::SignedRequestKind::upload;
    put.url = (*items)[0].signed_upload_uri();
    put.headers = volume_client::octet_stream_headers();
    put.body = volume_client::bytes_body(frames);
    // The refresh lambda holds client and volume by reference, which works because the transfer
    // finishes within this call.
    put.refresh = [&client, &volume, reference](const common::CancellationToken& refresh_cancel) {
      return refresh_upload_url(client, volume, reference, refresh_cancel);
    };
    put.max_attempts = 3;  // fixed: 429 counts as an ordinary failed attempt here
    put.max_backoffs = 0;
    auto answer = volume_client::signed_request_with_retry(client.transport(), std::move(put), *client.clock(), cancel);
    if (!answer) return std::unexpected(std::move(answer.error()));
  }
  return reference;
}

}  // namespace

std::optional<std::string> resolve_commit_author(const VolumeClient& client, const common::CancellationToken& cancel) {
  // Order of lookup: an author set on the session wins, then the client's stored value, and only
  // then a who-am-i lookup. That lookup's result is offered to set_once even when it found no
  // author.
  if (auto own = client.session().commit_author()) return own;
  const auto& cell = client.commit_author_cell();
  if (auto stored = cell->get()) return *stored;
  return cell->set_once(whoami_author(client, cancel));
}

Result<v2::CommitIntent> build_path_intent(const VolumeClient& client, const v2::VolumeRef& volume,
                                           std::span<const UploadedFile> upserts, std::span<const PathRemove> removes,
                                           std::optional<std::string_view> ref_name, v2::VolumeKind volume_kind,
                                           const common::CancellationToken& cancel) {
  if (auto ok = refuse_inline(upserts); !ok) return std::unexpected(std::move(ok.error()));
  const std::string_view ref = ref_name.value_or(kDefaultRefName);
  std::string commit_id;
  // A source-code volume whose removes replace the whole tree gets a commit id that
  // file_tree_commit_id derives from the ref and the upserts; every other commit gets a fresh id
  // from new_uuid7.
  if (volume_kind == v2::VOLUME_KIND_SOURCE_CODE && is_whole_tree_replacement(removes)) {
    auto tree_id = file_tree_commit_id(ref, upserts);
    if (!tree_id) return std::unexpected(std::move(tree_id.error()));
    commit_id = std::move(*tree_id);
  } else {
    commit_id = new_uuid7();
  }
  v2::CommitIntent intent = intent_head(client, volume, std::move(commit_id), ref, upserts, cancel);
  v2::PathDeltaList* deltas = intent.mutable_path_deltas();
  // Upserts are listed before removes, each in the caller's order.
  for (const UploadedFile& file : upserts) *deltas->add_upserts() = path_file_delta(file);
  for (const PathRemove& remove : removes) *deltas->add_removes() = path_remove_delta(remove);
  return intent;
}

Result<std::optional<v2::CommitStatus>> commit_version(const VolumeClient& client, v2::CommitIntent intent,
                                                       const common::CancellationToken& cancel) {
  v2::CommitVersionRequest request;
  *request.mutable_intent() = std::move(intent);
  v2::CommitVersionResponse response;
  v2::VolumeRef& volume = *request.mutable_intent()->mutable_volume();
  // Unlike GetFile, this RPC is sent with RetryByName::no.
  auto sent = client.rpc_with_volume("CommitVersion", request, volume, volume_client::RetryByName::no, response, cancel);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // A missing status is not an error here; it comes back as an empty optional, and
  // commit_path_deltas turns it into a transport error.
  if (!response.has_status()) return std::optional<v2::CommitStatus>();
  const v2::CommitStatus& status = response.status();
  // The volume id from the landed status is cached under its name for later calls.
  client.cache_volume_id(status.volume().name(), status.volume().volume_id());
  return std::optional<v2::CommitStatus>(status);
}

Result<v2::CommitStatus> commit_path_deltas(const VolumeClient& client, std::string_view volume_name,
                                            std::span<const UploadedFile> upserts, std::span<const PathRemove> removes,
                                            std::optional<std::string> commit_id,
                                            std::optional<std::string_view> ref_name, std::uint64_t max_commit_retries,
                                            const common::CancellationToken& cancel) {
  const v2::VolumeRef volume = client.volume_ref(volume_name);
  // deltas_go_inline decides from the two counts alone whether the deltas ride in the intent or in
  // an uploaded object.
  const bool inline_deltas = deltas_go_inline(upserts.size(), removes.size());
  v2::CommitIntent intent;
  if (inline_deltas) {
    // This path passes VOLUME_KIND_UNSPECIFIED, so no tree id is derived here, and a caller's
    // commit_id then replaces the generated one.
    auto built = build_path_intent(client, volume, upserts, removes, ref_name, v2::VOLUME_KIND_UNSPECIFIED, cancel);
    if (!built) return std::unexpected(std::move(built.error()));
    intent = std::move(*built);
    if (commit_id) intent.set_commit_id(*commit_id);
  } else {
    // Inline content is refused before the frames are uploaded, so a bad upsert costs no object
    // upload.
    if (auto ok = refuse_inline(upserts); !ok) return std::unexpected(std::move(ok.error()));
    // One id both keys the uploaded object and names the commit.
    std::string id = commit_id ? *commit_id : new_uuid7();
    auto reference = upload_intent_object(client, volume, id, upserts, removes, cancel);
    if (!reference) return std::unexpected(std::move(reference.error()));
    intent = intent_head(client, volume, std::move(id), ref_name.value_or(kDefaultRefName), upserts, cancel);
    *intent.mutable_uploaded_deltas() = std::move(*reference);
  }
  // The budget is at least one attempt. With 0 or 1 the intent is sent once; with 3, rebase
  // answers on attempts 1 and 2 retry, and a third ends with aborted.
  const std::uint64_t attempts = std::max<std::uint64_t>(max_commit_retries, 1);
  for (std::uint64_t attempt = 1;; ++attempt) {
    common::log(common::LogLevel::Debug, kTarget, [&] {
      return "commit attempt volume=" + std::string(volume_name) + " attempt=" + std::to_string(attempt) +
             " upserts=" + std::to_string(upserts.size()) + " removes=" + std::to_string(removes.size()) +
             " uploaded_intent=" + (inline_deltas ? "false" : "true");
    });
    // commit_version takes the intent by value, so each attempt sends a copy with the same commit
    // id and leaves the intent unchanged for the next.
    auto status = commit_version(client, intent, cancel);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return std::unexpected(VolumeClientError::transport("CommitVersion returned no status"));
    const v2::CommitStatus& landed = **status;
    switch (volume_client::read_commit_result(landed.result())) {
      case v2::COMMIT_RESULT_COMMITTED:
        common::log(common::LogLevel::Info, kTarget, [&] {
          return "commit complete volume=" + std::string(volume_name) + " commit_id=" + landed.commit_id() +
                 " attempt=" + std::to_string(attempt);
        });
        return landed;
      case v2::COMMIT_RESULT_REBASE_REQUIRED:
        common::log(common::LogLevel::Warn, kTarget, [&] {
          return "commit rebase required volume=" + std::string(volume_name) + " commit_id=" + intent.commit_id() +
                 " attempt=" + std::to_string(attempt);
        });
        if (attempt < attempts) continue;
        return std::unexpected(VolumeClientError::connect(
            ConnectCode::aborted, "commit rebased " + std::to_string(attempts) + " times without landing"));
      // Any result other than committed or rebase required ends the loop at once as
      // failed_precondition, naming the result.
      default: {
        const std::string result(volume_client::commit_result_name(landed.result()));
        common::log(common::LogLevel::Warn, kTarget, [&] {
          return "commit failed volume=" + std::string(volume_name) + " result=" + result +
                 " commit_id=" + intent.commit_id();
        });
        return std::unexpected(VolumeClientError::connect(ConnectCode::failed_precondition, "commit failed: " + result));
      }
    }
  }
}

Result<v2::CommitStatus> remove_files(const VolumeClient& client, std::string_view volume,
                                      std::span<const PathRemove> removes, std::uint64_t max_commit_retries,
                                      std::optional<std::string_view> ref_name, const common::CancellationToken& cancel) {
  common::log(common::LogLevel::Info, kTarget, [&] {
    return "remove files start volume=" + std::string(volume) + " paths=" + std::to_string(removes.size());
  });
  // A remove is a commit with no upserts and a generated commit id. Its errors pass through
  // unchanged, without the completion record.
  auto status = commit_path_deltas(client, volume, {}, removes, std::nullopt, ref_name, max_commit_retries, cancel);
  if (!status) return status;
  common::log(common::LogLevel::Info, kTarget, [&] {
    return "remove files complete volume=" + std::string(volume) +
           " result=" + std::string(volume_client::commit_result_snake_name(status->result())) +
           " commit_id=" + status->commit_id();
  });
  return status;
}

}  // namespace vireo::volume_upload
