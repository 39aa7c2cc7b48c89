// DeadlineTimer: runs a short callback once a monotonic instant has passed, on one process-wide
// timer thread, so that a call with a deadline costs an entry in a sorted map, not a thread.
//
//   auto expiry = DeadlineTimer::shared().at(deadline, [token] { token.cancel(); });
//   ... work that observes `token` ...
//   // `expiry` going out of scope unschedules the callback, or waits for it if it is running.
//
// Callbacks run on the timer thread, one at a time, and must be short and must not schedule or
// unschedule timers themselves. A forked child gets a timer of its own on first use (the parent's
// thread does not exist there).
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace vireo::common {

class DeadlineTimer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Keeps one scheduled callback; destroying it unschedules the callback (waiting for it when it
  // is running right now, so whatever it captured may be destroyed right after).
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept : timer_(std::exchange(other.timer_, nullptr)), key_(other.key_) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    void reset();

   private:
    friend class DeadlineTimer;
    using Key = std::pair<TimePoint, std::uint64_t>;
    Handle(DeadlineTimer* timer, Key key) : timer_(timer), key_(key) {}
    DeadlineTimer* timer_ = nullptr;
    Key key_{};
  };

  // The process's timer (a new one in a forked child). Never destroyed: callbacks may be scheduled
  // until the very end of the process.
  static DeadlineTimer& shared();

  // Schedules `callback` to run once `when` has passed (promptly if it already has).
  [[nodiscard]] Handle at(TimePoint when, std::function<void()> callback);

  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

 private:
  DeadlineTimer();
  void run();
  void cancel(const Handle::Key& key);

  std::mutex mutex_;
  std::condition_variable changed_;  // an entry was added or removed, or a callback finished
  std::map<Handle::Key, std::function<void()>> entries_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_id_ = 0;  // the id of the callback running now, 0 for none
};

}  // namespace vireo::common
