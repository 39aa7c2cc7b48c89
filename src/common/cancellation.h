// CancellationToken: a shared flag that lets one party stop work another party is waiting on.
//
// The Python blocking bridge cancels a token when Ctrl-C arrives; every wait inside the libraries
// observes it: sleeps use `wait_for`, gRPC calls and HTTP transfers register an `on_cancel`
// callback (ClientContext::TryCancel, a flag read by the transfer-progress callback).
//
//   CancellationToken token;
//   auto registration = token.on_cancel([&] { context.TryCancel(); });
//   if (token.wait_for(std::chrono::milliseconds(250))) return cancelled_error();
//
// A child token (`child()`) is cancelled with its parent and can also be cancelled on its own
// without touching the parent: `parallel_for` hands its items a child so that its first error
// stops the siblings still running while the caller's token stays as it was.
//
// Thread safety: all members may be called from any thread. Copies share one state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vireo::common {

class CancellationToken {
 public:
  // Keeps an `on_cancel` callback registered for its lifetime. Its destructor waits for a callback
  // that is running right now, so whatever the callback captured may be destroyed right after.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class CancellationToken;
    struct State;
    Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancellationToken();

  // Marks the token cancelled, wakes every `wait_for` and runs the registered callbacks once.
  void cancel() const;

  [[nodiscard]] bool is_cancelled() const noexcept;

  // Sleeps for `duration` unless cancelled first. Returns true if the token is (or became)
  // cancelled, false if the whole duration elapsed.
  [[nodiscard]] bool wait_for(std::chrono::nanoseconds duration) const;

  // Runs `callback` when the token is cancelled; immediately (on this thread) if it already is.
  // Callbacks must be short and must not call back into this token.
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  // A new token that is cancelled when this one is (at once if this one already is) and that can
  // be cancelled by itself without affecting this one. The link lives as long as the child's
  // state: once every copy of the child is gone, this token no longer holds anything for it.
  [[nodiscard]] CancellationToken child() const;

  // Callbacks and child links registered right now (for tests and diagnostics).
  [[nodiscard]] std::size_t registration_count() const;

 private:
  std::shared_ptr<Registration::State> state_;
};

}  // namespace vireo::common
