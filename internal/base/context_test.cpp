/*
 * Checks how contexts and timers end, and what waiters and callbacks see when they do. The tests
 * build contexts under Background, end them by a CancelFunc, a deadline or a parent, then read
 * Done, Err and Pending or variables that the callbacks capture by reference. Where a second
 * thread takes part, atomic flags, a join or the context itself set the order of events.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quarn::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> calls{0};
  child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err().has_value());
  cancel_parent();
  cancel_parent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_EQ(calls, 1);
  // A callback added afterwards runs at once.
  child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  (void)cancel_child;
}

TEST(ContextTest, ChildCancelLeavesParentRunning) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The live child counts as one pending entry of its parent, though nobody called OnDone on the
  // parent.
  EXPECT_EQ(parent.Pending(), 1u);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // The ended child is unhooked from its parent.
  EXPECT_EQ(parent.Pending(), 0u);
  cancel_parent();
}

TEST(ContextTest, DeadlineEndsWithDistinctError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The wait ends soon after the 30ms deadline; the 2s only bound how long a failing run can hang.
  EXPECT_TRUE(ctx.WaitFor(2s));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Is(*ctx.Err(), ErrCanceled));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));  // the first reason stays
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto [parent, cp] = WithTimeout(Context::Background(), 20ms);
  auto [child, cc] = WithTimeout(parent, 1h);
  // The times are equal to the tick because the child takes over the parent's time point, as its
  // own would lie an hour away.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(2s));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, PastDeadlineIsDoneAtOnceAndCustomCause) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  Error why("session ended");
  auto [c2, cancel2] = WithCancel(Context::Background());
  auto [c3, cancel3] = WithCancel(c2);
  cancel2.Cancel(why);
  // Is compares identity, not text, so this holds only if the very error given to c2 came down to
  // c3.
  EXPECT_TRUE(Is(*c3.Err(), why));
}

TEST(ContextTest, ForgottenCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  auto id = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ctx.Forget(id));
  cancel();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Context::Background().Done());
}

// A callback still waiting its turn while others run must not run after
// Forget returned: its owner may free what it uses.
TEST(ContextTest, ForgetWhileCancellingStopsAPendingCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> first_started{false}, release{false}, second_ran{false};
  // Keeps the cancelling thread inside the first callback until released, so the second is still
  // waiting when Forget is called. This counts on callbacks running in the order they were added.
  ctx.OnDone([&] {
    first_started = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  auto second = ctx.OnDone([&] { second_ran = true; });
  std::jthread canceller([c = cancel] { c(); });
  while (!first_started) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ctx.Forget(second));
  release = true;
  // Joining first lets the canceller finish its whole round of callbacks; read earlier, second_ran
  // could be false merely because its turn had not come.
  canceller.join();
  EXPECT_FALSE(second_ran);
}

TEST(ContextTest, WaitWakesOnCancelFromOtherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    // The pause makes it likely that Wait is already blocking. The test holds in the other order
    // too, as Wait returns at once on a done context.
    std::this_thread::sleep_for(10ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
}

TEST(TimerTest, FiresUnlessStopped) {
  std::atomic<int> fired{0};
  // Far enough away that a slow (sanitized) run still stops it first.
  Timer stopped(std::chrono::steady_clock::now() + 10min, [&] { fired += 10; });
  EXPECT_TRUE(stopped.Stop());
  auto [ctx, cancel] = WithCancel(Context::Background());
  Timer t(std::chrono::steady_clock::now() + 5ms, [&, c = cancel] {
    // Counts before cancelling, so the increment has happened by the time WaitFor returns.
    ++fired;
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(2s));
  EXPECT_EQ(fired, 1);
  // False because the timer has already fired; if the callback is still returning from c(), Stop
  // waits for it.
  EXPECT_FALSE(t.Stop());
}

}  // namespace
}  // namespace quarn::base
