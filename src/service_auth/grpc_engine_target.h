// grpc_engine_target_from_url: turns the configured gRPC engine URL or address into a channel
// target (host and port, no path) and whether the channel uses TLS.
#pragma once

#include <string>
#include <string_view>

namespace vireo::service_auth {

struct GrpcEngineTarget {
  std::string target;
  bool use_tls = true;
};

// Local addresses (text starting with "localhost", "127.0.0.1" or "10.") are plaintext; otherwise
// only the exact scheme "http" is plaintext and everything else, a missing scheme included, uses
// TLS. Trailing slashes and anything from the first "/" after the authority are dropped; no default
// port is added and the host keeps its case. Never fails.
GrpcEngineTarget grpc_engine_target_from_url(std::string_view url);

}  // namespace vireo::service_auth
