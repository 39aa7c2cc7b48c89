// gRPC across fork(): a child of a process in which gRPC has started refuses gRPC work.
//
// gRPC core keeps process-wide state (its pollers' epoll sets, the sockets of every channel, the
// event engine's threads and timers) that a forked child shares with its parent. A child that
// builds a channel of its own then reads or writes through the parent's state: it can receive
// another process's answer, cut the parent's connection, or hang. The gRPC this library is built
// against cannot repair that state around fork(): its event engine installs no fork handlers,
// and channels inherited by the child still fire closures on the child's copy of the poller
// (even with GRPC_ENABLE_FORK_SUPPORT and grpc_prefork/grpc_postfork_* in place). So a child
// forked after gRPC started fails at once, with a message that says what to do instead.
//
//   note_grpc_started();                                 // before creating any gRPC object
//   if (auto usable = refuse_grpc_after_fork(); !usable) return usable.error();
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <expected>
#include <string>

namespace vireo::grpc_support {

// The refusal of a process forked after gRPC started in one of its ancestors.
inline constexpr const char* kForkedAfterGrpcMessage =
    "this process was forked after gRPC started; use the spawn or forkserver start method";

// Records that this process is about to start gRPC (idempotent): children forked from now on
// refuse gRPC work.
void note_grpc_started();

// Empty where gRPC may be used; `kForkedAfterGrpcMessage` in a process forked (directly or not)
// from one in which gRPC had started.
[[nodiscard]] std::expected<void, std::string> refuse_grpc_after_fork();

}  // namespace vireo::grpc_support
