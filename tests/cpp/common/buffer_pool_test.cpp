// BufferPool: buffers come back when their last owner lets go and are handed out again; the idle
// count is capped; a buffer outliving every other holder of its pool still has a home.
#include "common/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vireo::common {
namespace {

TEST(BufferPoolTest, BuffersAreReusedOnceTheirLastOwnerLetsGo) {
  auto pool = BufferPool::create(4096, 2);
  EXPECT_EQ(pool->buffer_bytes(), 4096u);
  std::shared_ptr<char[]> first = BufferPool::take(pool);
  char* const first_address = first.get();
  std::shared_ptr<char[]> second = BufferPool::take(pool);
  EXPECT_NE(second.get(), first_address);

  std::shared_ptr<const void> sharer = first;  // e.g. a request body still holding the bytes
  first.reset();
  EXPECT_EQ(pool->idle_count(), 0u) << "a buffer still shared must not come back";
  sharer.reset();
  EXPECT_EQ(pool->idle_count(), 1u);
  std::shared_ptr<char[]> again = BufferPool::take(pool);
  EXPECT_EQ(again.get(), first_address);
  EXPECT_EQ(pool->idle_count(), 0u);
}

TEST(BufferPoolTest, IdleBuffersAreCappedAndBuffersOutliveThePoolHandle) {
  auto pool = BufferPool::create(1024, 1);
  std::vector<std::shared_ptr<char[]>> held = {BufferPool::take(pool), BufferPool::take(pool), BufferPool::take(pool)};
  held.clear();
  EXPECT_EQ(pool->idle_count(), 1u);

  std::weak_ptr<BufferPool> watch = pool;
  std::shared_ptr<char[]> last = BufferPool::take(pool);
  pool.reset();
  EXPECT_FALSE(watch.expired()) << "the buffer keeps its pool alive";
  last[1023] = 'x';  // still a whole, writable buffer
  last.reset();
  EXPECT_TRUE(watch.expired()) << "the pool goes with its last buffer";
}

TEST(BufferPoolTest, ManyThreadsTakeAndReturnWithoutLosingBuffers) {
  auto pool = BufferPool::create(256, 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([pool, t] {
      for (int i = 0; i < 2000; ++i) {
        auto buffer = BufferPool::take(pool);
        buffer[0] = static_cast<char>(t);
        buffer[255] = static_cast<char>(i);
        ASSERT_EQ(buffer[0], static_cast<char>(t)) << "a buffer was handed to two owners at once";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(pool->idle_count(), 1u);
  EXPECT_LE(pool->idle_count(), 8u) << "never more buffers than were ever in use at once";
}

}  // namespace
}  // namespace vireo::common
