#include "internal/base/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>

namespace quarn::base {
namespace {

std::atomic<int> interrupt_test_seen{0};
void countInterrupt(int) { ++interrupt_test_seen; }

TEST(InterruptContextTest, TheSignalEndsTheContextAndTheOldHandlerReturns) {
  struct sigaction mine {};
  mine.sa_handler = countInterrupt;
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &before), 0);
  {
    InterruptContext interrupt;
    EXPECT_FALSE(interrupt.Ctx().Done());
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(interrupt.Ctx().WaitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(Is(*interrupt.Ctx().Err(), ErrCanceled));
    EXPECT_EQ(interrupt_test_seen.load(), 0);
  }
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(interrupt_test_seen.load(), 1);
  ::sigaction(SIGINT, &before, nullptr);
}

TEST(InterruptContextTest, EndsWithItsParentAndWhenDestroyed) {
  auto [parent, cancel] = WithCancel(Context::Background());
  InterruptContext child(parent);
  cancel();
  EXPECT_TRUE(child.Ctx().Done());

  std::optional<InterruptContext> interrupt;
  interrupt.emplace();
  Context held = interrupt->Ctx();
  EXPECT_FALSE(held.Done());
  interrupt.reset();
  EXPECT_TRUE(held.Done());
}

}  // namespace
}  // namespace quarn::base
