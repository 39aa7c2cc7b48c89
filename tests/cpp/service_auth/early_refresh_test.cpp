// EarlyRefresh: a rejected call wakes the refresh loop and waits for an attempt that started after
// its request; a pending request cancels the loop's next wait at once; cancellation ends the wait.
#include "service_auth/early_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vireo::service_auth {
namespace {

using namespace std::chrono_literals;

TEST(EarlyRefresh, ARequestWakesTheLoopAndWaitsForTheAttemptItCausedToFinish) {
  EarlyRefresh early;
  common::CancellationToken shutdown;
  auto wake = early.wake_token(shutdown);
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    early.request_and_wait(common::CancellationToken());
    returned = true;
  });
  ASSERT_TRUE(wake.wait_for(5s));  // the loop's wait for the expiry ends
  EXPECT_FALSE(shutdown.is_cancelled());
  early.attempt_started();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);  // the refresh is still running
  early.attempt_finished();
  caller.join();
  EXPECT_TRUE(returned);
}

TEST(EarlyRefresh, AnAttemptAlreadyRunningDoesNotCountAndARequestStaysPendingForTheNextWait) {
  EarlyRefresh early;
  common::CancellationToken shutdown;
  early.attempt_started();  // began before the rejection: may fetch the same token again
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    early.request_and_wait(common::CancellationToken());
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  early.attempt_finished();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  auto wake = early.wake_token(shutdown);
  EXPECT_TRUE(wake.is_cancelled());  // the pending request: refresh again at once
  early.attempt_started();
  early.attempt_finished();
  caller.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(early.wake_token(shutdown).is_cancelled());  // consumed
}

TEST(EarlyRefresh, TheCallersCancellationEndsItsWait) {
  EarlyRefresh early;
  common::CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  early.request_and_wait(cancel);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  canceller.join();
  common::CancellationToken cancelled;
  cancelled.cancel();
  early.request_and_wait(cancelled);  // returns at once, without deadlocking on its own callback
}

TEST(EarlyRefresh, TheShutdownEndsTheLoopsWait) {
  EarlyRefresh early;
  common::CancellationToken shutdown;
  auto wake = early.wake_token(shutdown);
  shutdown.cancel();
  EXPECT_TRUE(wake.is_cancelled());
}

}  // namespace
}  // namespace vireo::service_auth
