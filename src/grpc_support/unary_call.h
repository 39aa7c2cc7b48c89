// Unary gRPC calls: the one place that sets a call up (request headers, deadline), ties it to a
// cancellation token and turns its outcome into the response or the status received.
//
//   auto response = grpc_support::unary_call<FooResponse>(channel, method, request, headers,
//                                                         grpc_support::deadline_after(timeout), cancel);
//   if (!response) return std::unexpected(response.error().text());
//
// gRPC's synchronous unary call reports a response that fails to parse exactly like a response
// that never came (UNIMPLEMENTED "No message returned for unary request"). Decoding through
// `DecodedResponse` always "succeeds" at the gRPC layer and records the failure instead, so a
// malformed response gives INTERNAL "failed to decode <message name>" while a response without
// any message keeps gRPC's own status.
//
// Thread safety: the functions share nothing; concurrent calls on one channel are independent.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/cancellation.h"
#include "grpc_support/header_map.h"
#include "grpc_support/status.h"

namespace vireo::grpc_support {

template <typename Message>
struct DecodedResponse {
  Message message;
  bool undecodable = false;  // a message arrived but could not be parsed
};

}  // namespace vireo::grpc_support

template <typename Message>
class grpc::SerializationTraits<vireo::grpc_support::DecodedResponse<Message>, void> {
 public:
  // Only ever received.
  static grpc::Status Serialize(const vireo::grpc_support::DecodedResponse<Message>&, grpc::ByteBuffer*, bool*) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "a response is never sent");
  }
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer, vireo::grpc_support::DecodedResponse<Message>* response) {
    response->undecodable =
        !grpc::GenericDeserialize<grpc::ProtoBufferReader, Message>(buffer, &response->message).ok();
    return grpc::Status::OK;  // a failure is reported through `undecodable`
  }
};

namespace vireo::grpc_support {

using Deadline = std::optional<std::chrono::system_clock::time_point>;

// now + `timeout` on the clock gRPC deadlines use; no deadline when the sum would overflow.
[[nodiscard]] Deadline deadline_after(std::chrono::nanoseconds timeout);

// Adds `headers` to the call's metadata and sets `deadline` when there is one.
void prepare_context(grpc::ClientContext& context, const HeaderMap& headers, Deadline deadline);

// The status of a finished call, with the server's trailing metadata from `context`.
[[nodiscard]] GrpcStatus received_status(const grpc::Status& status, const grpc::ClientContext& context);

// One unary call of `method` on `channel`; `response` is filled on success. A response that
// cannot be decoded gives INTERNAL "failed to decode <message name>".
template <typename Request, typename Response>
grpc::Status blocking_unary_call(const std::shared_ptr<grpc::Channel>& channel, const grpc::internal::RpcMethod& method,
                                 grpc::ClientContext* context, const Request& request, Response* response) {
  DecodedResponse<Response> decoded;
  grpc::Status status =
      grpc::internal::BlockingUnaryCall<Request, DecodedResponse<Response>, grpc::protobuf::MessageLite,
                                        DecodedResponse<Response>>(channel.get(), method, context, request, &decoded);
  if (status.ok() && decoded.undecodable) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode " + std::string(Response::descriptor()->name()));
  }
  if (status.ok()) *response = std::move(decoded.message);
  return status;
}

// One unary call with `headers` as its metadata and `deadline`, cancelled (ClientContext::TryCancel)
// when `cancel` is. Returns the response, or the status received with its trailing metadata.
template <typename Response, typename Request>
[[nodiscard]] std::expected<Response, GrpcStatus> unary_call(const std::shared_ptr<grpc::Channel>& channel,
                                                             const grpc::internal::RpcMethod& method,
                                                             const Request& request, const HeaderMap& headers,
                                                             Deadline deadline,
                                                             const common::CancellationToken& cancel) {
  grpc::ClientContext context;
  prepare_context(context, headers, deadline);
  Response response;
  grpc::Status status;
  {
    auto registration = cancel.on_cancel([&context] { context.TryCancel(); });
    status = blocking_unary_call(channel, method, &context, request, &response);
  }
  if (!status.ok()) return std::unexpected(received_status(status, context));
  return response;
}

}  // namespace vireo::grpc_support
