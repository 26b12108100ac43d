/*
 * Exercises the channel's full, closed, timed-out and cancelled outcomes, first on one thread and
 * then with a second thread sending, closing or cancelling. The last test drives a sleeping thread
 * with a fake clock, so its seconds and hours pass without real waiting.
 */
#include "internal/base/chan.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/clock.h"

namespace quarn::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, TrySendReportsFullAndClosed) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), SendResult::kSent);
  EXPECT_EQ(ch.TrySend(2), SendResult::kSent);
  EXPECT_EQ(ch.TrySend(3), SendResult::kFull);
  EXPECT_EQ(*ch.TryRecv(), 1);
  ch.Close();
  EXPECT_EQ(ch.TrySend(4), SendResult::kClosed);
  // Queued values survive the close.
  EXPECT_EQ(*ch.Recv(Context::Background()), 2);
  // The closed error appears only once the queue is drained.
  EXPECT_TRUE(Is(ch.Recv(Context::Background()).error(), ErrChanClosed));
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(ChanTest, SendNewestKeepsLatestInCapacityOne) {
  Chan<int> slot(1);
  slot.SendNewest(1);
  slot.SendNewest(2);
  slot.SendNewest(3);
  EXPECT_EQ(slot.Size(), 1u);
  EXPECT_EQ(*slot.TryRecv(), 3);
}

TEST(ChanTest, RecvEndsByContextOrDeadline) {
  Chan<int> ch(1);
  auto r = ch.RecvFor(Context::Background(), 10ms);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The wait has no deadline, so only this cancel can end it.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto r2 = ch.Recv(ctx);
  EXPECT_TRUE(Is(r2.error(), ErrCanceled));
}

TEST(ChanTest, BlockingSendAndRecvAcrossThreads) {
  Chan<int> ch(1);
  std::jthread producer([&] {
    // With room for one value, the producer has to wait whenever the consumer falls behind, so
    // both blocking paths are used and order is checked.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send(Context::Background(), i));
    ch.Close();
  });
  int expected = 0;
  for (;;) {
    auto v = ch.Recv(Context::Background());
    if (!v) break;
    EXPECT_EQ(*v, expected++);
  }
  EXPECT_EQ(expected, 1000);
}

TEST(ChanTest, BlockedSendFailsOnClose) {
  Chan<int> ch(1);
  ch.TrySend(1);
  std::jthread closer([&] {
    std::this_thread::sleep_for(10ms);
    ch.Close();
  });
  // The queue stays full, so the send fails whether the close comes before or during its wait.
  EXPECT_TRUE(Is(ch.Send(Context::Background(), 2).error(), ErrChanClosed));
}

TEST(FakeClockTest, SleepersWakeOnAdvance) {
  FakeClock clock;
  auto start = clock.Now();
  bool reached = false;
  std::jthread sleeper([&] { reached = clock.Sleep(Context::Background(), 5s); });
  // Advancing before the thread sleeps would make it count its 5s from the later time, and the two
  // advances would not wake it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(4s);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1s);
  // The join makes it safe to read the plain bool written by the other thread.
  sleeper.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(clock.Now() - start, 5s);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // reached is still true from the first half, so the final check proves that this sleep returned
  // false.
  std::jthread cancelled([&, c = ctx] { reached = clock.Sleep(c, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  cancelled.join();
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace quarn::base
