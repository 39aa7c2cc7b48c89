// Protobuf decoding of every response the clients receive, through the paths the clients use:
// the volume service's answers through volume_client::decode_response (one message per Connect
// body), the remote-call and auth answers through the gRPC deserializer of
// grpc_support::DecodedResponse. The first input byte picks the message type, the rest is the
// message.
//
// Invariants: nothing escapes; a decoded message re-encodes (deterministically) to bytes that
// decode to an equal message, and that re-encoding is a fixed point; gRPC's decoder and
// libprotobuf agree on which messages decode.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpc/grpc.h>
#include <grpcpp/support/slice.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "quiet_protobuf.h"
#include "grpc_support/unary_call.h"
#include "vireo/runtime/v1/remote_call.pb.h"
#include "vireo/server/v1/auth.pb.h"
#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/protobuf_codec.h"

namespace {

namespace v2 = vireo::volume::v2;
namespace runtime = vireo::runtime::v1;
namespace server = vireo::server::v1;

// Map fields make plain serialization order-dependent; the deterministic one sorts map keys.
std::string deterministic_bytes(const google::protobuf::MessageLite& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    FUZZ_CHECK(message.SerializeToCodedStream(&coded));
  }
  return out;
}

template <class T>
void check_round_trip(const T& decoded) {
  const std::string once = deterministic_bytes(decoded);
  auto again = vireo::volume_client::decode_response<T>(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(deterministic_bytes(*again) == once);
}

// A volume service answer, as the Connect transport decodes it.
template <class T>
void volume_answer(std::string_view bytes) {
  auto decoded = vireo::volume_client::decode_response<T>(bytes);
  T reference;
  FUZZ_CHECK(decoded.has_value() == reference.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  if (!decoded) {
    FUZZ_CHECK(decoded.error().kind() == vireo::volume_client::VolumeClientError::Kind::decoding);
    return;
  }
  check_round_trip(*decoded);
}

// A gRPC answer, as the unary-call helper decodes it (from a ByteBuffer, in two slices so the
// zero-copy reader crosses a slice boundary).
template <class T>
void grpc_answer(std::string_view bytes) {
  const std::size_t half = bytes.size() / 2;
  grpc::Slice slices[] = {grpc::Slice(bytes.data(), half), grpc::Slice(bytes.data() + half, bytes.size() - half)};
  grpc::ByteBuffer buffer(slices, 2);
  vireo::grpc_support::DecodedResponse<T> decoded;
  FUZZ_CHECK((grpc::SerializationTraits<vireo::grpc_support::DecodedResponse<T>>::Deserialize(&buffer, &decoded).ok()));
  T reference;
  FUZZ_CHECK(decoded.undecodable != reference.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  if (!decoded.undecodable) check_round_trip(decoded.message);
}

using Decoder = void (*)(std::string_view);

constexpr Decoder kDecoders[] = {
    // Volume service answers (Connect, protobuf bodies).
    volume_answer<v2::CreateVolumeResponse>,
    volume_answer<v2::DeleteVolumeResponse>,
    volume_answer<v2::GetVolumeResponse>,
    volume_answer<v2::ListVolumesResponse>,
    volume_answer<v2::ListVolumeVersionsResponse>,
    volume_answer<v2::CreateRefResponse>,
    volume_answer<v2::DeleteRefResponse>,
    volume_answer<v2::ListRefsResponse>,
    volume_answer<v2::ListFilesResponse>,
    volume_answer<v2::GetFileResponse>,
    volume_answer<v2::RequestUploadUrLsResponse>,
    volume_answer<v2::CommitVersionResponse>,
    volume_answer<v2::GetCommitStatusResponse>,
    // Remote-call and auth answers (gRPC).
    grpc_answer<runtime::CallFunctionResponse>,
    grpc_answer<runtime::EnqueueRemoteCallResponse>,
    grpc_answer<runtime::PollRemoteCallResponse>,
    grpc_answer<runtime::PurgeQueueResponse>,
    grpc_answer<server::GetInternalWorkingTokenResponse>,
};
constexpr std::size_t kDecoderCount = sizeof(kDecoders) / sizeof(kDecoders[0]);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quiet_protobuf_logs();
  grpc_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  kDecoders[data[0] % kDecoderCount](message);
  return 0;
}
