// Conversion of a finished gRPC call's outcome into the status value the libraries carry.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <string>
#include <utility>
#include <vector>

namespace vireo::service_auth {

struct CallStatus {
  int code = 0;
  std::string message;
  std::string details;
  std::vector<std::pair<std::string, std::string>> metadata;  // trailing metadata, in order

  // "status: <CodeName>, message: ..., details: ..., metadata: ..." (common/grpc_status_text.h).
  [[nodiscard]] std::string text() const;
};

// The status of a finished call, with the server's trailing metadata from `context`.
CallStatus call_status(const grpc::Status& status, const grpc::ClientContext& context);

}  // namespace vireo::service_auth
