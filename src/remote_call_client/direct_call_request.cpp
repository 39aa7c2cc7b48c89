/*
 * Writes a DirectCallRequest into a gRPC ByteBuffer as two slices. The first is a head with the
 * function field and the tag and length of the input field. The second points at the input bytes
 * themselves. That slice carries a heap-allocated copy of the input's owner handle, which
 * release_input_owner frees when gRPC destroys the slice.
 */
#include "remote_call_client/direct_call_request.h"

#include <grpcpp/support/slice.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vireo::remote_call_client {
namespace {

// Base-128 varint, low seven bits first, with the high bit marking that more bytes follow; 300
// becomes 0xAC 0x02.
void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

constexpr char kFunctionTag = 0x0a;    // field 1, length-delimited
constexpr char kInputChunkTag = 0x12;  // field 2, length-delimited

void release_input_owner(void* user_data) { delete static_cast<std::shared_ptr<const void>*>(user_data); }

}  // namespace

grpc::Status serialize_direct_call_request(const DirectCallRequest& request, grpc::ByteBuffer* buffer) {
  std::string head;
  // The 24 spare bytes cover two one-byte tags and two varints of at most ten bytes each.
  head.reserve(request.function.size() + 24);
  if (!request.function.empty()) {
    head.push_back(kFunctionTag);
    append_varint(head, request.function.size());
    head.append(request.function);
  }
  const std::string_view input = request.input_chunk.view();
  if (!input.empty()) {
    head.push_back(kInputChunkTag);
    // Only the tag and length go into the head; the input bytes follow in their own slice, so on
    // the wire they come directly after the length.
    append_varint(head, input.size());
  }
  std::vector<grpc::Slice> slices;
  slices.emplace_back(head);
  if (!input.empty()) {
    // Heap-allocated because the destroy callback receives only a raw pointer; this copy holds a
    // reference until release_input_owner deletes it.
    auto* keep_alive = new std::shared_ptr<const void>(request.input_chunk.owner());
    slices.emplace_back(const_cast<char*>(input.data()), input.size(), &release_input_owner, keep_alive);
  }
  grpc::ByteBuffer serialized(slices.data(), slices.size());
  // The swap moves the slices into the caller's buffer, and the buffer's previous contents leave
  // with `serialized`.
  buffer->Swap(&serialized);
  return grpc::Status::OK;
}

}  // namespace vireo::remote_call_client
