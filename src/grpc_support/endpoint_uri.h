// Parsing of service endpoint URIs ("https://host:443", "http://127.0.0.1:50051", "host:1") into
// the parts a gRPC channel needs.
//
// The accepted syntax is that of an absolute HTTP URI (scheme "://" authority [path]) or a bare
// authority (host[:port]). The reasons of a refusal are short phrases such as "invalid uri
// character", "invalid authority" or "invalid port".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vireo::grpc_support {

struct EndpointUri {
  std::string scheme;  // empty when the text has no "://"
  std::string host;    // IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;

  // "host:port" with the URI's port, or 443 for the scheme "https" and 80 otherwise.
  [[nodiscard]] std::string host_and_port() const;

  // The gRPC channel target: DNS resolution of `host_and_port()`.
  [[nodiscard]] std::string grpc_target() const { return "dns:///" + host_and_port(); }
};

[[nodiscard]] std::expected<EndpointUri, std::string> parse_endpoint_uri(std::string_view text);

}  // namespace vireo::grpc_support
