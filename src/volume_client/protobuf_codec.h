// Encoding requests and decoding responses of the volume service (plain proto3 binary, one
// message per body, no frame header).
#pragma once

#include <google/protobuf/message_lite.h>

#include <expected>
#include <string>
#include <string_view>

#include "volume_client/error.h"

namespace vireo::volume_client {

// The wire encoding of `message`, or an encoding error (a message past the 2 GiB protobuf limit).
[[nodiscard]] std::expected<std::string, VolumeClientError> encode_message(
    const google::protobuf::MessageLite& message);

// Replaces `out` with the message decoded from `bytes` (unknown fields skipped), or returns a
// decoding error naming the expected type.
[[nodiscard]] std::expected<void, VolumeClientError> decode_into(
    std::string_view bytes, google::protobuf::MessageLite& out);

// Decodes `bytes` as exactly one message of type T. An empty body is the all-default message.
template <class T>
[[nodiscard]] std::expected<T, VolumeClientError> decode_response(std::string_view bytes) {
  T message;
  if (auto decoded = decode_into(bytes, message); !decoded) return std::unexpected(decoded.error());
  return message;
}

}  // namespace vireo::volume_client
