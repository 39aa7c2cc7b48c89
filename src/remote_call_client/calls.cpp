// Enqueue and direct calls of RemoteCallClient.
#include "remote_call_client/client.h"

#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include "remote_call_client/direct_call_request.h"
#include "remote_call_client/direct_call_response.h"

namespace vireo::remote_call_client {
namespace {

// The direct-call method; its messages are written and read by DirectCallRequest and
// DirectCallResponse rather than the generated stub, so that large inputs and results are not
// copied on their way through.
constexpr const char* kCallFunctionPath = "/vireo.runtime.v1.RemoteCallService/CallFunction";

}  // namespace

using vireo::runtime::v1::EnqueueRemoteCallRequest;
using vireo::runtime::v1::EnqueueRemoteCallResponse;

std::expected<std::string, RemoteCallError> RemoteCallClient::enqueue(std::string_view name, InputBytes input,
                                                                      const CancellationToken& cancel) const {
  return enqueue_with_metadata(name, std::move(input), {}, cancel);
}

std::expected<std::string, RemoteCallError> RemoteCallClient::enqueue_with_metadata(
    std::string_view name, InputBytes input, MetadataPairs metadata, const CancellationToken& cancel) const {
  auto headers = request_headers(std::move(metadata));
  if (!headers) return std::unexpected(std::move(headers.error()));
  EnqueueRemoteCallRequest request;
  request.set_function(std::string(name));
  request.mutable_input()->set_data(std::string(input.view()));  // the arm is set (and sent) even when empty

  const auto deadline = call_deadline();
  auto response = grpc_support::unary_call<EnqueueRemoteCallResponse>(channel_, queue_methods_->enqueue, request,
                                                                        *headers, deadline, cancel);
  if (!response) return std::unexpected(call_error(std::move(response.error()), deadline, *headers, cancel));
  return std::move(*response->mutable_call_id());
}

std::expected<Chunks, RemoteCallError> RemoteCallClient::call_ipc(std::string_view name, InputBytes input,
                                                                  const CancellationToken& cancel) const {
  return call_ipc_with_metadata(name, std::move(input), {}, cancel);
}

std::expected<Chunks, RemoteCallError> RemoteCallClient::call_ipc_with_metadata(
    std::string_view name, InputBytes input, MetadataPairs metadata, const CancellationToken& cancel) const {
  InputChunks chunks;
  chunks.push_back(std::move(input));
  return call_ipc_chunks_with_metadata(name, std::move(chunks), std::move(metadata), cancel);
}

std::expected<Chunks, RemoteCallError> RemoteCallClient::call_ipc_chunks(std::string_view name,
                                                                         InputChunks input_chunks,
                                                                         const CancellationToken& cancel) const {
  return call_ipc_chunks_with_metadata(name, std::move(input_chunks), {}, cancel);
}

std::expected<Chunks, RemoteCallError> RemoteCallClient::call_ipc_chunks_with_metadata(
    std::string_view name, InputChunks input_chunks, MetadataPairs metadata, const CancellationToken& cancel) const {
  auto headers = request_headers(std::move(metadata));
  if (!headers) return std::unexpected(std::move(headers.error()));

  grpc::ClientContext context;
  const auto deadline = call_deadline();
  grpc_support::prepare_context(context, *headers, deadline);
  // The initial metadata leaves with the first request instead of in a packet of its own.
  context.set_initial_metadata_corked(true);
  auto registration = cancel.on_cancel([&context] { context.TryCancel(); });
  const grpc::internal::RpcMethod method(kCallFunctionPath, grpc::internal::RpcMethod::BIDI_STREAMING, channel_);
  std::unique_ptr<grpc::ClientReaderWriter<DirectCallRequest, DirectCallResponse>> stream(
      grpc::internal::ClientReaderWriterFactory<DirectCallRequest, DirectCallResponse>::Create(channel_.get(), method,
                                                                                              &context));

  bool writing = true;
  for (std::size_t i = 0; i < input_chunks.size() && writing; ++i) {
    DirectCallRequest request{std::string(name), std::move(input_chunks[i])};
    const bool last = i + 1 == input_chunks.size();
    // The last request carries the half-close; a refused write means the stream has ended and
    // Finish() reports why.
    writing = stream->Write(request, last ? grpc::WriteOptions().set_last_message() : grpc::WriteOptions());
  }
  if (input_chunks.empty()) stream->WritesDone();

  Chunks results;
  DirectCallResponse response;
  while (stream->Read(&response)) {
    if (response.decode_error) {
      // An undecodable message fails the call: the rest of the stream is abandoned and the chunks
      // received so far are dropped.
      context.TryCancel();
      stream->Finish();
      return std::unexpected(RemoteCallError::from_status(
          GrpcStatus{static_cast<int>(grpc::StatusCode::INTERNAL), std::move(*response.decode_error), {}, {}}));
    }
    results.push_back(std::move(response.feather_stream));
  }
  grpc::Status status = stream->Finish();
  if (!status.ok()) return std::unexpected(call_error(grpc_support::received_status(status, context), deadline, *headers, cancel));
  return results;
}

}  // namespace vireo::remote_call_client
