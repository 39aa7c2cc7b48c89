// BufferPool: large buffers of one size, handed out and taken back, so a pipeline that holds a
// bounded number of them at a time allocates each only once. A fresh multi-megabyte allocation
// costs a page fault per 4 KiB the first time it is written, about as much as reading the bytes
// into it; a reused buffer costs nothing.
//
//   auto pool = BufferPool::create(4 << 20);
//   std::shared_ptr<char[]> buffer = BufferPool::take(pool);  // contents unspecified
//   read_into(buffer.get(), ...);
//   SharedBytes bytes(buffer, std::string_view(buffer.get(), length));  // shared as usual
//   // ...when the last owner lets go, the buffer goes back to the pool.
//
// A buffer keeps its pool alive, so buffers may outlive every other holder of the pool; the idle
// buffers are freed with the pool. The pool keeps at most `max_idle` idle buffers (more are freed
// as they come back).
//
// Thread safety: `take` and the return of buffers may happen on any threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vireo::common {

class BufferPool {
 public:
  // REQUIRES: buffer_bytes > 0.
  [[nodiscard]] static std::shared_ptr<BufferPool> create(std::size_t buffer_bytes, std::size_t max_idle = 64);

  [[nodiscard]] std::size_t buffer_bytes() const noexcept { return buffer_bytes_; }
  // Buffers waiting in the pool (for tests).
  [[nodiscard]] std::size_t idle_count() const;

  // A buffer of `buffer_bytes()` bytes: an idle one, or a new one when none is idle.
  [[nodiscard]] static std::shared_ptr<char[]> take(const std::shared_ptr<BufferPool>& pool);

  BufferPool(std::size_t buffer_bytes, std::size_t max_idle) : buffer_bytes_(buffer_bytes), max_idle_(max_idle) {}

 private:
  void give_back(std::unique_ptr<char[]> buffer);

  const std::size_t buffer_bytes_;
  const std::size_t max_idle_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> idle_;  // guarded by `mutex_`
};

}  // namespace vireo::common
