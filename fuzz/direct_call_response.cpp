// decode_direct_call_response: the hand-written decoder of the CallFunction response stream, fed
// one gRPC message split into slices at fuzzer-chosen points (gRPC hands a message over in as
// many slices as it arrived in).
//
// Invariants: nothing escapes; a message the decoder accepts is also a valid CallFunctionResponse
// for libprotobuf, with the same `feather_stream` (the last field 1 wins); the chunk's size,
// copy_to and to_string agree; and an unsplit and a split copy decode alike.
#include <grpc/grpc.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "quiet_protobuf.h"
#include "remote_call_client/direct_call_response.h"
#include "vireo/runtime/v1/remote_call.pb.h"

using vireo::remote_call_client::decode_direct_call_response;

namespace {

grpc::ByteBuffer buffer_of(const std::vector<std::string>& pieces) {
  std::vector<grpc::Slice> slices;
  for (const auto& piece : pieces) slices.emplace_back(piece.data(), piece.size());
  return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quiet_protobuf_logs();
  grpc_init();  // slices and byte buffers belong to gRPC's core
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The first byte tells how many cuts to make; the next ones where.
  const std::size_t cuts = input.ConsumeIntegralInRange<std::size_t>(0, 6);
  std::vector<std::size_t> cut_sizes;
  for (std::size_t i = 0; i < cuts; ++i) cut_sizes.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string message = input.ConsumeRemainingBytesAsString();

  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (std::size_t cut : cut_sizes) {
    const std::size_t take = std::min(cut, message.size() - at);
    pieces.push_back(message.substr(at, take));  // empty slices too: gRPC may hand those over
    at += take;
  }
  pieces.push_back(message.substr(at));

  auto whole = decode_direct_call_response(buffer_of({message}));
  auto split = decode_direct_call_response(buffer_of(pieces));
  FUZZ_CHECK(whole.has_value() == split.has_value());

  vireo::runtime::v1::CallFunctionResponse reference;
  const bool reference_ok = reference.ParseFromString(message);
  if (!whole) {
    FUZZ_CHECK(whole.error() == split.error());
    FUZZ_CHECK(!whole.error().empty());
    return 0;
  }
  FUZZ_CHECK(reference_ok);
  for (const auto* chunk : {&*whole, &*split}) {
    const std::string bytes = chunk->to_string();
    FUZZ_CHECK(chunk->size() == bytes.size());
    FUZZ_CHECK(bytes == reference.feather_stream());
    std::string copied(chunk->size(), '\xAA');
    chunk->copy_to(copied.data());
    FUZZ_CHECK(copied == bytes);
  }
  return 0;
}
