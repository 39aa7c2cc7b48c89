// The remote call client's single channel: created from the parsed endpoint with the message-size
// limits, and connected eagerly so that an unreachable service fails construction.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "common/cancellation.h"
#include "remote_call_client/error.h"
#include "grpc_support/endpoint_uri.h"

namespace vireo::remote_call_client {

struct MessageSizeLimits {
  std::optional<std::size_t> max_decoding_message_size;  // unset: gRPC's 4 MiB
  std::optional<std::size_t> max_encoding_message_size;  // unset: unlimited
};

// Creates the channel and waits until it is connected. A refused or unreachable address or a
// failed TLS handshake returns Transport with gRPC's description of the failure; so does a
// cancellation of `cancel`. There is no connect timeout of our own: gRPC's connection attempt
// ends by itself (refused at once, unreachable after its connect timeout).
[[nodiscard]] std::expected<std::shared_ptr<grpc::Channel>, RemoteCallError> connect_channel(
    const grpc_support::EndpointUri& endpoint, std::shared_ptr<grpc::ChannelCredentials> credentials,
    const MessageSizeLimits& limits, const common::CancellationToken& cancel);

}  // namespace vireo::remote_call_client
