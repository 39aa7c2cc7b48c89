#include "remote_call_client/channel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <absl/synchronization/mutex.h>

#include <chrono>
#include <climits>
#include <future>
#include <mutex>

namespace vireo::remote_call_client {
namespace {

constexpr auto kStateWaitSlice = std::chrono::milliseconds(50);
constexpr auto kProbeTimeout = std::chrono::seconds(5);

int channel_limit(std::optional<std::size_t> limit) {
  if (!limit) return -2;  // not set
  return *limit > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(*limit);  // -1: unlimited
}

// gRPC does not expose why a channel failed to connect, but a call that is not willing to wait
// for a connection fails at once with that reason. The health-check path is harmless should the
// connection have come up in the meantime.
std::string failure_description(const std::shared_ptr<grpc::Channel>& channel, const std::string& target) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(std::chrono::system_clock::now() + kProbeTimeout);
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  grpc::Status status = done.get_future().get();
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE && !status.error_message().empty()) {
    return status.error_message();
  }
  return "failed to connect to " + target;
}

// The system's Abseil may be built with assertions on, which makes every absl::Mutex operation in
// gRPC maintain a lock-order graph for deadlock detection: a debugging aid that costs a
// noticeable share of each call's CPU time. Turned off once, process-wide.
void disable_mutex_deadlock_detection() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace

std::expected<std::shared_ptr<grpc::Channel>, RemoteCallError> connect_channel(
    const grpc_support::EndpointUri& endpoint, std::shared_ptr<grpc::ChannelCredentials> credentials,
    const MessageSizeLimits& limits, const common::CancellationToken& cancel) {
  disable_mutex_deadlock_detection();
  grpc::ChannelArguments arguments;
  if (int receive = channel_limit(limits.max_decoding_message_size); receive != -2) {
    arguments.SetMaxReceiveMessageSize(receive);
  }
  if (int send = channel_limit(limits.max_encoding_message_size); send != -2) {
    arguments.SetMaxSendMessageSize(send);
  }
  // The client never retries; gRPC's transparent retries would also cost a buffering filter on
  // every call.
  arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  const std::string target = endpoint.grpc_target();
  auto channel = grpc::CreateCustomChannel(target, credentials, arguments);

  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::unexpected(RemoteCallError::Transport{failure_description(channel, endpoint.host_and_port())});
    }
    if (cancel.is_cancelled()) return std::unexpected(RemoteCallError::Transport{"connection attempt cancelled"});
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + kStateWaitSlice);
    state = channel->GetState(/*try_to_connect=*/true);
  }
  return channel;
}

}  // namespace vireo::remote_call_client
