/*
 * Exercises CancellationToken. Copies of a token share one cancellation state, so a thread given a
 * copy by value can cancel the token the test waits on. The tests cover wait_for timing, on_cancel
 * registrations that run once and stop when destroyed, and children that follow their parent's
 * cancellation but not the other way. They also track the parent's registration_count as child
 * links come and go, including a race between a parent's cancel and the dropping of the last child
 * copies.
 */
#include "common/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace vireo::common {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, WaitEndsEarlyWhenCancelled) {
  CancellationToken token;
  // The lambda captures a copy of the token, and wait_for below returning true shows that
  // cancelling the copy reaches the same shared state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // True means the wait ended through cancellation; the 10s bound shows it woke at about 20ms
  // instead of running out the 30s.
  EXPECT_TRUE(token.wait_for(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(token.wait_for(1h));  // already cancelled: returns at once
}

TEST(CancellationToken, WaitElapsesWithoutCancel) {
  CancellationToken token;
  // False means the whole duration passed without cancellation; a zero duration also returns false
  // instead of counting as cancelled.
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
  // A second cancel runs no callback again, so kept stays at 1.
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
  // The registration sits in a unique_ptr so reset() can destroy it at a chosen moment while the
  // callback runs on the canceller thread.
  auto registration = std::make_unique<CancellationToken::Registration>(token.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([token] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  registration.reset();  // must not return while the callback still runs
  // finished being set proves the destructor blocked until the 50ms callback returned.
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancellationTokenChild, FollowsItsParentButNotTheOtherWay) {
  struct Case {
    const char* name;
    bool cancel_parent;
    bool cancel_child;
    bool parent_after;
    bool child_after;
  };
  // Each case names which tokens are cancelled and the expected states afterwards; cancelling a
  // child alone leaves the parent as it was.
  const Case cases[] = {
      {"neither", false, false, false, false},
      {"parent reaches the child", true, false, true, true},
      {"child alone leaves the parent", false, true, false, true},
      {"both", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken parent;
    CancellationToken child = parent.child();
    // The grandchild is the child's child, so the parent's cancellation reaches it through two
    // links.
    CancellationToken grandchild = child.child();
    int child_callbacks = 0;
    auto registration = child.on_cancel([&] { ++child_callbacks; });
    // The child is cancelled before the parent, so in the "both" case a callback count of 1 also
    // shows the parent's later cancel does not rerun child callbacks.
    if (c.cancel_child) child.cancel();
    if (c.cancel_parent) parent.cancel();
    EXPECT_EQ(parent.is_cancelled(), c.parent_after);
    EXPECT_EQ(child.is_cancelled(), c.child_after);
    EXPECT_EQ(grandchild.is_cancelled(), c.child_after);  // a grandchild follows the chain
    EXPECT_EQ(child_callbacks, c.child_after ? 1 : 0);
  }
}

TEST(CancellationTokenChild, OfACancelledParentIsBornCancelled) {
  CancellationToken parent;
  parent.cancel();
  CancellationToken child = parent.child();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(child.wait_for(1h));
}

TEST(CancellationTokenChild, WakesAWaiterWhenTheParentIsCancelled) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  std::thread canceller([parent] {
    std::this_thread::sleep_for(20ms);
    parent.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.wait_for(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
}

TEST(CancellationTokenChild, LinksAreRemovedWhenChildrenGo) {
  CancellationToken parent;
  {
    std::vector<CancellationToken> children;
    for (int i = 0; i < 100; ++i) children.push_back(parent.child());
    CancellationToken copy = children[0];
    // Each child() adds one registration to the parent. The count follows child states and not
    // token copies, so the copy of children[0] keeps exactly one link after clear.
    EXPECT_EQ(parent.registration_count(), 100u);
    children.clear();
    EXPECT_EQ(parent.registration_count(), 1u);  // `copy` still holds the first child
  }
  EXPECT_EQ(parent.registration_count(), 0u);
  // A child cancelled on its own keeps its link until it goes; the parent is untouched.
  {
    CancellationToken child = parent.child();
    child.cancel();
    // Cancelling the child on its own does not remove its link; the link goes only when the child
    // is destroyed at the end of the block.
    EXPECT_EQ(parent.registration_count(), 1u);
  }
  EXPECT_EQ(parent.registration_count(), 0u);
  EXPECT_FALSE(parent.is_cancelled());
  // A cancelled parent has no links left, and dropping its children afterwards is harmless.
  CancellationToken late = parent.child();
  parent.cancel();
  // The count is 0 after the parent's cancel even though `late` still exists, and destroying
  // `late` at the end of the test must leave it so.
  EXPECT_EQ(parent.registration_count(), 0u);
  EXPECT_TRUE(late.is_cancelled());
}

TEST(CancellationTokenChild, ParentCancelRacingTheChildsLastCopyNeitherHangsNorLeaks) {
  // The link's callback may hold the last reference to a child whose other copies are being
  // dropped on another thread; the child's state then dies inside the parent's cancel.
  for (int round = 0; round < 500; ++round) {
    CancellationToken parent;
    std::vector<CancellationToken> children;
    // Each stored token is a child of a temporary child, so two links separate it from the parent;
    // the middle token is destroyed at the end of this statement.
    for (int i = 0; i < 4; ++i) children.push_back(parent.child().child());
    // The latch of two releases both threads together so clear() and cancel() overlap as closely
    // as possible, and the 500 rounds repeat the race.
    std::latch start(2);
    std::thread dropper([&] {
      start.arrive_and_wait();
      children.clear();
    });
    start.arrive_and_wait();
    parent.cancel();
    dropper.join();
    // Whichever thread wins, no link may remain on the parent.
    EXPECT_EQ(parent.registration_count(), 0u);
  }
}

}  // namespace
}  // namespace vireo::common
