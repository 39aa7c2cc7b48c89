// The auth service's answer to GetInternalWorkingToken, from the bytes on the wire to what the
// token provider keeps: the gRPC decoder (grpc_support::DecodedResponse), the expiry conversion
// (timestamp_to_system_time) and the bearer header built from the token (bearer_header_value).
//
// Invariants: nothing escapes; an expiry is accepted exactly when seconds >= 0, nanos within
// 0..999,999,999 and the instant fits the clock, and then equals seconds * 1e9 + nanos
// nanoseconds after the epoch (the same for an explicit Timestamp taken from the input); an
// absent expiry is "missing"; the header is "Bearer <token>" exactly when that is printable ASCII.
#include <google/protobuf/timestamp.pb.h>
#include <grpc/grpc.h>
#include <grpcpp/support/slice.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "common/secret_string.h"
#include "fuzz_support.h"
#include "quiet_protobuf.h"
#include "grpc_support/unary_call.h"
#include "service_auth/auth_client.h"
#include "service_auth/expiry.h"
#include "vireo/server/v1/auth.pb.h"

namespace {

using vireo::server::v1::GetInternalWorkingTokenResponse;

void check_expiry(const google::protobuf::Timestamp* timestamp) {
  auto expiry = vireo::service_auth::timestamp_to_system_time(timestamp, "GetInternalWorkingToken");
  if (timestamp == nullptr) {
    FUZZ_CHECK(!expiry && expiry.error() == "GetInternalWorkingToken: missing expires_at");
    return;
  }
  const std::int64_t seconds = timestamp->seconds();
  const std::int32_t nanos = timestamp->nanos();
  // In 128 bits nothing overflows: the instant is representable when it fits int64 nanoseconds.
  const __int128 total = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
  const bool valid = seconds >= 0 && nanos >= 0 && nanos <= 999'999'999 &&
                     total <= std::numeric_limits<std::int64_t>::max();
  FUZZ_CHECK(expiry.has_value() == valid);
  if (!expiry) {
    FUZZ_CHECK(expiry.error() == "GetInternalWorkingToken: invalid expiration");
    return;
  }
  FUZZ_CHECK(std::chrono::duration_cast<std::chrono::nanoseconds>(expiry->time_since_epoch()).count() ==
             static_cast<std::int64_t>(total));
}

void check_bearer(const std::string& token) {
  auto header = vireo::service_auth::bearer_header_value(vireo::common::SecretString(token), "working");
  bool printable = true;
  for (unsigned char c : token) printable = printable && c >= 32 && c <= 126;
  FUZZ_CHECK(header.has_value() == printable);
  if (header) {
    FUZZ_CHECK(header->expose() == "Bearer " + token);
  } else {
    FUZZ_CHECK(header.error() == "working token contains invalid header characters");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quiet_protobuf_logs();
  grpc_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // An explicit timestamp first (any 64-bit seconds, any 32-bit nanos), then an answer's bytes.
  google::protobuf::Timestamp explicit_timestamp;
  explicit_timestamp.set_seconds(input.ConsumeIntegral<std::int64_t>());
  explicit_timestamp.set_nanos(input.ConsumeIntegral<std::int32_t>());
  check_expiry(&explicit_timestamp);

  const std::string wire = input.ConsumeRemainingBytesAsString();
  grpc::Slice slice(wire.data(), wire.size());
  grpc::ByteBuffer buffer(&slice, 1);
  vireo::grpc_support::DecodedResponse<GetInternalWorkingTokenResponse> decoded;
  FUZZ_CHECK((grpc::SerializationTraits<vireo::grpc_support::DecodedResponse<GetInternalWorkingTokenResponse>>::
                  Deserialize(&buffer, &decoded)
                      .ok()));
  if (decoded.undecodable) return 0;
  const GetInternalWorkingTokenResponse& response = decoded.message;
  check_expiry(response.has_expires_at() ? &response.expires_at() : nullptr);
  check_bearer(response.access_token());
  return 0;
}
