// run_interruptible: the core of the blocking bridge, free of any Python dependency.
//
// Runs `operation(token)` on a worker of the shared Executor while the calling thread waits in
// slices; after each slice it asks `should_interrupt()` (the Python layer checks for pending
// signals there). When that says yes, the token is cancelled and the call still waits for the
// operation to return, so no work is left running behind the caller: every wait inside the
// libraries observes the token, which makes that second wait short. When the pool is at its cap
// the operation waits for a free worker; an interrupt meanwhile still cancels it (it then starts
// with its token cancelled and returns promptly).
//
// Returns the operation's result and whether an interrupt was requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "common/cancellation.h"
#include "common/executor.h"

namespace vireo::common {

template <typename T>
struct InterruptibleOutcome {
  T value;
  bool interrupted = false;
};

template <typename Operation, typename ShouldInterrupt>
auto run_interruptible(Operation&& operation, ShouldInterrupt&& should_interrupt,
                       std::chrono::milliseconds slice = std::chrono::milliseconds(10))
    -> InterruptibleOutcome<std::invoke_result_t<Operation&, const CancellationToken&>> {
  using T = std::invoke_result_t<Operation&, const CancellationToken&>;
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_signal;
    std::optional<T> result;
  };
  CancellationToken token;
  auto shared = std::make_shared<Shared>();
  // The operation is referenced, not copied: the caller does not return before it completes.
  Executor::shared().submit([shared, token, &operation] {
    T value = operation(token);
    {
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(value));
    }
    // Notified after unlocking, so the woken caller does not at once block on the mutex again
    // (`shared` stays alive through this lambda's copy).
    shared->done_signal.notify_all();
  });
  bool interrupted = false;
  std::unique_lock lock(shared->mutex);
  while (!shared->result) {
    if (shared->done_signal.wait_for(lock, slice, [&] { return shared->result.has_value(); })) break;
    if (interrupted) continue;
    lock.unlock();
    if (should_interrupt()) {
      interrupted = true;
      token.cancel();
    }
    lock.lock();
  }
  return {std::move(*shared->result), interrupted};
}

}  // namespace vireo::common
