/*
 * Checks how WaitAny picks among receive and stop sources and how a Rendezvous hands a value over.
 * Sources wrap a channel, rendezvous or context and are passed by address; WaitAny returns the
 * index of the source that ended the wait, and a RecvOf then holds the taken value. The tests
 * cover sources ready beforehand, ones made ready by another thread, and a long stream of values.
 */
#include "internal/base/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace quarn::base {
namespace {

using namespace std::chrono_literals;

TEST(WaitAnyTest, TakesFromTheFirstReadySourceOnly) {
  Chan<int> a(4), b(4);
  a.TrySend(1);
  b.TrySend(2);
  RecvOf ra(a), rb(b);
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  DoneOf done(ended);
  // The null entry is passed over but still counts as a position, so rb is index 1.
  EXPECT_EQ(WaitAny({nullptr, &rb, &ra, &done}), 1u);
  EXPECT_EQ(rb.Value, 2);
  EXPECT_EQ(a.Size(), 1u) << "a later ready source keeps its value";
  // b is empty by now, so done, at index 1, wins over ra, although a still holds its value.
  EXPECT_EQ(WaitAny({&rb, &done, &ra}), 1u);
}

TEST(WaitAnyTest, WakesForAValueOrAnEndFromAnotherThread) {
  Chan<std::string> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  RecvOf recv(ch);
  DoneOf done(ctx);
  {
    std::jthread sender([&] {
      std::this_thread::sleep_for(5ms);
      ch.TrySend("hello");
    });
    EXPECT_EQ(WaitAny({&done, &recv}), 1u);
    EXPECT_EQ(recv.Value, "hello");
  }
  {
    std::jthread canceller([c = cancel] {
      std::this_thread::sleep_for(5ms);
      c();
    });
    EXPECT_EQ(WaitAny({&recv, &done}), 1u);
  }
  ch.Close();
  EXPECT_EQ(WaitAny({&recv}), 0u) << "a closed channel is ready";
  EXPECT_FALSE(recv.Value.has_value());
}

TEST(WaitAnyTest, ManyWakesLoseNoValue) {
  Chan<int> ch(8);
  RecvOf recv(ch);
  std::jthread sender([&] {
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ch.Send(Context::Background(), i));
  });
  for (int want = 0; want < 2000; ++want) {
    ASSERT_EQ(WaitAny({&recv}), 0u);
    ASSERT_EQ(recv.Value, want);
  }
}

TEST(RendezvousTest, AValueCountsAsSentOnlyOnceTaken) {
  Rendezvous<int> r;
  auto [ctx, cancel] = WithCancel(Context::Background());
  DoneOf done(ctx);
  std::atomic<bool> returned{false};
  // 99 is neither nullopt nor the index 0 of a stop, so the later check proves that Send's result
  // was stored.
  std::optional<std::size_t> got = 99;
  std::jthread sender([&] {
    got = r.Send(7, {&done});
    returned = true;
  });
  RecvOf recv(r);
  ASSERT_EQ(WaitAny({&recv}), 0u);
  EXPECT_EQ(recv.Value, 7);
  // got is a plain variable, so it may be read only after the join.
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(got, std::nullopt);

  // Nobody takes it: the stop source ends the wait and the value is gone.
  std::jthread stopper([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_EQ(r.Send(8, {&done}), 0u);
  EXPECT_FALSE(r.TryRecv().has_value());
}

}  // namespace
}  // namespace quarn::base
