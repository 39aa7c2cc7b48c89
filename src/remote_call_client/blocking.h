// BlockingRemoteCallClient: what the Python class holds for its whole life.
//
// The client's operations already block their calling thread and take a cancellation token, so
// this is the owning handle plus the connect step; the Python layer runs each operation through
// its blocking bridge (GIL released, Ctrl-C cancels the token). The refresh thread of service
// authentication lives inside the client and stops when the last handle is dropped.
#pragma once

#include <expected>
#include <memory>

#include "common/cancellation.h"
#include "remote_call_client/client.h"
#include "remote_call_client/config.h"
#include "remote_call_client/error.h"

namespace vireo::remote_call_client {

class BlockingRemoteCallClient {
 public:
  // Connects (RemoteCallClient::connect); `cancel` aborts the connection attempt and the first
  // token exchange. A refresh thread that cannot be started is a Runtime error.
  [[nodiscard]] static std::expected<BlockingRemoteCallClient, RemoteCallError> connect(
      RemoteCallClientConfig config, const common::CancellationToken& cancel);

  // A shared handle to the client, to keep it alive for the duration of an operation.
  [[nodiscard]] std::shared_ptr<const RemoteCallClient> client() const noexcept { return client_; }

 private:
  explicit BlockingRemoteCallClient(std::shared_ptr<const RemoteCallClient> client) : client_(std::move(client)) {}
  std::shared_ptr<const RemoteCallClient> client_;
};

}  // namespace vireo::remote_call_client
