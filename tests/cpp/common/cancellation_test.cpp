#include "common/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vireo::common {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, WaitEndsEarlyWhenCancelled) {
  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(token.wait_for(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(token.wait_for(1h));  // already cancelled: returns at once
}

TEST(CancellationToken, WaitElapsesWithoutCancel) {
  CancellationToken token;
  EXPECT_FALSE(token.wait_for(1ms));
  EXPECT_FALSE(token.wait_for(0ms));
  EXPECT_FALSE(token.is_cancelled());
}

TEST(CancellationToken, CallbacksRunOnceAndDeregister) {
  CancellationToken token;
  int kept = 0, dropped = 0;
  auto registration = token.on_cancel([&] { ++kept; });
  { auto temporary = token.on_cancel([&] { ++dropped; }); }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });  // already cancelled: runs immediately
  EXPECT_EQ(late, 1);
}

TEST(CancellationToken, RegistrationDestructorWaitsForRunningCallback) {
  CancellationToken token;
  std::atomic<bool> entered{false}, finished{false};
  auto registration = std::make_unique<CancellationToken::Registration>(token.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([token] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  registration.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  canceller.join();
}

}  // namespace
}  // namespace vireo::common
