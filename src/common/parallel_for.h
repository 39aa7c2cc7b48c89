// parallel_for: runs `work(i, cancel)` for i in [0, count) with at most max(limit, 1) calls in
// flight, returning the results in index order or the first error.
//
//   auto sizes = parallel_for<std::uint64_t, VolumeClientError>(
//       files.size(), file_concurrency, cancel,
//       [&](std::size_t i, const CancellationToken& item_cancel) -> std::expected<std::uint64_t, VolumeClientError> {
//         return upload_file(files[i], item_cancel);
//       });
//
// The calling thread works through the items itself; up to limit - 1 helpers go to a pool (the
// shared Executor unless one is given) and join in when a worker takes them. The caller never
// waits for a helper that has not started: once no item is left to claim, it closes the job, so a
// helper starting later returns at once, and it waits only for the helpers still running an item.
// The call therefore completes even when the pool is at its cap and no helper ever runs — nested
// use cannot deadlock, it only runs narrower.
//
// Cancellation: every item gets the same child of `cancel`. The first error stops new items from
// starting and cancels that child, so items still running see their token fire; errors after the
// first are dropped. Cancelling `cancel` reaches the items the same way, but parallel_for does
// not invent an error for it: the items observe their token and return their own.
//
// REQUIRES: `work` does not throw and may be called from several threads at once (distinct i).
// Returns only when no call of `work` is running any more; `work` is destroyed before it returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/cancellation.h"
#include "common/executor.h"

namespace vireo::common {

template <typename T, typename E, typename Work>
std::expected<std::vector<T>, E> parallel_for(Executor& pool, std::size_t count, std::size_t limit,
                                              const CancellationToken& cancel, Work work) {
  static_assert(std::is_invocable_r_v<std::expected<T, E>, Work&, std::size_t, const CancellationToken&>,
                "work must be callable as work(std::size_t, const CancellationToken&) -> std::expected<T, E>");
  // Shared with the helpers, which may start (and find the job closed) after the call returned.
  struct Job {
    Job(std::size_t n, Work w, CancellationToken token)
        : results(n), work(std::move(w)), items_cancel(std::move(token)) {}

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::optional<T>> results;
    // Reset by the caller once no helper can call them any more.
    std::optional<Work> work;
    std::optional<CancellationToken> items_cancel;

    std::mutex mutex;
    std::condition_variable helpers_done;
    std::optional<E> first_error;     // guarded by `mutex`
    std::size_t helpers_running = 0;  // guarded by `mutex`
    bool closed = false;              // guarded by `mutex`: no helper may join any more

    // Claims and runs items until none is left or one has failed.
    void drain() {
      while (!failed.load(std::memory_order_acquire)) {
        const std::size_t i = next.fetch_add(1);
        if (i >= results.size()) return;
        std::expected<T, E> outcome = (*work)(i, *items_cancel);
        if (outcome) {
          results[i].emplace(std::move(*outcome));
          continue;
        }
        bool first = false;
        {
          std::lock_guard lock(mutex);
          first = !first_error.has_value();
          if (first) first_error.emplace(std::move(outcome.error()));
          failed.store(true, std::memory_order_release);
        }
        // Outside the lock: cancel callbacks (gRPC TryCancel, nested children) may take their time.
        if (first) items_cancel->cancel();
      }
    }

    void help() {
      {
        std::lock_guard lock(mutex);
        if (closed) return;
        ++helpers_running;
      }
      drain();
      std::lock_guard lock(mutex);
      if (--helpers_running == 0) helpers_done.notify_all();
    }
  };

  if (count == 0) return std::vector<T>{};
  auto job = std::make_shared<Job>(count, std::move(work), cancel.child());
  const std::size_t helpers = std::min(std::max<std::size_t>(limit, 1), count) - 1;
  for (std::size_t h = 0; h < helpers; ++h) pool.submit([job] { job->help(); });
  job->drain();
  {
    std::unique_lock lock(job->mutex);
    job->closed = true;
    job->helpers_done.wait(lock, [&] { return job->helpers_running == 0; });
  }
  // Helpers still queued keep `job` alive; what the caller lent it must not outlive the call, and
  // the child token's link in `cancel` goes with it.
  job->work.reset();
  job->items_cancel.reset();
  if (job->first_error) return std::unexpected(std::move(*job->first_error));
  std::vector<T> out;
  out.reserve(count);
  for (auto& result : job->results) out.push_back(std::move(*result));
  job->results = {};
  return out;
}

// The same on the process's shared pool.
template <typename T, typename E, typename Work>
std::expected<std::vector<T>, E> parallel_for(std::size_t count, std::size_t limit, const CancellationToken& cancel,
                                              Work work) {
  return parallel_for<T, E>(Executor::shared(), count, limit, cancel, std::move(work));
}

}  // namespace vireo::common
