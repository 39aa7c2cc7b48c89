/*
 * Wraps protobuf-lite encoding and decoding in `expected` results that carry the message type
 * name, refusing sizes that the library's int lengths cannot hold.
 */
#include "volume_client/protobuf_codec.h"

#include <climits>

namespace vireo::volume_client {

std::expected<std::string, VolumeClientError> encode_message(
    const google::protobuf::MessageLite& message) {
  std::size_t size = message.ByteSizeLong();
  // The size is checked before serializing, so an oversized message fails with its byte count
  // instead of a bare failure.
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(VolumeClientError::encoding(
        message.GetTypeName() + " of " + std::to_string(size) +
        " bytes exceeds the 2147483647 byte protobuf message limit"));
  }
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return std::unexpected(VolumeClientError::encoding("failed to encode " + message.GetTypeName()));
  }
  return bytes;
}

std::expected<void, VolumeClientError> decode_into(std::string_view bytes,
                                                   google::protobuf::MessageLite& out) {
  // The size test runs first, so the int cast only sees values in range; oversized input and bad
  // wire data give the same decoding error.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(VolumeClientError::decoding(
        "failed to decode " + out.GetTypeName() + " from " + std::to_string(bytes.size()) +
        " bytes: invalid protobuf wire data"));
  }
  return {};
}

}  // namespace vireo::volume_client
