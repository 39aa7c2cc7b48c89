#include "common/buffer_pool.h"

#include <utility>

namespace vireo::common {

std::shared_ptr<BufferPool> BufferPool::create(std::size_t buffer_bytes, std::size_t max_idle) {
  return std::make_shared<BufferPool>(buffer_bytes, max_idle);
}

std::size_t BufferPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::shared_ptr<char[]> BufferPool::take(const std::shared_ptr<BufferPool>& pool) {
  std::unique_ptr<char[]> buffer;
  {
    std::lock_guard lock(pool->mutex_);
    if (!pool->idle_.empty()) {
      buffer = std::move(pool->idle_.back());
      pool->idle_.pop_back();
    }
  }
  // Not zeroed: every user fills what it reads back.
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(pool->buffer_bytes_);
  char* raw = buffer.release();
  // The deleter holds the pool, so the buffer always has somewhere to go back to.
  return std::shared_ptr<char[]>(raw, [pool](char* returned) { pool->give_back(std::unique_ptr<char[]>(returned)); });
}

void BufferPool::give_back(std::unique_ptr<char[]> buffer) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(buffer));
  // else: freed here, when `buffer` goes out of scope
}

}  // namespace vireo::common
