// RemoteCallClient: the core of the remote call client. It owns one gRPC channel to the remote
// call services, the base request headers and, with service authentication, the working-token
// interceptor and its refresh thread.
//
//   auto client = RemoteCallClient::connect(std::move(config), token);
//   auto call_id = (*client)->enqueue("fn", input_bytes, token);
//   auto chunks = (*client)->get_result_chunks(*call_id, token);
//
// Every operation blocks its calling thread until done and observes `cancel`: a cancellation
// cancels the call in flight (ClientContext::TryCancel) or ends a backoff pause, and the operation
// returns promptly with an error. Nothing is retried.
//
// Thread safety: all operations are const and may run concurrently from any number of threads;
// they share the channel (separate HTTP/2 streams). Destroying the client stops token refresh.
//
// Fork: a client belongs to the process that connected it. In a forked child its channel's socket
// and poller are the parent's, so touching them there (a call, or the channel's shutdown when the
// client is destroyed) steals or cuts the parent's connection: every operation in another process
// fails with a Runtime error before any gRPC use, and destruction there leaves the channel alone.
#pragma once

#include <sys/types.h>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/rpc_method.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancellation.h"
#include "common/clock.h"
#include "grpc_support/unary_call.h"
#include "remote_call_client/config.h"
#include "remote_call_client/error.h"
#include "remote_call_client/input_bytes.h"
#include "remote_call_client/metadata.h"
#include "remote_call_client/polling.h"
#include "remote_call_client/result_chunk.h"
#include "remote_call_client/service_auth_runtime.h"
#include "vireo/runtime/v1/remote_call.grpc.pb.h"

namespace vireo::remote_call_client {

using Chunks = std::vector<ResultChunk>;
using InputChunks = std::vector<InputBytes>;
using common::CancellationToken;

// Seams for tests; the defaults are the real clock and sleeps. Two clocks, so that a test can pace
// the polls by hand while the token refresh keeps real time.
struct ConnectOptions {
  std::shared_ptr<const common::Clock> poll_clock;          // paces polls; null: the real one
  std::shared_ptr<const common::Clock> service_auth_clock;  // times token refreshes; null: the real one
};

class RemoteCallClient {
 public:
  // Parses the endpoint (InvalidEndpoint), prepares TLS (Transport), runs the first token
  // exchange when service auth is configured (ServiceAuth), connects the channel (Transport) and
  // validates the base metadata (InvalidMetadataKey / InvalidMetadataValue), in that order.
  [[nodiscard]] static std::expected<std::shared_ptr<RemoteCallClient>, RemoteCallError> connect(
      RemoteCallClientConfig config, const CancellationToken& cancel, ConnectOptions options = {});

  // --- queued and direct calls ---
  [[nodiscard]] std::expected<std::string, RemoteCallError> enqueue(
      std::string_view name, InputBytes input, const CancellationToken& cancel) const;
  [[nodiscard]] std::expected<std::string, RemoteCallError> enqueue_with_metadata(
      std::string_view name, InputBytes input, MetadataPairs metadata, const CancellationToken& cancel) const;
  [[nodiscard]] std::expected<Chunks, RemoteCallError> call_ipc(
      std::string_view name, InputBytes input, const CancellationToken& cancel) const;
  [[nodiscard]] std::expected<Chunks, RemoteCallError> call_ipc_with_metadata(
      std::string_view name, InputBytes input, MetadataPairs metadata, const CancellationToken& cancel) const;
  [[nodiscard]] std::expected<Chunks, RemoteCallError> call_ipc_chunks(
      std::string_view name, InputChunks input_chunks, const CancellationToken& cancel) const;
  // Streams one request per input chunk, half-closes, and collects every response's
  // `feather_stream` in order. A stream failing after some chunks returns the error only.
  [[nodiscard]] std::expected<Chunks, RemoteCallError> call_ipc_chunks_with_metadata(
      std::string_view name, InputChunks input_chunks, MetadataPairs metadata, const CancellationToken& cancel) const;

