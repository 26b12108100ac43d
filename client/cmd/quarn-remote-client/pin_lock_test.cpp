/*
 * Drives PromptLock with scripted prompts, a fake clock and an in-memory state directory, so that
 * no terminal and no real waiting is involved. Tests that need the lock to block run it on a
 * second thread and steer it from the test's own thread, by advancing the clock or by cancelling
 * the quit context. The others call it directly and look at the result and at the prompts that
 * were asked.
 */
#include "client/cmd/quarn-remote-client/pin_lock.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "internal/base/files.h"
#include "internal/lanaccess/gate.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

// Answers the prompts in turn and notes what each asked.
class Answers {
 public:
  explicit Answers(std::deque<base::Result<std::string>> answers) : answers_(std::move(answers)) {}
  TerminalPrompt Prompt() {
    return [this](const base::Context&, std::string_view prompt) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      asked_.emplace_back(prompt);
      // Running out of answers ends the input, so a lock that asks more often than expected fails
      // with ErrStayedLocked instead of looping.
      if (answers_.empty()) return base::Fail(lanaccess::ErrOfflineCanceled);
      auto next = answers_.front();
      answers_.pop_front();
      return next;
    };
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Guards both containers: the prompt may run on the std::async thread while the test thread
  // calls Asked().
  std::mutex mu_;
  std::deque<base::Result<std::string>> answers_;
  std::vector<std::string> asked_;
};

class PinLockTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_ = testkit::TempDir::InMemory();
  base::FakeClock clock_;
};

TEST_F(PinLockTest, WithoutAPinNothingIsAsked) {
  Answers answers({});
  auto checker = PromptLock(dir_.Path(), answers.Prompt(), clock_);
  ASSERT_TRUE(checker) << checker.error().Message();
  EXPECT_EQ((*checker)->Directory, dir_.Path());
  EXPECT_TRUE(answers.Asked().empty());
}

TEST_F(PinLockTest, AWrongPinWaitsOutTheBackOffBeforeTheNextTry) {
  ASSERT_TRUE(viewerpin::Enable(dir_.Path(), "1234", "1234"));
  Answers answers({std::string("9999"), std::string("1234")});
  // Needs its own thread, because the back-off after "9999" sleeps on the fake clock until this
  // thread advances it.
  auto locked = std::async(std::launch::async,
                           [&] { return PromptLock(dir_.Path(), answers.Prompt(), clock_); });
  // A sleeper on the clock shows that the first answer was refused and the back-off has begun;
  // advancing earlier could miss it.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(answers.Asked().size(), 1u);  // still waiting: the PIN is not asked again yet
  clock_.Advance(1s);
  auto checker = locked.get();
  ASSERT_TRUE(checker) << checker.error().Message();
  EXPECT_EQ(answers.Asked(), (std::vector<std::string>{"Viewer PIN: ", "Wrong PIN. Viewer PIN: "}));
  // The same checker serves the settings page: its back-off is clear again.
  EXPECT_EQ((*checker)->Wait(), 0ns);
}

TEST_F(PinLockTest, ASetPinIsNeverSkipped) {
  ASSERT_TRUE(viewerpin::Enable(dir_.Path(), "1234", "1234"));
  struct Case {
    const char* Name;
    base::Error Read;
    base::Error Want;
  };
  // The first two reads map to the lock's own errors. The empty message in the third case marks an
  // error that must come through unchanged.
  for (const Case& c : {Case{"input ended", lanaccess::ErrOfflineCanceled, ErrStayedLocked},
                        Case{"no terminal", lanaccess::ErrNoConsole, ErrLockUnavailable},
                        Case{"read failed", base::Error("poll: boom"), base::Error("")}}) {
    SCOPED_TRACE(c.Name);
    Answers answers({base::Fail(c.Read)});
    auto checker = PromptLock(dir_.Path(), answers.Prompt(), clock_);
    ASSERT_FALSE(checker);
    if (c.Want.Message().empty()) {
      EXPECT_EQ(checker.error().Message(), "poll: boom");
    } else {
      EXPECT_TRUE(base::Is(checker.error(), c.Want)) << checker.error().Message();
    }
  }
}

// SIGINT or SIGTERM while the terminal asks: the lock is quit, as when the
// input ends.
TEST_F(PinLockTest, AQuitDuringThePromptLeavesTheViewerLocked) {
  ASSERT_TRUE(viewerpin::Enable(dir_.Path(), "1234", "1234"));
  auto [quit, request_quit] = base::WithCancel(base::Context::Background());
  std::promise<void> asked;
  TerminalPrompt waits = [&](const base::Context& ctx,
                             std::string_view) -> base::Result<std::string> {
    asked.set_value();
    ctx.Wait();
    return base::Fail(*ctx.Err());
  };
  auto locked =
      std::async(std::launch::async, [&] { return PromptLock(dir_.Path(), waits, clock_, quit); });
  // The quit must arrive while the prompt is open, so the test waits until the prompt has reported
  // itself.
  asked.get_future().wait();
  request_quit();
  auto checker = locked.get();
  ASSERT_FALSE(checker);
  EXPECT_TRUE(base::Is(checker.error(), ErrStayedLocked)) << checker.error().Message();
}

TEST_F(PinLockTest, ADamagedPinFileKeepsTheViewerShut) {
  // Getting ErrDamaged back also shows that a damaged file counts as a set PIN: otherwise
  // PromptLock would return the checker before asking.
  ASSERT_TRUE(base::files::WriteAtomic(dir_.Path() / viewerpin::kFileName, "{", 0600));
  Answers answers({std::string("1234")});
  auto checker = PromptLock(dir_.Path(), answers.Prompt(), clock_);
  ASSERT_FALSE(checker);
  EXPECT_TRUE(base::Is(checker.error(), viewerpin::ErrDamaged)) << checker.error().Message();
}

}  // namespace
}  // namespace quarn::remote_client
