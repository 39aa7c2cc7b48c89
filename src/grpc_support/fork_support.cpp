#include "grpc_support/fork_support.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace vireo::grpc_support {
namespace {

// Set in the child by the fork handler; copied into every later descendant with the memory.
std::atomic<bool> g_forked_after_grpc{false};

void after_fork_in_child() { g_forked_after_grpc.store(true); }

}  // namespace

void note_grpc_started() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, after_fork_in_child); });
}

std::expected<void, std::string> refuse_grpc_after_fork() {
  if (g_forked_after_grpc.load()) return std::unexpected(std::string(kForkedAfterGrpcMessage));
  return {};
}

}  // namespace vireo::grpc_support
