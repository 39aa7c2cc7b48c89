// The two request interceptors of service authentication. Each runs synchronously on an outgoing
// call's headers before the call is sent:
//
//   BearerInterceptor        the exchange token, on the provider's own calls to the auth service;
//   WorkingTokenInterceptor  the current working token, on every remote call.
//
// Both set `authorization` and `x-vireo-server`, replacing values the caller put there.
// Thread safety: `call` is const and may run concurrently on any threads.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/secret_string.h"
#include "grpc_support/header_map.h"
#include "service_auth/working_token_cell.h"

namespace vireo::service_auth {

using grpc_support::HeaderMap;

inline constexpr const char* kAuthorizationHeader = "authorization";
inline constexpr const char* kServerHeader = "x-vireo-server";
inline constexpr const char* kServerHeaderValue = "go-api";

// Status code and message with which an interceptor refuses a call before anything is sent.
struct InterceptorRejection {
  int code = 0;
  std::string message;
};

class BearerInterceptor {
 public:
  // `header_value` is "Bearer <exchange token>", already validated as a header value.
  explicit BearerInterceptor(common::SecretString header_value) : header_value_(std::move(header_value)) {}

  void call(HeaderMap& headers) const;

 private:
  common::SecretString header_value_;
};

class WorkingTokenInterceptor {
 public:
  explicit WorkingTokenInterceptor(std::shared_ptr<const WorkingTokenCell> cell) : cell_(std::move(cell)) {}

  // Fails with UNAUTHENTICATED (16) "working token not yet available" while the cell is empty.
  [[nodiscard]] std::expected<void, InterceptorRejection> call(HeaderMap& headers) const;

  // The `authorization` value calls carry now (null before the first token).
  [[nodiscard]] std::shared_ptr<const common::SecretString> current_header_value() const { return cell_->get(); }

 private:
  std::shared_ptr<const WorkingTokenCell> cell_;
};

}  // namespace vireo::service_auth