  // --- polling ---
  // One PollRemoteCall; the result carries `poll_count` unchanged.
  [[nodiscard]] std::expected<PollResult, RemoteCallError> poll_once(
      std::string_view call_id, std::string_view cursor, std::uint64_t poll_count, MetadataPairs metadata,
      const CancellationToken& cancel) const;
  // poll_once, then: a pending or running call with no new chunks waits delay_for(poll_count) and
  // returns poll_count + 1; anything else returns at once with poll_count 0.
  [[nodiscard]] std::expected<PollResult, RemoteCallError> poll_next_result(
      std::string_view call_id, std::string_view cursor, std::uint64_t poll_count,
      const CancellationToken& cancel) const;
  // poll_next_result with every error folded into a failed result (raw status 4, no chunks, the
  // cursor and poll count passed in, the error's display text as message).
  [[nodiscard]] PollResult poll_next(std::string_view call_id, std::string_view cursor, std::uint64_t poll_count,
                                     const CancellationToken& cancel) const;

  // --- results and queues ---
  // Polls until completed (all chunks, in order), failed or expired (RemoteCallFailed).
  [[nodiscard]] std::expected<Chunks, RemoteCallError> get_result_chunks(
      std::string_view call_id, const CancellationToken& cancel) const;
  // Queued calls of `function_name` removed (0 when the service does not report the name).
  [[nodiscard]] std::expected<std::uint64_t, RemoteCallError> purge_function(
      std::string_view function_name, const CancellationToken& cancel) const;
  // Queued calls removed per function name.
  [[nodiscard]] std::expected<std::map<std::string, std::uint64_t>, RemoteCallError> purge_all(
      const CancellationToken& cancel) const;

  [[nodiscard]] const PollBackoff& backoff() const noexcept { return backoff_; }

  RemoteCallClient(const RemoteCallClient&) = delete;
  RemoteCallClient& operator=(const RemoteCallClient&) = delete;
  ~RemoteCallClient();

 private:
  RemoteCallClient() = default;

  // Base metadata, then the working-token headers, then the per-call pairs (which win). Fails with
  // Runtime in a process other than the one that connected the client (every operation starts here).
  [[nodiscard]] std::expected<HeaderMap, RemoteCallError> request_headers(MetadataPairs metadata) const;
  // The deadline of a timed call started now, none without a call timeout. Kept by the caller to
  // tell our own timeout apart from a DEADLINE_EXCEEDED sent by the server.
  [[nodiscard]] grpc_support::Deadline call_deadline() const;
  // One PurgeQueue call with the client's headers and no deadline.
  [[nodiscard]] std::expected<vireo::runtime::v1::PurgeQueueResponse, RemoteCallError> purge_queue(
      const vireo::runtime::v1::PurgeQueueRequest& request, const CancellationToken& cancel) const;
  // The error of a failed call: Timeout when our `deadline` passed, else the status (a unary answer
  // without a message reported as INTERNAL "Missing response message."). An UNAUTHENTICATED
  // answer to the current working token (`sent` are the call's headers) first has the token
  // refreshed, so that the next call carries a new one.
  [[nodiscard]] RemoteCallError call_error(GrpcStatus status, grpc_support::Deadline deadline, const HeaderMap& sent,
                                           const CancellationToken& cancel) const;
  void refresh_rejected_token(const HeaderMap& sent, const CancellationToken& cancel) const;

  std::shared_ptr<grpc::Channel> channel_;
  // The unary methods of the queued-call service, registered on the channel once.
  struct QueueMethods {
    grpc::internal::RpcMethod enqueue;
    grpc::internal::RpcMethod poll;
    grpc::internal::RpcMethod purge;
  };
  std::optional<QueueMethods> queue_methods_;
  HeaderMap base_metadata_;
  std::optional<ServiceAuthRuntime> service_auth_;
  PollBackoff backoff_;
  std::optional<std::chrono::nanoseconds> call_timeout_;
  std::shared_ptr<const common::Clock> poll_clock_;
  pid_t owner_pid_ = 0;  // the process that connected the client
};

}  // namespace vireo::remote_call_client
