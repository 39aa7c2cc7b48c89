// DirectCallRequest: the request message of the direct-call stream (vireo.runtime.v1
// CallFunctionRequest), written straight into gRPC slices.
//
// The generated message would copy the input into a serialization buffer of its own; this type
// hands its shared, immutable input (InputBytes) to gRPC as a slice instead, so a large input is
// not copied on its way to the socket. The bytes on the wire are exactly those of
// CallFunctionRequest: field 1 `function` and field 2 `input_chunk`, each written only when not
// empty (proto3 defaults are not written).
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/status.h>

#include <string>

#include "remote_call_client/input_bytes.h"

namespace vireo::remote_call_client {

struct DirectCallRequest {
  std::string function;
  InputBytes input_chunk;
};

// The wire bytes of `request` in `buffer`; the input's bytes are referenced, not copied (the
// slice keeps the input's owner alive for as long as gRPC needs it).
grpc::Status serialize_direct_call_request(const DirectCallRequest& request, grpc::ByteBuffer* buffer);

}  // namespace vireo::remote_call_client

template <>
class grpc::SerializationTraits<vireo::remote_call_client::DirectCallRequest, void> {
 public:
  static grpc::Status Serialize(const vireo::remote_call_client::DirectCallRequest& request, grpc::ByteBuffer* buffer,
                                bool* own_buffer) {
    *own_buffer = true;
    return vireo::remote_call_client::serialize_direct_call_request(request, buffer);
  }
  // The client only sends this message; receiving one is a protocol error.
  static grpc::Status Deserialize(grpc::ByteBuffer*, vireo::remote_call_client::DirectCallRequest*) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "DirectCallRequest is never received");
  }
};
