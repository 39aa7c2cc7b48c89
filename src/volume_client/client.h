// VolumeClient: the centre of the volume client library.
//
// Usage:
//
//   using namespace vireo::volume_client;
//   BearerSession session(common::SecretString(token));
//   session.set_vireo_server("go-api");
//   VolumeClient client("https://volumes.example/api/", std::move(session));
//
//   common::CancellationToken cancel;                      // cancel() aborts the call promptly
//   auto created = client.create_volume("data", v2::VOLUME_KIND_UNSPECIFIED, cancel);
//   if (!created) {
//     const VolumeClientError& error = created.error();   // error.to_string() for display
//   }
//   auto refs = client.list_refs("data", cancel);          // id filled in from the cache
//
// Every operation blocks the calling thread until done and returns the decoded response message
// of the volume service (vireo/volume/v2/volume.pb.h) or a `VolumeClientError`; nothing throws.
// Each takes a cancellation token; a cancelled operation returns `cancelled_error()` (Connect code
// canceled) as soon as its current wait or transfer notices.
//
// Every call goes through `rpc`: it builds the Connect URL, runs the session's `refresh` hook,
// logs (target "vireo_volume_client::client"), sends through `connect_unary` — which retries
// Unavailable and transport failures after 1 s and 2 s (3 attempts) and resends once after a
// credential renewal on Unauthenticated — and rewrites delivery failures with
// `rpc_transport_error`. Calls that name an existing volume go through `rpc_with_volume`, which
// fills the volume id from the shared name -> id cache and, when the service answers NotFound for
// a cached id, evicts it and (for reading operations) resends once by name.
//
// Copies and `clone_with_transport` share the session's token state, the volume-id cache and the
// commit-author cell. Thread safety: a client and its copies may be used from any number of
// threads at once; no lock is held across a network wait.
#pragma once

#include <google/protobuf/message_lite.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "common/clock.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/commit_author_cell.h"
#include "volume_client/error.h"
#include "volume_client/session.h"
#include "volume_client/transport.h"
#include "volume_client/volume_id_cache.h"

namespace vireo::volume_client {

namespace v2 = ::vireo::volume::v2;

// The service path in every call URL.
inline constexpr std::string_view kVolumeServicePath = "vireo.volume.v2.VolumeService";

// Attempts of one volume RPC (Unavailable and transport failures are retried).
inline constexpr std::uint64_t kMaxRpcAttempts = 3;

// Whether `rpc_with_volume` may resend by name after a stale cached id. Reading operations do;
// operations that change the volume do not.
enum class RetryByName : bool { no = false, yes = true };

template <class T>
using Result = std::expected<T, VolumeClientError>;

class VolumeClient {
 public:
  // `endpoint` is kept as given; trailing '/' characters are dropped only when URLs are built.
  // A default transport (no signed-URL limiter), an empty commit-author cell and an empty
  // volume-id cache. REQUIRES: `session` is not null.
  VolumeClient(std::string endpoint, std::shared_ptr<const Session> session);

  template <std::derived_from<Session> S>
  VolumeClient(std::string endpoint, S session)
      : VolumeClient(std::move(endpoint), std::make_shared<const S>(std::move(session))) {}

  // A copy that sends through `transport`; it shares the session, the commit-author cell and the
  // volume-id cache with this client.
  [[nodiscard]] VolumeClient clone_with_transport(HttpTransport transport) const;

  // A copy that reads time and pauses through `clock` (null: the real one); tests pass a
  // ManualClock to record the retry pauses instead of waiting through them.
  [[nodiscard]] VolumeClient with_clock(std::shared_ptr<const common::Clock> clock) const;

  [[nodiscard]] const std::string& endpoint() const noexcept { return endpoint_; }
  [[nodiscard]] const Session& session() const noexcept { return *session_; }
  [[nodiscard]] const std::shared_ptr<const Session>& shared_session() const noexcept { return session_; }
  [[nodiscard]] const HttpTransport& transport() const noexcept { return transport_; }
  [[nodiscard]] const std::shared_ptr<CommitAuthorCell>& commit_author_cell() const noexcept {
    return commit_author_;
  }
  [[nodiscard]] const std::shared_ptr<VolumeIdCache>& volume_ids() const noexcept { return volume_ids_; }
  [[nodiscard]] const std::shared_ptr<const common::Clock>& clock() const noexcept { return clock_; }

