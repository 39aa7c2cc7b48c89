// DownloadProgress: counters a download publishes while it runs, for a caller that samples them
// (the Python layer calls the user's progress callback from them about ten times a second).
//
//   DownloadProgress progress;
//   ...run the download with &progress on a worker...
//   auto [files, files_total, bytes, bytes_total] = progress.snapshot();
//
// Totals grow as they become known (a file's size when its lookup answers, a directory's file
// count when its listing is complete); "done" counts verified content only, so a retried fetch is
// never counted twice. Thread safety: lock-free; any number of writers and readers.
#pragma once

#include <atomic>
#include <cstdint>

namespace vireo::volume_download {

struct DownloadProgressSnapshot {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;

  friend bool operator==(const DownloadProgressSnapshot&, const DownloadProgressSnapshot&) = default;
};

class DownloadProgress {
 public:
  void add_files_total(std::uint64_t n) noexcept { files_total_.fetch_add(n, std::memory_order_relaxed); }
  void add_files_done(std::uint64_t n) noexcept { files_done_.fetch_add(n, std::memory_order_relaxed); }
  void add_bytes_total(std::uint64_t n) noexcept { bytes_total_.fetch_add(n, std::memory_order_relaxed); }
  void add_bytes_done(std::uint64_t n) noexcept { bytes_done_.fetch_add(n, std::memory_order_relaxed); }

  [[nodiscard]] DownloadProgressSnapshot snapshot() const noexcept {
    return {files_done_.load(std::memory_order_relaxed), files_total_.load(std::memory_order_relaxed),
            bytes_done_.load(std::memory_order_relaxed), bytes_total_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<std::uint64_t> files_done_{0};
  std::atomic<std::uint64_t> files_total_{0};
  std::atomic<std::uint64_t> bytes_done_{0};
  std::atomic<std::uint64_t> bytes_total_{0};
};

}  // namespace vireo::volume_download
