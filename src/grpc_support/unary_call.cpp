/*
 * Helpers behind unary_call: a deadline on the system clock, header and deadline setup on a
 * ClientContext, and conversion of a finished call's status and trailing metadata into a
 * GrpcStatus.
 */
#include "grpc_support/unary_call.h"

namespace vireo::grpc_support {

Deadline deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::system_clock::now();
  // Tests the headroom before adding, so the sum cannot overflow; a timeout that is too large
  // means no deadline.
  if (timeout > std::chrono::system_clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
}

void prepare_context(grpc::ClientContext& context, const HeaderMap& headers, Deadline deadline) {
  for (const auto& [key, value] : headers.entries()) context.AddMetadata(key, value);
  if (deadline) context.set_deadline(*deadline);
}

GrpcStatus received_status(const grpc::Status& status, const grpc::ClientContext& context) {
  GrpcStatus result;
  result.code = static_cast<int>(status.error_code());
  result.message = status.error_message();
  result.details = status.error_details();
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    // Copies the non-owning key and value views into owned strings.
    result.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return result;
}

}  // namespace vireo::grpc_support
