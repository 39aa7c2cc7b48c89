/*
 * Renders a GrpcStatus as one line of text. The numeric code becomes its canonical name, and the
 * message, details and every metadata key and value go through the common quoting helpers.
 */
#include "grpc_support/status.h"

#include <iterator>

#include "common/quoted_text.h"

namespace vireo::grpc_support {

std::string grpc_code_name(int code) {
  static constexpr const char* kNames[] = {
      "Ok",       "Cancelled",     "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",    "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The code indexes the table directly: 14 gives "Unavailable", while -1 gives "Code(-1)" and 17
  // gives "Code(17)".
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string GrpcStatus::text() const {
  std::string meta = "MetadataMap { headers: {";
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) meta += ", ";
    meta += common::quoted_text(metadata[i].first) + ": " + common::quoted_text(metadata[i].second);
  }
  meta += "} }";
  return "status: " + grpc_code_name(code) + ", message: " + common::quoted_text(message) +
         ", details: " + common::byte_literal(details) + ", metadata: " + meta;
}

}  // namespace vireo::grpc_support
