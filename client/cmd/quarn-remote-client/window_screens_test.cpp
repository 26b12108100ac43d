// The remote screen choice of a real session window against the fake agent:
// what a choice sends or tells, the list notices, and the screen chosen
// again after an automatic redial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowScreensTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ScreensLoopTest.*", 3});
}

std::string describeScreens(const proto::Message& m) {
  if (const auto* s = proto::MessageAs<proto::SelectScreen>(&m)) {
    return "select " + std::to_string(s->ListID) + "/" + std::to_string(s->Index);
  }
  if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
  return "";
}

// A session window on a fake clock (the redial waits only when the test
// moves it) whose agent sends screen lists on its control channel.
class ScreensLoopTest : public testing::WindowLoopFixture {
 protected:
  ScreensLoopTest()
      : WindowLoopFixture({"WindowScreensTest.LoopTestsInAHeadlessCompositor", false}) {}

  void open() {
    startAgent({}, AgentVideo::kNone);
    LinuxOptions o;
    o.SoftwarePicture = true;
    WindowHooks hooks;
    hooks.Clock = &clock_;
    ASSERT_NO_FATAL_FAILURE(openWindow(o, std::move(hooks)));
    ASSERT_NO_FATAL_FAILURE(attached());
  }

  // Waits for the next session and takes its control channel.
  void attached() {
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && !loop_->Session().Dialing();
    })) << log();
    control_.reset();
    ASSERT_NO_FATAL_FAILURE(readControl(describeScreens));
    // The previous session's reader (joined by now) saw its channel close.
    std::lock_guard lock(mu_);
    std::erase(received_, "closed");
  }

  // The agent shows screen `shown` of `count` in list `id`; the window has
  // seen it once its copy holds it.
  void agentShows(int count, int shown, int reason = 0, std::uint32_t id = 7) {
    proto::ScreenList list;
    list.ListID = id;
    list.Shown = static_cast<std::uint8_t>(shown);
    list.Reason = static_cast<std::uint8_t>(reason);
    for (int i = 0; i < count; ++i) {
      proto::Screen screen;
      screen.X = i * 1920;
      screen.Width = 1920;
      screen.Height = 1080;
      screen.Primary = i == 0;
      list.Screens.push_back(screen);
    }
    const std::uint64_t seq = loop_->Screens().Screens().Seq;
    {
      std::lock_guard lock(send_mu_);
      ASSERT_TRUE(control_->Send(list));
    }
    ASSERT_TRUE(stepUntil([&] { return loop_->Screens().Screens().Seq > seq; })) << log();
  }

  // A click on screen button n (from 1), taken by the next frame's actions.
  void choose(int n) {
    loop_->Screens().Buttons()[static_cast<std::size_t>(n - 1)].Click();
    ASSERT_TRUE(stepUntil(
        [&] { return loop_->Screens().Buttons()[static_cast<std::size_t>(n - 1)].Pending == 0; }));
  }

  base::FakeClock clock_;
};

// What each choice sends or tells: only a screen that exists and is not
// shown is asked for; the others answer with a notice.
TEST_F(ScreensLoopTest, AChoiceIsSentOrAnsweredWithANotice) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(agentShows(1, 1));
  EXPECT_THAT(log(), HasSubstr("[SCREEN] 1 of 1 shown (reason 0)"));
  EXPECT_EQ(loop_->Screens().Notice(), "") << "reason 0 has no notice";

  struct Case {
    int Count, Shown, Choice;
    std::string Notice;  // empty: sent
  };
  const Case cases[] = {
      {1, 1, 1, "Only one screen"},
      {2, 1, 3, "There is no screen 3 · 2 screens"},
      {2, 2, 2, "Screen 2 of 2"},
      {2, 2, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Choice) + " of " + std::to_string(c.Count));
    ASSERT_NO_FATAL_FAILURE(agentShows(c.Count, c.Shown));
    loop_->Screens().Notify("");
    const ScreenMemory before = loop_->Screens().Remembered();
    const base::SteadyTime at = clock_.Now();
    ASSERT_NO_FATAL_FAILURE(choose(c.Choice));
    if (c.Notice.empty()) {
      EXPECT_THAT(received(), ElementsAre("select 7/" + std::to_string(c.Choice)));
      EXPECT_EQ(loop_->Screens().Remembered(), (ScreenMemory{7, c.Choice}));
      EXPECT_EQ(loop_->Screens().Notice(), "");
    } else {
      EXPECT_THAT(received(), ElementsAre());
      EXPECT_EQ(loop_->Screens().Notice(), c.Notice);
      EXPECT_EQ(loop_->Screens().NoticeAt(), at);
      EXPECT_EQ(loop_->Screens().Remembered(), before);
    }
  }
}

// The agent's notices: a screen that is gone is told and becomes the
// remembered one.
TEST_F(ScreensLoopTest, AListWithAReasonIsToldAndRemembered) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(agentShows(3, 1));
  ASSERT_NO_FATAL_FAILURE(choose(3));
  EXPECT_THAT(received(), ElementsAre("select 7/3"));
  ASSERT_NO_FATAL_FAILURE(agentShows(3, 3, 1));
  EXPECT_EQ(loop_->Screens().Notice(), "Screen 3 of 3");
  ASSERT_NO_FATAL_FAILURE(agentShows(2, 1, 2, 9));
  EXPECT_THAT(log(), HasSubstr("[SCREEN] 1 of 2 shown (reason 2)"));
  EXPECT_EQ(loop_->Screens().Notice(), "That screen is gone · showing screen 1 of 2");
  EXPECT_EQ(loop_->Screens().Remembered(), (ScreenMemory{9, 1}));
  EXPECT_THAT(received(), ElementsAre());
}

// After the session drops, the redial's first list brings the chosen
// screen back, once; a connection the user starts forgets it.
TEST_F(ScreensLoopTest, ARedialChoosesTheRememberedScreenAgainOnce) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(agentShows(2, 1));
  ASSERT_NO_FATAL_FAILURE(choose(2));
  EXPECT_THAT(received(), ElementsAre("select 7/2"));
  ASSERT_NO_FATAL_FAILURE(agentShows(2, 2));

  // The agent drops the session; the plan redials a second later.
  control_->Close();
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() == nullptr; })) << log();
  ASSERT_TRUE(loop_->Session().WaitingToRetry());
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_NO_FATAL_FAILURE(attached());
  EXPECT_TRUE(loop_->Screens().Reselect());
  ASSERT_NO_FATAL_FAILURE(agentShows(2, 1));
  EXPECT_THAT(received(), ElementsAre("select 7/2"));
  EXPECT_FALSE(loop_->Screens().Reselect());
  ASSERT_NO_FATAL_FAILURE(agentShows(2, 1));
  EXPECT_THAT(received(), ElementsAre()) << "only the first list brings it back";

  // The Reconnect button: a fresh connection with no remembered screen.
  loop_->Session().Start(true);
  EXPECT_EQ(loop_->Screens().Remembered(), ScreenMemory{});
  ASSERT_NO_FATAL_FAILURE(attached());
  EXPECT_FALSE(loop_->Screens().Reselect());
  ASSERT_NO_FATAL_FAILURE(agentShows(2, 1));
  EXPECT_THAT(received(), ElementsAre());
}

}  // namespace
}  // namespace quarn::remote_client
