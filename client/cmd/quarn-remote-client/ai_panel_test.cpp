/*
 * Checks the AI Team panel mostly through its item list, without drawing, and uses a headless
 * ImGui where size, colour or pointer input matters. A typical test sets accounts on a fake
 * viewer, calls Items to create the buttons, clicks one and calls Items again to have the click
 * taken. Log-outs are queued in the fixture and run only when the test asks, so starting one and
 * its outcome can be checked apart. The last test covers the application's own queries over its
 * relays.
 */
#include "client/cmd/quarn-remote-client/ai_panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/fake_ai_viewer.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "internal/base/log.h"

namespace quarn::remote_client {
namespace {

using ::testing::ElementsAre;
using testing::FakeAIViewer;
using TeamKind = TeamItem::Kind;

// Both have the same ID and name, so swapping them changes the login state of one account and not
// the account itself.
const relay::AIAccount kTeamBotIn{"a1", "Bot", true};
const relay::AIAccount kTeamBotOut{"a1", "Bot", false};

class AITeamPanelTest : public ::testing::Test {
 protected:
  std::vector<std::string> texts(const std::vector<TeamItem>& items) {
    std::vector<std::string> out;
    for (const TeamItem& i : items) out.push_back(i.Text);
    return out;
  }
  // Tasks must not post further ones: that would grow the vector while it is being walked.
  void runTasks() {
    for (auto& t : tasks_) t();
    tasks_.clear();
  }

  // The clock, the log and the task list are declared before the panel, which refers to all three,
  // so they are built before it and destroyed after it.
  base::FakeClock clock_;
  AILog log_;
  std::vector<std::function<void()>> tasks_;
  AITeamPanel panel_{log_, [this](std::function<void()> fn) { tasks_.push_back(std::move(fn)); },
                     clock_};
  std::shared_ptr<FakeAIViewer> r1_ = std::make_shared<FakeAIViewer>();
  std::shared_ptr<FakeAIViewer> r2_ = std::make_shared<FakeAIViewer>();
};

TEST_F(AITeamPanelTest, AnEmptyPanelSaysSo) {
  const auto items = panel_.Items({{r1_, ""}}, false);
  EXPECT_THAT(texts(items), ElementsAre("No AI accounts listed.", "Log:", "Nothing yet."));
  EXPECT_EQ(items[1].SpaceAboveDp, 14);
  EXPECT_EQ(items[1].SpaceBelowDp, 2);
  EXPECT_EQ(items[2].Role, toolkit::FontRole::kTiny);
  EXPECT_EQ(items[0].Role, toolkit::FontRole::kSmall);
  // Floating, the same row uses the smaller caption role.
  EXPECT_EQ(panel_.Items({{r1_, ""}}, true)[0].Role, toolkit::FontRole::kCaption) << "floating";
}

TEST_F(AITeamPanelTest, AnAccountNotLoggedInIsMutedAndItsButtonDoesNothing) {
  r1_->SetAccounts({kTeamBotOut, {"a2", "Helper", true}});
  auto items = panel_.Items({{r1_, ""}}, false);
  ASSERT_EQ(items[0].What, TeamKind::kAccount);
  const toolkit::Palette& p = toolkit::CurrentPalette();
  EXPECT_EQ(std::tie(items[0].Text, items[0].Colour, items[0].Enabled),
            std::make_tuple(std::string("Bot"), p.MutedText, false));
  EXPECT_EQ(std::tie(items[1].Colour, items[1].Role, items[1].Enabled),
            std::make_tuple(p.Text, toolkit::FontRole::kStrong, true));
  // Records a click directly, as if drawing had let one through, so this checks that Items itself
  // ignores it for a logged-out account.
  panel_.Button({r1_, ""}, "a1")->Click();
  panel_.Items({{r1_, ""}}, false);
  EXPECT_TRUE(tasks_.empty());

  // Drawn, the disabled button takes no click.
  toolkit::testing::HeadlessImGui gui(ImVec2(400, 600));
  Clickable click;
  // A press followed by frames with the button released, since ImGui reports a click on release.
  for (bool down : {true, false, false}) {
    gui.Pointer(20, 15, down);
    gui.Frame([&] { AILogoutButton(gui.Scale(), click, false, false, "x"); });
  }
  EXPECT_EQ(click.Pending, 0);
  // The same pointer position on an enabled button gives one click, which shows that the disabled
  // run did hit the button.
  for (bool down : {true, false, false}) {
    gui.Pointer(20, 15, down);
    gui.Frame([&] { AILogoutButton(gui.Scale(), click, true, false, "y"); });
  }
  EXPECT_EQ(click.Pending, 1);
}

TEST_F(AITeamPanelTest, AFailedLogOutGoesToBothLogs) {
  std::string process;
  std::mutex mu;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    process += line;
  });
  r1_->SetAccounts({kTeamBotIn});
  r1_->FailLogouts(base::Error("the AI is already logged out or its account has changed"));
  // The first call creates the button, and the second, after the click, takes it and queues the
  // log-out.
  panel_.Items({{r1_, ""}}, false);
  panel_.Button({r1_, ""}, "a1")->Click();
  panel_.Items({{r1_, ""}}, false);
  ASSERT_EQ(tasks_.size(), 1u);
  runTasks();
  // The sink refers to the local string and mutex, so it is removed before they go out of scope.
  base::SetLogSink(nullptr);
  EXPECT_EQ(r1_->Logouts(), std::vector<std::string>{"a1"});
  EXPECT_THAT(process,
              ::testing::HasSubstr(
                  "[AI] log out: the AI is already logged out or its account has changed"));
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0].Text,
            "Bot was not logged out: the AI is already logged out or its account has changed");
  // The fake clock stands still, so the line's time can be compared exactly.
  EXPECT_EQ(log_.Lines()[0].At, clock_.Wall());
}

