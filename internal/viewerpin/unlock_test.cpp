/*
 * Runs Unlock from start to end with scripted prompts: no PIN, a ticket, a series of wrong PINs, a
 * cancelled wait and a failing prompt. Where the loop has to sleep, it runs in a second thread
 * while the test moves the fake clock, and each move waits until that thread is asleep. Tickets
 * are issued and redeemed on the real clock, untouched by the fake one.
 */
#include "internal/viewerpin/unlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/testkit/temp_dir.h"
#include "internal/viewerpin/pin_test_util.h"
#include "internal/viewerpin/ticket.h"

namespace quarn::viewerpin {
namespace {

using std::chrono::seconds;

class UnlockTest : public ::testing::Test {
 protected:
  PinRounds rounds_{kTestIterations};
  testkit::TempDir dir_;
  base::FakeClock clock_;
};

TEST_F(UnlockTest, WithoutAPinNothingIsAsked) {
  int asked = 0;
  auto prompt = [&](const base::Context&) -> base::Result<std::string> {
    ++asked;
    // Fails on purpose, so an unexpected prompt would also spoil the result of Unlock.
    return base::Fail("no console");
  };
  EXPECT_TRUE(Unlock(base::Context::Background(), dir_.Path(), "", prompt, {}, &clock_));
  EXPECT_EQ(asked, 0);
}

TEST_F(UnlockTest, ATicketUnlocksOnceWithoutAsking) {
  ASSERT_TRUE(Enable(dir_.Path(), "2468", "2468"));
  auto ticket = NewTicket(dir_.Path());
  ASSERT_TRUE(ticket);
  int asked = 0;
  auto prompt = [&](const base::Context&) -> base::Result<std::string> {
    ++asked;
    return std::string("2468");
  };
  EXPECT_TRUE(Unlock(base::Context::Background(), dir_.Path(), *ticket, prompt, {}, &clock_));
  EXPECT_EQ(asked, 0);
  // The ticket's file went with the first call, so the same ticket is refused now and the prompt
  // has to supply the PIN.
  EXPECT_TRUE(Unlock(base::Context::Background(), dir_.Path(), *ticket, prompt, {}, &clock_));
  EXPECT_EQ(asked, 1);
}

// Each wrong PIN is followed by its notice and the wait on the clock; the
// prompt comes back only once the wait has passed.
TEST_F(UnlockTest, WrongPinsWaitTheBackOffBeforeAskingAgain) {
  ASSERT_TRUE(Enable(dir_.Path(), "2468", "2468"));
  // The doubling up to the cap, then the cap once more.
  const std::vector<seconds> waits = {seconds(1),  seconds(2),  seconds(4), seconds(8),
                                      seconds(16), seconds(30), seconds(30)};
  // Atomic because the test polls it while the other thread counts. The notices need no such care:
  // they are read only after the join.
  std::atomic<int> asked{0};
  std::vector<std::chrono::nanoseconds> noticed;
  auto prompt = [&](const base::Context&) -> base::Result<std::string> {
    // Prompts 1 to 7 answer wrong, one for each wait; the eighth gives the right PIN.
    return std::string(++asked <= static_cast<int>(waits.size()) ? "1111" : "2468");
  };
  auto notice = [&](std::chrono::nanoseconds wait) { noticed.push_back(wait); };
  base::Status result = base::Fail("not done");
  std::jthread run([&] {
    result = Unlock(base::Context::Background(), dir_.Path(), "", prompt, notice, &clock_);
  });
  // The thread has woken once it asks again; then it goes back to sleep.
  auto asked_times = [&](int n) {
    // A limit in real time, so a prompt that never comes fails the check instead of polling
    // forever.
    const auto limit = std::chrono::steady_clock::now() + seconds(20);
    while (asked.load() < n && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return asked.load() == n;
  };
  // For the 4 s wait, i is 2: the third prompt has been answered, 3.999 s pass with the count
  // still at 3, and the last millisecond releases the fourth prompt.
  for (std::size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(asked_times(static_cast<int>(i) + 1));
    // The sleep must have begun before the clock moves; otherwise it would start from the later
    // time and outlast the advance.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(waits[i] - std::chrono::milliseconds(1));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(asked.load(), static_cast<int>(i) + 1) << "asked again before the wait ended";
    clock_.Advance(std::chrono::milliseconds(1));
  }
  run.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(noticed, std::vector<std::chrono::nanoseconds>(waits.begin(), waits.end()));
}

TEST_F(UnlockTest, TheContextEndsTheWaitAndPromptErrorsEndTheLoop) {
  ASSERT_TRUE(Enable(dir_.Path(), "2468", "2468"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto wrong = [](const base::Context&) -> base::Result<std::string> {
    return std::string("0000");
  };
  // Starts as success, so the failure asserted below can only come from the thread.
  base::Status result = base::Ok();
  std::jthread run([&, ctx = ctx] { result = Unlock(ctx, dir_.Path(), "", wrong, {}, &clock_); });
  // Makes sure that the cancel strikes during the back-off. The clock is never advanced here, so
  // nothing else can end that wait.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  cancel();
  run.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));

  const base::Error gone("input ended");
  auto failing = [&](const base::Context&) -> base::Result<std::string> {
    return base::Fail(gone);
  };
  // The PIN is still set, so the prompt is reached; its error must come back as the same error,
  // not as a wrong PIN to be retried.
  auto st = Unlock(base::Context::Background(), dir_.Path(), "", failing, {}, &clock_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), gone));
}

}  // namespace
}  // namespace quarn::viewerpin
