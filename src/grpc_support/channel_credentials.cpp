/*
 * Builds gRPC channel credentials: plaintext when TLS is off, otherwise TLS rooted in
 * load_trusted_roots_pem, whose error text is passed through unchanged.
 */
#include "grpc_support/channel_credentials.h"

#include "grpc_support/trusted_roots.h"

namespace vireo::grpc_support {

std::expected<std::shared_ptr<grpc::ChannelCredentials>, std::string> channel_credentials(bool use_tls) {
  if (!use_tls) return grpc::InsecureChannelCredentials();
  auto roots = load_trusted_roots_pem();
  if (!roots) return std::unexpected(roots.error());
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(*roots);
  auto credentials = grpc::SslCredentials(options);
  if (!credentials) return std::unexpected("cannot create TLS credentials");
  return credentials;
}

}  // namespace vireo::grpc_support