TEST_F(AITeamPanelTest, RelayHeadingsOnlyForRelaysWithAccounts) {
  r2_->SetAccounts({kTeamBotIn});
  // r1 lists no accounts and is skipped, so r2's heading comes first although it is the second
  // relay.
  auto items = panel_.Items({{r1_, "r1"}, {r2_, "r2"}}, false);
  ASSERT_EQ(items[0].What, TeamKind::kRelay);
  EXPECT_EQ(items[0].Text, "Relay: r2");
  EXPECT_EQ(items[0].SpaceAboveDp, 0) << "nothing above it";
  EXPECT_EQ(items[1].Text, "Bot");

  r1_->SetAccounts({{"a9", "Other", false}});
  items = panel_.Items({{r1_, "r1"}, {r2_, "r2"}}, false);
  EXPECT_THAT(texts(items),
              ElementsAre("Relay: r1", "Other", "Relay: r2", "Bot", "Log:", "Nothing yet."));
  EXPECT_EQ(items[0].SpaceAboveDp, 0);
  // Now r1's rows stand above this heading, so it gets the relay gap.
  EXPECT_EQ(items[2].SpaceAboveDp, 10);

  // One logged-in relay: no headings.
  EXPECT_EQ(panel_.Items({{r2_, ""}}, false)[0].What, TeamKind::kAccount);
}

TEST_F(AITeamPanelTest, AnAccountNoLongerListedLosesItsButtonInTheSameFrame) {
  r1_->SetAccounts({kTeamBotIn});
  panel_.Items({{r1_, ""}}, false);
  ASSERT_NE(panel_.Button({r1_, ""}, "a1"), nullptr);
  // This click is still pending when the account disappears from the list.
  panel_.Button({r1_, ""}, "a1")->Click();
  r1_->SetAccounts({});
  panel_.Items({{r1_, ""}}, false);
  EXPECT_EQ(panel_.Button({r1_, ""}, "a1"), nullptr);
  // Listed again, the account gets a fresh button under the same key, without the old click.
  r1_->SetAccounts({kTeamBotIn});
  panel_.Items({{r1_, ""}}, false);
  EXPECT_TRUE(tasks_.empty()) << "the click went with the button";
}