  // The endpoint with every trailing '/' removed, then `path` (which should start with '/').
  [[nodiscard]] std::string endpoint_url(std::string_view path) const;
  // The URL of a method of the volume service: <endpoint>/vireo.volume.v2.VolumeService/<method>.
  [[nodiscard]] std::string method_url(std::string_view method) const;

  // --- Volume-id cache ----------------------------------------------------------------------

  // A reference with `name` and the cached id for it (empty when none is cached).
  [[nodiscard]] v2::VolumeRef volume_ref(std::string_view name) const;
  // Does nothing if either string is empty; otherwise inserts or replaces the entry.
  void cache_volume_id(std::string_view name, std::string_view volume_id) const;
  void evict_volume_id(std::string_view name) const;

  // --- RPC plumbing -------------------------------------------------------------------------

  // Calls `method` (bare method name, e.g. "ListVolumes") with `request`, decoding the answer
  // into `response`. Decoding failures are returned as is and never retried.
  [[nodiscard]] Result<void> rpc(std::string_view method, const google::protobuf::MessageLite& request,
                                 google::protobuf::MessageLite& response,
                                 const common::CancellationToken& cancel) const;

  template <class Response>
  [[nodiscard]] Result<Response> rpc(std::string_view method, const google::protobuf::MessageLite& request,
                                     const common::CancellationToken& cancel) const {
    Response response;
    if (auto done = rpc(method, request, response, cancel); !done) return std::unexpected(done.error());
    return response;
  }

  // As `rpc`, for a request whose volume reference is `volume` (a field inside `request`). When
  // the reference carried a cached id and the answer is NotFound, the name is evicted from the
  // cache; with `RetryByName::yes` the id is cleared in the request and the call made once more,
  // and that result is final.
  [[nodiscard]] Result<void> rpc_with_volume(std::string_view method,
                                             google::protobuf::MessageLite& request,
                                             v2::VolumeRef& volume, RetryByName retry_by_name,
                                             google::protobuf::MessageLite& response,
                                             const common::CancellationToken& cancel) const;

  // Convenience for requests with a top-level `volume` field.
  template <class Response, class Request>
  [[nodiscard]] Result<Response> rpc_with_volume(std::string_view method, Request request,
                                                 RetryByName retry_by_name,
                                                 const common::CancellationToken& cancel) const {
    Response response;
    auto done = rpc_with_volume(method, request, *request.mutable_volume(), retry_by_name, response, cancel);
    if (!done) return std::unexpected(done.error());
    return response;
  }

  // Sends an encoded request to `url` with up to `kMaxRpcAttempts` attempts (see the header
  // comment); returns the response body bytes. A failure of the session's credential renewal
  // (the token refresher's error, or an empty new token) ends the call at once, unchanged: it is
  // neither a delivery failure nor worth resending.
  [[nodiscard]] Result<std::string> connect_unary(const std::string& url, std::string_view body,
                                                  const common::CancellationToken& cancel) const;

  // --- Catalogue operations (catalogue.cpp) ---------------------------------------------------

  // CreateVolume; caches name -> id of the returned volume.
  [[nodiscard]] Result<v2::CreateVolumeResponse> create_volume(
      std::string_view name, v2::VolumeKind volume_kind, const common::CancellationToken& cancel) const;

  // GetVolume with the version choice of `version_choice` (neither or both: no selector); retries
  // by name; caches name -> id of the returned volume.
  [[nodiscard]] Result<v2::GetVolumeResponse> get_volume(
      std::string_view name, std::optional<std::uint64_t> version_id,
      const std::optional<std::string>& ref_name, const common::CancellationToken& cancel) const;

