// Semaphore: a counting semaphore whose waits observe a cancellation token, for concurrency
// limits that are slots rather than threads (signed-URL requests, file, pack and chunk transfers,
// a session's token refresh).
//
//   Semaphore slots(chunk_concurrency);                  // max(n, 1) permits
//   auto permit = slots.acquire(cancel);
//   if (!permit) return cancelled_error();               // AcquireError::cancelled or ::closed
//   transfer(...);                                        // the permit is released on scope exit
//
// Waiters are served first come, first served: a permit that frees up is handed to the waiter
// that has waited longest, and a new caller never overtakes a queued one. `close()` fails every
// waiter and every later `acquire`; permits already held stay valid and may still be released.
//
// Thread safety: every member may be called from any thread. A Permit may be released on a thread
// other than the one that acquired it, and may outlive the Semaphore it came from.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "common/cancellation.h"

namespace vireo::common {

enum class AcquireError {
  cancelled,  // the token fired while waiting
  closed,     // the semaphore was closed
};

class Semaphore {
 private:
  struct State;

 public:
  // One permit, held until destroyed, moved from, or `release()`d.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Gives the permit back now (nothing if it was already given back or moved from).
    void release() noexcept;
    [[nodiscard]] bool held() const noexcept { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A semaphore of max(permits, 1) permits.
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit at once when one is free and nobody is queued (whatever the token); otherwise waits
  // in arrival order until a permit is handed over, `cancel` fires (`cancelled`) or the semaphore
  // is closed (`closed`). A closed semaphore fails at once.
  [[nodiscard]] std::expected<Permit, AcquireError> acquire(const CancellationToken& cancel);

  // A permit when one is free, nobody is queued and the semaphore is open; never waits.
  [[nodiscard]] std::optional<Permit> try_acquire();

  // Fails every waiter and every later acquire with `closed`. Idempotent.
  void close();

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  // Permits free right now (for tests and diagnostics).
  [[nodiscard]] std::size_t available() const;
  // Callers waiting right now (for tests and diagnostics).
  [[nodiscard]] std::size_t waiting() const;

 private:
  const std::size_t capacity_;
  std::shared_ptr<State> state_;
};

}  // namespace vireo::common
