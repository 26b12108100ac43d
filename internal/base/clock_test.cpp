#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quarn::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTimerTest, FiresInTimeOrderInsideAdvanceReadingItsOwnTime) {
  FakeClock clock;
  const SteadyTime start = clock.Now();
  std::vector<std::pair<int, SteadyTime>> fired;
  Timer late = clock.After(30ms, [&] { fired.emplace_back(3, clock.Now()); });
  Timer early = clock.After(10ms, [&] { fired.emplace_back(1, clock.Now()); });
  Timer stopped = clock.After(20ms, [&] { fired.emplace_back(2, clock.Now()); });
  EXPECT_EQ(clock.Timers(), 3);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());

  clock.Advance(9ms);
  EXPECT_TRUE(fired.empty());
  clock.Advance(100ms);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, start + 10ms));
  EXPECT_EQ(fired[1], std::make_pair(3, start + 30ms));
  EXPECT_EQ(clock.Now(), start + 109ms);
  EXPECT_EQ(clock.Timers(), 0);
  EXPECT_FALSE(early.Stop());  // already fired
}

TEST(FakeClockTimerTest, DueTimersAndTimersArmedByCallbacks) {
  FakeClock clock;
  int ticks = 0;
  Timer again;
  // A timer that re-arms itself from its own callback, stopping the old one
  // there without waiting for itself.
  std::function<void()> tick = [&] {
    ++ticks;
    Timer old = std::exchange(again, clock.After(10ms, tick));
    EXPECT_FALSE(old.Stop());
  };
  again = clock.At(clock.Now() - 1s, tick);  // already due: fires at the next Advance
  EXPECT_EQ(ticks, 0);
  clock.Advance(0ms);
  EXPECT_EQ(ticks, 1);
  clock.Advance(35ms);  // fires at +10, +20, +30 within one Advance
  EXPECT_EQ(ticks, 4);
  EXPECT_TRUE(again.Stop());
  clock.Advance(1h);
  EXPECT_EQ(ticks, 4);
}

TEST(FakeClockTimerTest, StopFromAnotherThreadWaitsForTheRunningCallback) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> returned{false};
  Timer t = clock.After(1s, [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    returned = true;
  });
  std::jthread advancer([&] { clock.Advance(1s); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::optional<bool> callback_done_at_stop;
  std::jthread stopper([&] {
    EXPECT_FALSE(t.Stop());
    callback_done_at_stop = returned.load();
  });
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  EXPECT_EQ(callback_done_at_stop, true);
}

TEST(RealClockTimerTest, FiresOnTheTimerThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread::id ran_on;
  Timer t = RealClock().After(1ms, [&ran_on, c = cancel] {
    ran_on = std::this_thread::get_id();
    c();
  });
  ASSERT_TRUE(ctx.WaitFor(10s));
  EXPECT_FALSE(t.Stop());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(RealClock().After(1h, [] { ADD_FAILURE() << "fired"; }).Stop());
}

// A wait for an absurdly distant time (a hostile media timestamp can ask for
// one) is a very long wait, never an overflow that fires at once.
TEST(ClockTest, AWaitPastTheClocksLastInstantIsHeldThere) {
  const auto forever = std::chrono::nanoseconds::max();
  EXPECT_EQ(Later(SteadyTime(1h), forever), SteadyTime::max());
  EXPECT_EQ(Later(SteadyTime(1h), -1h), SteadyTime(0h));

  EXPECT_TRUE(RealClock().After(forever, [] { ADD_FAILURE() << "fired"; }).Stop());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(RealClock().Sleep(ctx, forever));
  auto [endless, end] = WithTimeout(Context::Background(), forever);
  EXPECT_FALSE(endless.Done());
  end();

  FakeClock clock;
  Timer t = clock.After(forever, [] { ADD_FAILURE() << "fired"; });
  clock.Advance(24h);
  EXPECT_TRUE(t.Stop());
  cancel();
}

// A loop that sleeps a second per pass, driven a second at a time: waiting
// for a sleeper after each Advance must wait for the woken thread to sleep
// again, or the next Advance moves on while it is still asleep and a pass is
// lost.
TEST(FakeClockTest, WaitingForSleepersDoesNotCountThoseAlreadyWoken) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> passes = 0;
  std::jthread loop([&, c = ctx] {
    while (clock.Sleep(c, 1s)) ++passes;
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(passes.load(), 200);

  // A sleeper whose context ended no longer counts either.
  cancel();
  EXPECT_EQ(clock.Sleepers(), 0);
}

}  // namespace
}  // namespace quarn::base
