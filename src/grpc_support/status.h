// GrpcStatus: the outcome of a failed gRPC call as the libraries carry it, kept whole, and its
// text form for error messages:
//
//   status: <CodeName>, message: "<message>", details: b"<details>", metadata: MetadataMap { headers: {...} }
//
// Free of gRPC headers, so errors that hold a status (and their tests) do not pull gRPC in; the
// conversion from a finished call is `received_status` in grpc_support/unary_call.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vireo::grpc_support {

struct GrpcStatus {
  int code = 0;
  std::string message;
  std::string details;  // binary error details, as sent
  std::vector<std::pair<std::string, std::string>> metadata;  // trailing metadata, in order

  // "status: <CodeName>, message: <quoted message>, details: <byte literal>, metadata: <metadata>"
  [[nodiscard]] std::string text() const;
};

// The canonical name of a gRPC status code: "Ok", "Cancelled", ..., "Unauthenticated";
// "Code(<n>)" for codes outside 0..16.
[[nodiscard]] std::string grpc_code_name(int code);

}  // namespace vireo::grpc_support
