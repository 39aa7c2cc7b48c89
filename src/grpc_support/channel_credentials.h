// Channel credentials for the platform's gRPC services: TLS with the trusted roots of
// trusted_roots.h (server name from the channel target's host, HTTP/2 by ALPN, no client
// certificate), or plaintext.
#pragma once

#include <grpcpp/security/credentials.h>

#include <expected>
#include <memory>
#include <string>

namespace vireo::grpc_support {

// Fails (with the cause as text) only when TLS is requested and no root certificate is found.
[[nodiscard]] std::expected<std::shared_ptr<grpc::ChannelCredentials>, std::string> channel_credentials(bool use_tls);

}  // namespace vireo::grpc_support
