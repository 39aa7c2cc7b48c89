// parallel_for: runs `work(i)` for i in [0, count) with at most max(limit, 1) calls in flight,
// returning the results in index order or the first error observed.
//
// The calling thread works through items too, and helpers come from the shared Executor (which
// grows instead of queueing behind busy workers), so nesting parallel_for inside a work item cannot
// deadlock. After the first failure no new item starts; items already running finish, and the call
// returns only when no call of `work` is running any more.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/executor.h"

namespace vireo::common {

template <typename T, typename E, typename Work>
std::expected<std::vector<T>, E> parallel_for(std::size_t count, std::size_t limit, Work work) {
  struct Shared {
    explicit Shared(std::size_t n, Work w) : results(n), work(std::move(w)) {}
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::optional<T>> results;
    std::optional<E> first_error;
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 1;  // the caller
    Work work;

    // Claims and runs items until none is left or one has failed.
    void drain() {
      while (!failed.load(std::memory_order_acquire)) {
        std::size_t i = next.fetch_add(1);
        if (i >= results.size()) break;
        std::expected<T, E> outcome = work(i);
        if (outcome) {
          results[i].emplace(std::move(*outcome));
        } else {
          std::lock_guard lock(mutex);
          if (!first_error) first_error.emplace(std::move(outcome.error()));
          failed.store(true, std::memory_order_release);
        }
      }
    }
  };
  if (count == 0) return std::vector<T>{};
  auto shared = std::make_shared<Shared>(count, std::move(work));
  std::size_t helpers = std::min(std::max<std::size_t>(limit, 1), count) - 1;
  shared->running += helpers;
  for (std::size_t h = 0; h < helpers; ++h) {
    Executor::shared().submit([shared] {
      shared->drain();
      std::lock_guard lock(shared->mutex);
      if (--shared->running == 0) shared->idle.notify_all();
    });
  }
  shared->drain();
  {
    std::unique_lock lock(shared->mutex);
    --shared->running;
    shared->idle.wait(lock, [&] { return shared->running == 0; });
  }
  if (shared->first_error) return std::unexpected(std::move(*shared->first_error));
  std::vector<T> out;
  out.reserve(count);
  for (auto& r : shared->results) out.push_back(std::move(*r));
  return out;
}

}  // namespace vireo::common
