/*
 * Connects to the auth service and calls GetInternalWorkingToken. build_channel validates the
 * endpoint and user agent and picks TLS or plaintext. bearer_header_value turns a token into a
 * checked "Bearer" header value. build_auth_client_with_token combines both into an AuthClient,
 * which adds the bearer header to each call and applies a fresh per-call deadline.
 */
#include "service_auth/auth_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "grpc_support/channel_credentials.h"
#include "grpc_support/endpoint_uri.h"
#include "grpc_support/header_value.h"
#include "grpc_support/unary_call.h"

namespace vireo::service_auth {
namespace {

constexpr const char* kGetInternalWorkingTokenPath = "/vireo.server.v1.AuthService/GetInternalWorkingToken";

}  // namespace

std::expected<std::shared_ptr<grpc::Channel>, std::string> build_channel(
    std::string_view endpoint, const std::optional<std::string>& user_agent) {
  auto uri = grpc_support::parse_endpoint_uri(endpoint);
  if (!uri) return std::unexpected("invalid endpoint URI: " + uri.error());
  grpc::ChannelArguments arguments;
  if (user_agent) {
    // The user agent is checked as a header value before gRPC is given it as a prefix.
    if (!grpc_support::is_valid_header_value(*user_agent)) {
      return std::unexpected(std::string("invalid user agent: failed to parse header value"));
    }
    arguments.SetUserAgentPrefix(*user_agent);
  }
  // Only the exact scheme "https" selects TLS credentials; any other scheme that parses gets
  // plaintext.
  auto credentials = grpc_support::channel_credentials(uri->scheme == "https");
  if (!credentials) return std::unexpected("TLS config error: " + credentials.error());
  // CreateCustomChannel connects lazily: the first call opens the connection.
  return grpc::CreateCustomChannel(uri->grpc_target(), *credentials, arguments);
}

// `method_` is built from `channel_`, so `channel_` must stay declared before it: members
// initialise in declaration order.
AuthClient::AuthClient(std::shared_ptr<grpc::Channel> channel, BearerInterceptor bearer,
                       std::chrono::nanoseconds rpc_timeout)
    : channel_(std::move(channel)),
      method_(kGetInternalWorkingTokenPath, grpc::internal::RpcMethod::NORMAL_RPC, channel_),
      bearer_(std::move(bearer)),
      rpc_timeout_(rpc_timeout) {}

std::expected<vireo::server::v1::GetInternalWorkingTokenResponse, std::string>
AuthClient::get_internal_working_token(const vireo::server::v1::GetInternalWorkingTokenRequest& request,
                                       const common::CancellationToken& cancel) const {
  // A fresh header map for each call, so headers never carry over between calls.
  HeaderMap headers;
  bearer_.call(headers);
  auto response = grpc_support::unary_call<vireo::server::v1::GetInternalWorkingTokenResponse>(
      channel_, method_, request, headers, grpc_support::deadline_after(rpc_timeout_), cancel);
  if (!response) return std::unexpected(response.error().text());
  return std::move(*response);
}

std::expected<common::SecretString, std::string> bearer_header_value(const common::SecretString& token,
                                                                     std::string_view label) {
  std::string value;
  // 7 is the length of "Bearer ". Reserving the full length lets both appends fill a single
  // buffer.
  value.reserve(7 + token.size());
  value.append("Bearer ").append(token.expose());
  common::SecretString header(std::move(value));
  // The check runs on the assembled header. The error names only the label, never the token.
  if (!grpc_support::is_valid_header_value(header.expose())) {
    return std::unexpected(std::string(label) + " token contains invalid header characters");
  }
  return header;
}

std::expected<std::unique_ptr<AuthClient>, std::string> build_auth_client_with_token(
    const AuthClientSettings& settings, const common::SecretString& token, std::string_view label) {
  auto channel = build_channel(settings.auth_endpoint, settings.user_agent);
  if (!channel) return std::unexpected(channel.error());
  auto header = bearer_header_value(token, label);
  if (!header) return std::unexpected(header.error());
  return std::make_unique<AuthClient>(std::move(*channel), BearerInterceptor(std::move(*header)),
                                      settings.rpc_timeout);
}

}  // namespace vireo::service_auth