  // ListVolumes: limit (absent -> 0), cursor and name prefix (absent -> empty), volume kind
  // (absent -> field not sent; any value, 0 included, is sent).
  [[nodiscard]] Result<v2::ListVolumesResponse> list_volumes(
      std::optional<std::int32_t> limit, const std::optional<std::string>& cursor,
      const std::optional<std::string>& name_prefix, std::optional<std::int32_t> volume_kind,
      const common::CancellationToken& cancel) const;

  // DeleteVolume; no retry by name; the name's cached id is evicted whatever the outcome.
  [[nodiscard]] Result<v2::DeleteVolumeResponse> delete_volume(
      std::string_view name, const common::CancellationToken& cancel) const;

  // ListVolumeVersions: limit (absent -> 0), cursor (absent -> empty), ref (absent -> not sent).
  [[nodiscard]] Result<v2::ListVolumeVersionsResponse> list_volume_versions(
      std::string_view name, std::optional<std::int32_t> limit, const std::optional<std::string>& cursor,
      const std::optional<std::string>& ref_name, const common::CancellationToken& cancel) const;

  // ListFiles with a request built by the caller (its `volume` normally from `volume_ref`).
  [[nodiscard]] Result<v2::ListFilesResponse> list_files(
      v2::ListFilesRequest request, const common::CancellationToken& cancel) const;

  // One page of ListFiles for one directory level: `path` (absent -> the root), not recursive,
  // `limit` (absent -> 0, the service's default), `cursor` (absent -> empty), at the version of
  // `version_choice` (neither or both: no selector).
  [[nodiscard]] Result<v2::ListFilesResponse> list_files(
      std::string_view volume, const std::optional<std::string>& path, std::optional<std::uint64_t> version_id,
      const std::optional<std::string>& ref_name, std::optional<std::int32_t> limit,
      const std::optional<std::string>& cursor, const common::CancellationToken& cancel) const;

  // CreateRef: a new ref `ref_name` at `from_version_id`; no retry by name.
  [[nodiscard]] Result<v2::CreateRefResponse> create_ref(
      std::string_view volume, std::string_view ref_name, std::uint64_t from_version_id,
      const common::CancellationToken& cancel) const;

  [[nodiscard]] Result<v2::ListRefsResponse> list_refs(
      std::string_view volume, const common::CancellationToken& cancel) const;

  // DeleteRef; no retry by name.
  [[nodiscard]] Result<v2::DeleteRefResponse> delete_ref(
      std::string_view volume, std::string_view ref_name, const common::CancellationToken& cancel) const;

  // GetCommitStatus; retries by name; caches name -> the status's volume id.
  [[nodiscard]] Result<v2::GetCommitStatusResponse> get_commit_status(
      std::string_view volume, std::string_view commit_id, const common::CancellationToken& cancel) const;

 private:
  struct Outcome {
    Result<std::string> result;
    // The error came from the session's `refresh_rejected`, not from the exchange.
    bool session_failure = false;
  };

  // One attempt: fresh session headers; on Unauthenticated, at most one renewal and resend.
  [[nodiscard]] Outcome connect_unary_once(const std::string& url, std::string_view body,
                                           const common::CancellationToken& cancel) const;
  // The retry loop behind `connect_unary`.
  [[nodiscard]] Outcome connect_unary_outcome(const std::string& url, std::string_view body,
                                              const common::CancellationToken& cancel) const;

  std::string endpoint_;
  std::shared_ptr<const Session> session_;
  HttpTransport transport_;
  std::shared_ptr<CommitAuthorCell> commit_author_;
  std::shared_ptr<VolumeIdCache> volume_ids_;
  std::shared_ptr<const common::Clock> clock_;
};

// What a failed call reports: Connect, encoding and decoding errors unchanged; a transport error
// with text M becomes "<method> could not be delivered, <explanation>. Request body was
// <request_bytes> bytes. Original error: <M>".
[[nodiscard]] VolumeClientError rpc_transport_error(std::string_view method, std::uint64_t request_bytes,
                                                    VolumeClientError error);

}  // namespace vireo::volume_client
