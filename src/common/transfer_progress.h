// TransferProgress: counters an upload or a download publishes while it runs, for a caller that
// samples them (the Python layer calls the user's progress callback from them about ten times a
// second and once at the end).
//
//   TransferProgress progress;
//   ...run the transfer with &progress on a worker...
//   auto [files, files_total, bytes, bytes_total, skipped] = progress.snapshot();
//
// Every counter only grows. Totals grow as they become known (a batch's files once their sources
// are open, a file's size when its lookup answers); "done" counts finished work only (a file whose
// objects are all stored, verified downloaded content), so a retried transfer is never counted
// twice. `objects_skipped` counts objects the service already held, which were not transferred.
// Thread safety: lock-free; any number of writers and readers.
#pragma once

#include <atomic>
#include <cstdint>

namespace vireo::common {

struct TransferProgressSnapshot {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t objects_skipped = 0;

  friend bool operator==(const TransferProgressSnapshot&, const TransferProgressSnapshot&) = default;
};

class TransferProgress {
 public:
  void add_files_total(std::uint64_t n) noexcept { files_total_.fetch_add(n, std::memory_order_relaxed); }
  void add_files_done(std::uint64_t n) noexcept { files_done_.fetch_add(n, std::memory_order_relaxed); }
  void add_bytes_total(std::uint64_t n) noexcept { bytes_total_.fetch_add(n, std::memory_order_relaxed); }
  void add_bytes_done(std::uint64_t n) noexcept { bytes_done_.fetch_add(n, std::memory_order_relaxed); }
  void add_objects_skipped(std::uint64_t n) noexcept { objects_skipped_.fetch_add(n, std::memory_order_relaxed); }

  [[nodiscard]] TransferProgressSnapshot snapshot() const noexcept {
    return {files_done_.load(std::memory_order_relaxed), files_total_.load(std::memory_order_relaxed),
            bytes_done_.load(std::memory_order_relaxed), bytes_total_.load(std::memory_order_relaxed),
            objects_skipped_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<std::uint64_t> files_done_{0};
  std::atomic<std::uint64_t> files_total_{0};
  std::atomic<std::uint64_t> bytes_done_{0};
  std::atomic<std::uint64_t> bytes_total_{0};
  std::atomic<std::uint64_t> objects_skipped_{0};
};

}  // namespace vireo::common
