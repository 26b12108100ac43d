#include "client/cmd/quarn-remote-client/quit_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

TEST(QuitSignalsTest, TheFirstSignalEndsTheQuitContextAndTheHandlerGoesWithIt) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    struct sigaction before {};
    ::sigaction(sig, nullptr, &before);
    {
      QuitSignals quit;
      EXPECT_FALSE(quit.Quit().Done());
      EXPECT_EQ(quit.Signal(), 0);
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_TRUE(quit.Quit().WaitFor(10s));
      EXPECT_EQ(quit.Signal(), sig);
    }
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

// Runs `body` in a child process and returns its exit status (128 + the
// signal when a signal ended it).
int inAChild(void (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

template <int kFirst, int kSecond, bool kRequest>
void quitTwice() {
  QuitSignals quit;
  if (kRequest) {
    quit.Request();
  } else {
    ::raise(kFirst);
  }
  if (!quit.Quit().WaitFor(10s)) ::_exit(3);
  // The clean-up is running: a second signal ends the process at once.
  ::raise(kSecond);
  ::_exit(4);
}

TEST(QuitSignalsTest, ASecondSignalDuringTheCleanUpEndsTheProcessAtOnce) {
  EXPECT_EQ(inAChild(quitTwice<SIGTERM, SIGTERM, false>), 143);
  EXPECT_EQ(inAChild(quitTwice<SIGINT, SIGINT, false>), 130);
  EXPECT_EQ(inAChild(quitTwice<SIGINT, SIGTERM, false>), 143);
  // After the toolkit's quit event, a signal is the second request.
  EXPECT_EQ(inAChild(quitTwice<0, SIGINT, true>), 130);
}

}  // namespace
}  // namespace quarn::remote_client
