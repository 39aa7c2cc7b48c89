// DirectCallResponse: the response message of the direct-call stream (vireo.runtime.v1
// CallFunctionResponse), decoded in place.
//
// The received message is kept as it arrived and only the position of its `feather_stream`
// (field 1, bytes) is found, so the result reaches its destination with one copy. Decoding
// follows proto3: unknown fields (groups too, nested at most 100 deep) are skipped, a repeated
// field 1 keeps its last value, and a bad varint, a tag wider than 32 bits, a length past the end,
// a zero field number, an unbalanced group or field 1 with another wire type make the message
// undecodable.
#pragma once

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <optional>
#include <string>

#include "remote_call_client/result_chunk.h"

namespace vireo::remote_call_client {

struct DirectCallResponse {
  ResultChunk feather_stream;
  // Set when the received message could not be decoded. gRPC's synchronous streams report a
  // failed Deserialize only as the end of the stream (and Finish() then returns the server's OK),
  // so the failure is carried here and the reader turns it into the call's status.
  std::optional<std::string> decode_error;
};

// The `feather_stream` of `message` (empty when absent), or why the message is undecodable.
std::expected<ResultChunk, std::string> decode_direct_call_response(grpc::ByteBuffer message);

}  // namespace vireo::remote_call_client

template <>
class grpc::SerializationTraits<vireo::remote_call_client::DirectCallResponse, void> {
 public:
  // The client never sends this message.
  static grpc::Status Serialize(const vireo::remote_call_client::DirectCallResponse&, grpc::ByteBuffer*, bool*) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "DirectCallResponse is never sent");
  }
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer, vireo::remote_call_client::DirectCallResponse* response) {
    grpc::ByteBuffer message;
    message.Swap(buffer);  // taken over, as gRPC expects of Deserialize
    auto decoded = vireo::remote_call_client::decode_direct_call_response(std::move(message));
    if (!decoded) {
      response->feather_stream = {};
      response->decode_error = "failed to decode CallFunctionResponse: " + decoded.error();
    } else {
      response->feather_stream = std::move(*decoded);
      response->decode_error.reset();
    }
    return grpc::Status::OK;  // a failure is reported through `decode_error`
  }
};
