// The provider's client of the platform's auth service (vireo.server.v1.AuthService), whose calls
// carry the exchange token through a BearerInterceptor.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/rpc_method.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "common/secret_string.h"
#include "service_auth/interceptors.h"
#include "vireo/server/v1/auth.grpc.pb.h"

namespace vireo::service_auth {

struct AuthClientSettings {
  std::string auth_endpoint;
  std::optional<std::string> user_agent;
  std::chrono::nanoseconds rpc_timeout = std::chrono::seconds(10);
};

// A lazily connected channel to `endpoint`: TLS when the URI scheme is exactly "https",
// plaintext HTTP/2 otherwise. Errors: "invalid endpoint URI: <cause>", "invalid user agent:
// <cause>", "TLS config error: <cause>". The per-call deadline is applied by AuthClient.
std::expected<std::shared_ptr<grpc::Channel>, std::string> build_channel(
    std::string_view endpoint, const std::optional<std::string>& user_agent);

class AuthClient {
 public:
  AuthClient(std::shared_ptr<grpc::Channel> channel, BearerInterceptor bearer, std::chrono::nanoseconds rpc_timeout);

  // One GetInternalWorkingToken call with the exchange token and the per-call deadline; a
  // cancellation of `cancel` cancels the call. A failure is returned as the status's text; a
  // response that arrives but cannot be decoded is INTERNAL "failed to decode
  // GetInternalWorkingTokenResponse".
  std::expected<vireo::server::v1::GetInternalWorkingTokenResponse, std::string> get_internal_working_token(
      const vireo::server::v1::GetInternalWorkingTokenRequest& request, const common::CancellationToken& cancel) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  grpc::internal::RpcMethod method_;
  BearerInterceptor bearer_;
  std::chrono::nanoseconds rpc_timeout_;
};

// The channel of `build_channel` plus a BearerInterceptor holding "Bearer <token>". A token that
// is not a valid header value fails with "<label> token contains invalid header characters".
std::expected<std::unique_ptr<AuthClient>, std::string> build_auth_client_with_token(
    const AuthClientSettings& settings, const common::SecretString& token, std::string_view label);

// "Bearer <token>" when that is a valid header value.
std::expected<common::SecretString, std::string> bearer_header_value(const common::SecretString& token,
                                                                     std::string_view label);

}  // namespace vireo::service_auth
