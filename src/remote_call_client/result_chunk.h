// ResultChunk: one result chunk of a call (a `feather_stream` value), immutable.
//
// It holds either bytes of its own or a range of a received gRPC message: a direct call's results
// stay in the buffers they arrived in until they are copied, once, to their destination (the
// Python bytes object), instead of being copied out of the message first.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace vireo::remote_call_client {

class ResultChunk {
 public:
  ResultChunk() = default;
  ResultChunk(std::string bytes) : storage_(std::move(bytes)) {}  // NOLINT: implicit on purpose
  ResultChunk(const char* text) : storage_(std::string(text)) {}  // NOLINT: implicit on purpose
  // Bytes [offset, offset + size) of `message`, which must hold that many bytes.
  ResultChunk(grpc::ByteBuffer message, std::size_t offset, std::size_t size)
      : storage_(MessageRange{std::move(message), offset, size}) {}

  [[nodiscard]] std::size_t size() const noexcept;
  // Copies the bytes to `out`, which must have room for size() bytes.
  void copy_to(char* out) const;
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ResultChunk& a, const ResultChunk& b) { return a.to_string() == b.to_string(); }

 private:
  struct MessageRange {
    grpc::ByteBuffer message;
    std::size_t offset;
    std::size_t size;
  };
  std::variant<std::string, MessageRange> storage_;
};

}  // namespace vireo::remote_call_client
