/*
 * Raises real signals and checks when the context ends, with which error, and which handler is in
 * place afterwards. Tests that need only cancellation raise no signal, and the one that repeats
 * signals runs in a forked child, which reports through its exit code.
 */
#include "internal/base/interrupt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // The handler has run when raise returns, but the cancel comes from the watcher thread, so the
    // test has to wait.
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
  // The child above still holds the process-wide claim, so this one installs no handlers.
  // Destroying it must end the context all the same, seen through a copy that outlives it.
  interrupt.emplace();
  Context held = interrupt->Ctx();
  EXPECT_FALSE(held.Done());
  interrupt.reset();
  EXPECT_TRUE(held.Done());
}

// Each signal of the set ends the context with the chosen cause; without the
// second-signal rule a repeat changes nothing and the process goes on.
TEST(InterruptContextTest, ChosenSignalsCauseAndRepeats) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    InterruptContext stop(Context::Background(), InterruptOptions{.Signals = {SIGTERM, SIGHUP},
                                                                  .Cause = Error("stopped")});
    ::raise(SIGHUP);
    // Codes 3 and 4 tell a missed cancel from a wrong cause or signal number.
    if (!stop.Ctx().WaitFor(std::chrono::seconds(10))) ::_exit(3);
    if (stop.Ctx().Err()->Message() != "stopped" || stop.Signal() != SIGHUP) ::_exit(4);
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InterruptContextTest, RequestEndsTheContextWithoutASignal) {
  InterruptContext interrupt;
  interrupt.Request();
  // No wait is needed, because Request cancels on the calling thread.
  EXPECT_TRUE(interrupt.Ctx().Done());
  EXPECT_TRUE(Is(*interrupt.Ctx().Err(), ErrCanceled));
  EXPECT_EQ(interrupt.Signal(), 0);
}

}  // namespace
}  // namespace quarn::base
