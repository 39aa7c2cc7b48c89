/*
 * Builds a RemoteCallClient step by step and supplies the headers and errors that every call uses.
 * `connect` first refuses a forked process, then parses the endpoint, picks TLS, runs service
 * auth, connects the channel, checks the base metadata and registers the queue methods; each
 * failure returns before the next step. `request_headers` is the first step of each operation and
 * rejects any process but the connecting one. `call_error` turns a failed status into the client's
 * error, telling its own timeout apart and refreshing a rejected token. In a forked child, the
 * destructor leaves the inherited channel alive.
 */
#include "remote_call_client/client.h"

#include <unistd.h>

#include "grpc_support/channel_credentials.h"
#include "grpc_support/endpoint_uri.h"
#include "grpc_support/fork_support.h"
#include "grpc_support/log_routing.h"
#include "remote_call_client/channel.h"

namespace vireo::remote_call_client {
namespace {

// The gRPC C++ library reports a unary response without a message as UNIMPLEMENTED with this
// text (undecodable responses are told apart by `blocking_unary_call`); the platform's clients
// report it as INTERNAL "Missing response message.".
constexpr std::string_view kGrpcNoUnaryMessage = "No message returned for unary request";
constexpr std::string_view kMissingResponseMessage = "Missing response message.";
constexpr const char* kForkedProcess =
    "this client was connected in another process (before fork()) and cannot be used in this one";

}  // namespace

std::expected<std::shared_ptr<RemoteCallClient>, RemoteCallError> RemoteCallClient::connect(
    RemoteCallClientConfig config, const CancellationToken& cancel, ConnectOptions options) {
  // gRPC's process-wide state cannot be shared with a forked child: see fork_support.h.
  if (auto usable = grpc_support::refuse_grpc_after_fork(); !usable) {
    return std::unexpected(RemoteCallError::Runtime{std::move(usable.error())});
  }
  const std::string normalized = config.normalized_endpoint();
  auto endpoint = grpc_support::parse_endpoint_uri(normalized);
  if (!endpoint) return std::unexpected(RemoteCallError::InvalidEndpoint{normalized, endpoint.error()});

  const bool use_tls = normalized.starts_with("https://") ? true
                       : normalized.starts_with("http://") ? false
                                                           : config.use_tls;
  grpc_support::note_grpc_started();  // the first gRPC object of this client is made next
  grpc_support::route_grpc_logs();
  auto credentials = grpc_support::channel_credentials(use_tls);
  if (!credentials) return std::unexpected(RemoteCallError::Transport{"TLS config error: " + credentials.error()});

  // Plain `new` is used because the constructor is private, so `std::make_shared` cannot reach it.
  std::shared_ptr<RemoteCallClient> client(new RemoteCallClient());
  // Set at once, so a client dropped by a later failed step is destroyed in this same process and
  // takes the destructor's normal path.
  client->owner_pid_ = ::getpid();
  // The first token exchange runs before the channel connects, so a failed exchange returns before
  // any connection is attempted.
  if (config.service_auth) {
    auto runtime = service_auth_runtime(std::move(*config.service_auth), cancel, std::move(options.service_auth_clock));
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    client->service_auth_.emplace(std::move(*runtime));
  }

  auto channel = connect_channel(*endpoint, std::move(*credentials),
                                 {config.max_decoding_message_size, config.max_encoding_message_size}, cancel);
  if (!channel) return std::unexpected(std::move(channel.error()));
  client->channel_ = std::move(*channel);

  auto base_metadata = metadata_map(std::move(config.metadata));
  if (!base_metadata) return std::unexpected(std::move(base_metadata.error()));
  client->base_metadata_ = std::move(*base_metadata);

  using grpc::internal::RpcMethod;
  // Each RpcMethod is registered on `channel_`, so this must come after the channel has been
  // stored.
  client->queue_methods_.emplace(QueueMethods{
      RpcMethod("/vireo.runtime.v1.AsyncRemoteCallService/EnqueueRemoteCall", RpcMethod::NORMAL_RPC, client->channel_),
      RpcMethod("/vireo.runtime.v1.AsyncRemoteCallService/PollRemoteCall", RpcMethod::NORMAL_RPC, client->channel_),
      RpcMethod("/vireo.runtime.v1.AsyncRemoteCallService/PurgeQueue", RpcMethod::NORMAL_RPC, client->channel_),
  });
  client->backoff_ = PollBackoff{config.poll_backoff_multiplier, config.initial_poll_delay, config.max_poll_delay};
  client->call_timeout_ = config.call_timeout;
  // A null `poll_clock` means the real clock is used.
  client->poll_clock_ = options.poll_clock ? std::move(options.poll_clock) : common::Clock::real();
  return client;
}

RemoteCallClient::~RemoteCallClient() {
  // In the owner process (or with an unset pid), members are destroyed normally and the channel
  // shuts down with its last reference.
  if (owner_pid_ == 0 || ::getpid() == owner_pid_) return;
  // Forked child: shutting the inherited channel down would close the parent's connection (and
  // can wait forever on gRPC threads that do not exist here). It is abandoned instead.
  new std::shared_ptr<grpc::Channel>(std::move(channel_));
}

std::expected<HeaderMap, RemoteCallError> RemoteCallClient::request_headers(MetadataPairs metadata) const {
  // A forked child's pid differs from `owner_pid_`, so it fails here before any gRPC object is
  // touched.
  if (::getpid() != owner_pid_) return std::unexpected(RemoteCallError::Runtime{kForkedProcess});
  // Starts from a copy of the base headers. Token headers overwrite keys with `set`, and then the
  // per-call pairs go through `insert_metadata`, which can reject a key or value.
  HeaderMap headers = base_metadata_;
  if (service_auth_) {
    HeaderMap auth_headers;
    // A rejection by the interceptor becomes a status error carrying the interceptor's own code
    // and message.
    if (auto intercepted = service_auth_->interceptor.call(auth_headers); !intercepted) {
      const auto& rejection = intercepted.error();
      return std::unexpected(RemoteCallError::from_status(GrpcStatus{rejection.code, rejection.message, {}, {}}));
    }
    for (const auto& [key, value] : auth_headers.entries()) headers.set(key, value);
  }
  for (auto& [key, value] : metadata) {
    if (auto inserted = insert_metadata(headers, std::move(key), std::move(value)); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  return headers;
}

grpc_support::Deadline RemoteCallClient::call_deadline() const {
  // With no call timeout, the call has no deadline and waits as long as gRPC allows.
  if (!call_timeout_) return std::nullopt;
  return grpc_support::deadline_after(*call_timeout_);
}

RemoteCallError RemoteCallClient::call_error(GrpcStatus status, grpc_support::Deadline deadline, const HeaderMap& sent,
                                             const CancellationToken& cancel) const {
  // The refresh happens before the error is classified, whatever that classification turns out to
  // be.
  if (status.code == grpc::StatusCode::UNAUTHENTICATED) refresh_rejected_token(sent, cancel);
  // Only our own passed deadline counts as Timeout. With a 5 s timeout, a DEADLINE_EXCEEDED sent
  // by the server at 2 s stays a status error.
  if (deadline && status.code == grpc::StatusCode::DEADLINE_EXCEEDED && std::chrono::system_clock::now() >= *deadline) {
    return RemoteCallError::Timeout{*call_timeout_};
  }
  if (status.message == kGrpcNoUnaryMessage) {
    status.code = grpc::StatusCode::INTERNAL;
    status.message = kMissingResponseMessage;
  }
  return RemoteCallError::from_status(std::move(status));
}

void RemoteCallClient::refresh_rejected_token(const HeaderMap& sent, const CancellationToken& cancel) const {
  // With no service auth or no refresh task, a rejection triggers nothing.
  if (!service_auth_ || !service_auth_->refresh_task) return;
  const std::string* sent_value = sent.find(service_auth::kAuthorizationHeader);
  const auto current = service_auth_->interceptor.current_header_value();
  // Only the token calls carry now: one that was replaced meanwhile, or a caller's own
  // authorization metadata, is no reason to refresh.
  if (sent_value == nullptr || !current || current->expose() != *sent_value) return;
  // The refresh runs under the caller's cancellation token.
  service_auth_->refresh_task->refresh_now(cancel);
}

}  // namespace vireo::remote_call_client
