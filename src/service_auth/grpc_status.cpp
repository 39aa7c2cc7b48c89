/*
 * Captures a finished gRPC call's code, message, details and server trailing metadata into a
 * CallStatus. Its text() renders these through the shared status formatter.
 */
#include "service_auth/grpc_status.h"

#include "common/grpc_status_text.h"

namespace vireo::service_auth {

std::string CallStatus::text() const {
  return common::grpc_status_text(code, message, details, metadata);
}

CallStatus call_status(const grpc::Status& status, const grpc::ClientContext& context) {
  CallStatus result;
  result.code = static_cast<int>(status.error_code());
  result.message = status.error_message();
  result.details = status.error_details();
  // Copies each key and value by data and size, because the metadata holds string_ref views tied
  // to the client context.
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    result.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return result;
}

}  // namespace vireo::service_auth
