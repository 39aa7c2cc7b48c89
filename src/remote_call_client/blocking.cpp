/*
 * Connects the shared client and wraps it in the owning handle; a connect failure passes through
 * unchanged, so a handle always holds a connected client.
 */
#include "remote_call_client/blocking.h"

namespace vireo::remote_call_client {

std::expected<BlockingRemoteCallClient, RemoteCallError> BlockingRemoteCallClient::connect(
    RemoteCallClientConfig config, const common::CancellationToken& cancel) {
  auto client = RemoteCallClient::connect(std::move(config), cancel);
  if (!client) return std::unexpected(std::move(client.error()));
  return BlockingRemoteCallClient(std::move(*client));
}

}  // namespace vireo::remote_call_client