TEST_F(AITeamPanelTest, LogLinesNewestFirstWithTheirLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // A multiple of 86400 seconds, so midnight in UTC; 9 * 60 + 5 = 545 minutes later is shown as
  // "09:05".
  const base::WallTime midnight{std::chrono::seconds(1767225600)};
  log_.Note(midnight + std::chrono::minutes(9 * 60 + 5), "first");
  log_.Note(midnight + std::chrono::minutes(23 * 60 + 15), "second");
  auto items = panel_.Items({}, false);
  // The no-accounts row and the log heading come first, so the log lines are items 2 and 3, the
  // later note ahead.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(std::tie(items[2].Time, items[2].Text), std::make_tuple("23:15", "second"));
  EXPECT_EQ(std::tie(items[3].Time, items[3].Text), std::make_tuple("09:05", "first"));
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(AITeamPanelTest, TheFloatingPanelFillsItsPlaceOnTheOverlayCard) {
  r1_->SetAccounts({kTeamBotIn});
  toolkit::testing::HeadlessImGui gui(ImVec2(400, 600));
  ImVec2 floating;
  ImVec2 beside;
  // One frame is enough here, as the floating height comes from max_height and not from a measured
  // list.
  gui.Frame([&] { floating = panel_.Layout(gui.Scale(), {{r1_, ""}}, true, 360, 500); });
  toolkit::Color fill = toolkit::CurrentPalette().Background;
  // Has to equal the panel's floating alpha, or Find would look for a colour that is not drawn.
  fill.A = 245;
  EXPECT_TRUE(gui.Find(fill));
  gui.Frame([&] { beside = panel_.Layout(gui.Scale(), {{r1_, ""}}, false, 336, 500); });
  // Drawn twice because the first frame only measures the list; the second uses that height.
  gui.Frame([&] { beside = panel_.Layout(gui.Scale(), {{r1_, ""}}, false, 336, 500); });
  EXPECT_EQ(floating.y, 500);
  EXPECT_LT(beside.y, 300) << "as tall as its content";
  EXPECT_GT(beside.y, 100);
}

// The application's queries over its relays.
TEST(AIApplicationTest, TheButtonNeedsListedAccountsAndTheMarkALogin) {
  testing::AppFixture fx;
  auto first = std::make_shared<FakeAIViewer>();
  auto second = std::make_shared<FakeAIViewer>();
  // The service below captures this by reference, so later changes to it show in the application's
  // next answers.
  AITabs tabs{{{first, "r1"}, {second, "r2"}}, 1};
  ViewerServices s = fx.Services();
  s.AIViewers = [&] { return tabs; };
  ViewerApplication app(std::move(s), fx.Runner);
  Clickable button;
  EXPECT_EQ(app.AIToolbar(button), nullptr);
  EXPECT_FALSE(app.AILoggedIn());
  // An account that is listed but logged out is enough for the button, not for the logged-in mark.
  second->SetAccounts({kTeamBotOut});
  EXPECT_EQ(app.AIToolbar(button), &button);
  EXPECT_FALSE(app.AILoggedIn());
  second->SetAccounts({kTeamBotIn});
  EXPECT_TRUE(app.AILoggedIn());
  EXPECT_EQ(app.AIRelays()[1].Label, "") << "one logged-in relay";
  // With two logged-in relays the label returns, so the panel can tell their accounts apart.
  tabs.LoggedIn = 2;
  EXPECT_EQ(app.AIRelays()[1].Label, "r2");
  // Without relay links there is nothing.
  ViewerApplication bare(fx.Services(), fx.Runner);
  EXPECT_TRUE(bare.AIRelays().empty());
  EXPECT_EQ(bare.AIToolbar(button), nullptr);
}

}  // namespace
}  // namespace quarn::remote_client
