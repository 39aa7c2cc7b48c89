// Unary gRPC calls that tell an undecodable response apart from a missing one.
//
// gRPC's synchronous unary call reports a response that fails to parse exactly like a response
// that never came (UNIMPLEMENTED "No message returned for unary request"). Decoding through
// `DecodedResponse` always "succeeds" at the gRPC layer and records the failure instead, so
// `blocking_unary_call` can answer INTERNAL "failed to decode <message>" for a malformed response
// while a response without any message keeps gRPC's own status.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <utility>

namespace vireo::service_auth {

template <typename Message>
struct DecodedResponse {
  Message message;
  bool undecodable = false;  // a message arrived but could not be parsed
};

}  // namespace vireo::service_auth

template <typename Message>
class grpc::SerializationTraits<vireo::service_auth::DecodedResponse<Message>, void> {
 public:
  // Only ever received.
  static grpc::Status Serialize(const vireo::service_auth::DecodedResponse<Message>&, grpc::ByteBuffer*,
                                bool*) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "a response is never sent");
  }
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer,
                                  vireo::service_auth::DecodedResponse<Message>* response) {
    response->undecodable =
        !grpc::GenericDeserialize<grpc::ProtoBufferReader, Message>(buffer, &response->message).ok();
    return grpc::Status::OK;  // a failure is reported through `undecodable`
  }
};

namespace vireo::service_auth {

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

}  // namespace vireo::service_auth
