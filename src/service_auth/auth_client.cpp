#include "service_auth/auth_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "service_auth/channel_credentials.h"
#include "service_auth/endpoint_uri.h"
#include "service_auth/grpc_status.h"
#include "service_auth/header_value.h"
#include "service_auth/unary_call.h"

namespace vireo::service_auth {
namespace {

constexpr const char* kGetInternalWorkingTokenPath = "/vireo.server.v1.AuthService/GetInternalWorkingToken";

// now + timeout on the clock gRPC deadlines use; nullopt when the sum would overflow.
std::optional<std::chrono::system_clock::time_point> deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::system_clock::now();
  if (timeout > std::chrono::system_clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
}

}  // namespace

std::expected<std::shared_ptr<grpc::Channel>, std::string> build_channel(
    std::string_view endpoint, const std::optional<std::string>& user_agent) {
  auto uri = parse_endpoint_uri(endpoint);
  if (!uri) return std::unexpected("invalid endpoint URI: " + uri.error());
  grpc::ChannelArguments arguments;
  if (user_agent) {
    if (!is_valid_header_value(*user_agent)) {
      return std::unexpected(std::string("invalid user agent: failed to parse header value"));
    }
    arguments.SetUserAgentPrefix(*user_agent);
  }
  auto credentials = channel_credentials(uri->scheme == "https");
  if (!credentials) return std::unexpected("TLS config error: " + credentials.error());
  // CreateCustomChannel connects lazily: the first call opens the connection.
  return grpc::CreateCustomChannel(uri->grpc_target(), *credentials, arguments);
}

AuthClient::AuthClient(std::shared_ptr<grpc::Channel> channel, BearerInterceptor bearer,
                       std::chrono::nanoseconds rpc_timeout)
    : channel_(std::move(channel)),
      method_(kGetInternalWorkingTokenPath, grpc::internal::RpcMethod::NORMAL_RPC, channel_),
      bearer_(std::move(bearer)),
      rpc_timeout_(rpc_timeout) {}

std::expected<vireo::server::v1::GetInternalWorkingTokenResponse, std::string>
AuthClient::get_internal_working_token(const vireo::server::v1::GetInternalWorkingTokenRequest& request,
                                       const common::CancellationToken& cancel) const {
  grpc::ClientContext context;
  if (auto deadline = deadline_after(rpc_timeout_)) context.set_deadline(*deadline);
  HeaderMap headers;
  bearer_.call(headers);
  for (const auto& [key, value] : headers.entries()) context.AddMetadata(key, value);
  vireo::server::v1::GetInternalWorkingTokenResponse response;
  grpc::Status status;
  {
    auto registration = cancel.on_cancel([&context] { context.TryCancel(); });
    status = blocking_unary_call(channel_, method_, &context, request, &response);
  }
  if (!status.ok()) return std::unexpected(call_status(status, context).text());
  return response;
}

std::expected<common::SecretString, std::string> bearer_header_value(const common::SecretString& token,
                                                                     std::string_view label) {
  std::string value;
  value.reserve(7 + token.size());
  value.append("Bearer ").append(token.expose());
  common::SecretString header(std::move(value));
  if (!is_valid_header_value(header.expose())) {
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
