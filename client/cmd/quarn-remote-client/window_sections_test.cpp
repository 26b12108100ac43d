// The Security tab's relay accounts and home group in a session window
// against the fake agent: tab 1 logged in at a fake relay through the form,
// a tab that gave up reconnecting, and a home group joined from its file
// and followed on disk.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "client/cmd/quarn-remote-client/settings_home.h"
#include "client/cmd/quarn-remote-client/settings_relay.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/homegroup/group.h"
#include "internal/homegroup/homegroup_test_util.h"
#include "internal/homegroup/membership.h"
#include "internal/lanaccess/gate.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/link_test_util.h"
#include "internal/relay/links.h"

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The 2 matches the number of SectionsLoopTest tests below, so a test added to or removed from
// that fixture changes it here too.
TEST(SectionsWindowTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"SectionsLoopTest.*", 2});
}

// Both tests drive a real window. Frames and waits run on the real clock, while the relay test
// moves a clock of its own for the reconnect delays.
class SectionsLoopTest : public testing::WindowLoopFixture {
 protected:
  // Names the test above that starts the compositor for this fixture; the two strings have to
  // change together.
  SectionsLoopTest() : WindowLoopFixture({"SectionsWindowTest.LoopTestsInAHeadlessCompositor"}) {}

  // Returns only once the session is attached, so the tests start from a connected window and not
  // from one still dialing.
  void open() {
    startAgent();
    ASSERT_NO_FATAL_FAILURE(openWindow(LinuxOptions{}));
    ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
  }

  // Shows the Security tab with `row` at the top of its list.
  void showRow(SettingsRow row) {
    // An assertion that fails in here leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ViewerSettings& page = loop_->Settings().Page();
    loop_->Settings().Show(true);
    page.Tab = kSecurityTab;
    ASSERT_NO_FATAL_FAILURE(frame());
    const std::vector<SettingsRow> rows = page.Rows();
    const auto it = std::find(rows.begin(), rows.end(), row);
    ASSERT_NE(it, rows.end());
    // The index comes from the rows the page has now, so reordering them doesn't break the helper.
    // The third row, for example, gives {2, 0}.
    page.ScrollTo = ViewerSettings::ListPosition{static_cast<int>(it - rows.begin()), 0};
    ASSERT_NO_FATAL_FAILURE(frame());
    ASSERT_NO_FATAL_FAILURE(frame());
  }

  // Waits until the frame counter passes the value read on entry, so whatever was clicked or set
  // before the call has had a new frame. Callers ask for two frames where the first takes the
  // action and the second draws its result.
  void frame() {
    const std::uint64_t frames = loop_->OS()->Frames();
    ASSERT_TRUE(stepUntil([&] { return loop_->OS()->Frames() > frames; }));
  }

  // Runs the window without asking it to draw: only its own wake-ups draw.
  bool idleUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // The short deadline brings the loop back to check the condition and the 60 s limit even
      // when nothing wakes the window.
      toolkit_->Step(std::chrono::steady_clock::now() + 20ms);
    }
    return true;
  }
};

TEST_F(SectionsLoopTest, TheRelayFormLogsTabOneInAndRetriesAStoppedTab) {
  relay::testing::TabsEnv env;
  env.Start();
  ASSERT_TRUE(env.Tabs);
  ASSERT_NO_FATAL_FAILURE(open());
  lanaccess::Gate gate;
  gate.Directory = state_.string();
  loop_->Settings().SetupSections(env.Tabs.get(), &gate, app_.get(), nullptr);
  ViewerSettings& page = loop_->Settings().Page();

  // Tab 2 at a relay that turns every control connection away: it gives up
  // after ten tries.
  relay::testing::FakeViewerRelayOptions busy_options;
  // Only the control connection, role "viewer", is refused. Other hellos keep their normal reply,
  // so the log-in below still succeeds.
  busy_options.Reply = [](const relay::testing::FakeRelayHello& h,
                          base::json::Value v) -> std::optional<base::json::Value> {
    if (h.Role == "viewer") return base::json::Value{{"type", "error"}, {"code", "capacity"}};
    return v;
  };
  relay::testing::FakeViewerRelay busy(busy_options);
  ASSERT_TRUE(env.LogIn(1, busy));
  // Nine rounds: each waits for hello n, then advances the clock to bring on hello n+1. The tenth
  // try therefore follows the last advance, and its refusal stops the tab.
  for (int n = 1; n < 10; ++n) {
    ASSERT_TRUE(env.Until([&] { return relay::testing::HellosOf(busy, "viewer") == n; })) << n;
    // Advancing before the tabs are asleep would pass the time too early: the wait would begin
    // after it and never end.
    ASSERT_TRUE(env.Clock.WaitForSleepers(static_cast<int>(kRelayTabs)));
    env.Clock.Advance(15s);
  }
  ASSERT_TRUE(env.Until([&] { return env.Tab(1).Status().Stopped; }));

  ASSERT_NO_FATAL_FAILURE(showRow(SettingsRow::kRelays));
  screenshot("settings-relay-logged-out");
  // Indexes start at 0 and labels at 1, so this is tab 2, logged in above as env.Tab(1).
  page.RelayTabs[1].Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(page.RelayTab, 1);
  screenshot("settings-relay-stopped");
  page.Relays[1].Retry.Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  // Ten refused tries and the one from the button make 11. The clock isn't advanced here, so the
  // retry doesn't wait out a delay.
  ASSERT_TRUE(env.Until([&] { return relay::testing::HellosOf(busy, "viewer") == 11; }));

  // Tab 1: the form's log-in waits at the relay until the test lets it go.
  relay::testing::FakeViewerRelay relay;
  std::promise<void> go;
  // A shared future can be copied into the hook below, which a plain one can't.
  std::shared_future<void> let_go = go.get_future().share();
  // Atomic because the hook runs on another thread: the window keeps drawing while it waits.
  std::atomic<bool> calling = false;
  loop_->Settings().Relays().LogIn =
      [&calling, let_go](relay::Links* links, const base::Context& ctx, int tab,
                         std::string_view text, std::string_view email, std::string_view password) {
        calling = true;
        let_go.wait();
        // Once let go, the real log-in runs, so the result checked below is not a made-up one.
        return relay::LogIn(links, ctx, tab, text, email, password);
      };
  page.RelayTabs[0].Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  page.Relays[0].Text.Set(relay.ViewerString());
  page.Relays[0].Email.Set("user@example.com");
  page.Relays[0].Password.Set("secret");
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  screenshot("settings-relay-filled");       // the password shows as bullets
  page.Relays[0].Password.Submitted = true;  // Enter
  ASSERT_TRUE(stepUntil([&] { return calling.load(); }));
  ASSERT_NO_FATAL_FAILURE(frame());
  // The password leaves the form when the log-in starts, not when it ends; Work stays set until
  // the result is taken.
  EXPECT_EQ(page.Relays[0].Password.Text, "");
  EXPECT_TRUE(page.Relays[0].Work);
  screenshot("settings-relay-logging-in");

  // The result is taken by the form's own wake-ups.
  go.set_value();
  // Stepping without asking for frames matters here: a forced redraw would hide a missing wake-up.
  ASSERT_TRUE(idleUntil([&] { return page.Relays[0].Work == nullptr; })) << log();
  EXPECT_EQ(page.Relays[0].Err, "");
  // The log-in ending and the link coming online are separate events, so this needs its own wait.
  ASSERT_TRUE(env.Until([&] { return env.Tab(0).Status().Online; }));
  ASSERT_NO_FATAL_FAILURE(frame());
  const relay::LinkStatus s = env.Tab(0).Status();
  EXPECT_EQ(RelayTabLabel(0, s), "1 •");
  EXPECT_EQ(RelayStatusText(s.LoggedIn, s.Online, s.Host, s.Email, s.Message),
            "Logged in at " + s.Host + " as user@example.com.");
  screenshot("settings-relay-logged-in");

  // A password typed and not used leaves the form when the panel closes.
  page.RelayTabs[2].Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  page.Relays[2].Password.Set("typed, never sent");
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  // Field 2 of the form is the password. Its text lives both in the widget and in the page, so
  // both must be emptied.
  toolkit::TextField& typed = loop_->Settings().View().Relays().Form(2)[2];
  ASSERT_EQ(typed.Text(), "typed, never sent");
  loop_->Settings().Show(false);
  // Checked without another frame: closing the panel has to clear the text itself.
  EXPECT_EQ(page.Relays[2].Password.Text, "");
  EXPECT_EQ(typed.Text(), "");
}

TEST_F(SectionsLoopTest, TheHomeGroupJoinsAndFollowsItsFile) {
  const testkit::Cert root = testkit::MakeCert(homegroup::testing::RootSpec());
  const testkit::Cert viewer = homegroup::testing::LocalIdentity();
  // The ID is taken with an empty member certificate, so it depends on the root alone and is known
  // before anyone joins.
  const std::string group_id = homegroup::Membership{root.DER, {}}.ID();
  const fs::path group_file = dir_.Path() / "quarn-remote-home.cfg";
  {
    std::ofstream out(group_file);
    out << homegroup::testing::GroupFile(root);
  }
  // Set before open(), so that the window starts with these services.
  services_ = [&](ViewerServices& s) {
    s.Directory = state_;
    s.Certificate = homegroup::testing::KeyPairOf(viewer);
    // Captures copies, and reads the file anew on each call, so joins, removals and replacements
    // on disk are all seen. A membership that doesn't fit this key comes back as Error.
    s.LoadHome = [dir = state_, id = *s.Certificate] {
      ViewerHome home;
      auto loaded = homegroup::Load(dir, homegroup::kHomeFile, homegroup::Purpose::kClientAuth,
                                    std::chrono::system_clock::now(), id);
      if (loaded) {
        home.Identity = *loaded;
      } else {
        home.Error = loaded.error();
      }
      return home;
    };
    // The listed computer always belongs to the group of `root`, so its OutsideHome mark changes
    // only with this viewer's membership.
    s.Browser = [group_id] {
      discovery::Service member;
      member.Name = "member";
      member.Hostname = "member.local.";
      member.HomeGroup = group_id;
      return std::vector<discovery::Service>{member};
    };
  };
  ASSERT_NO_FATAL_FAILURE(open());
  auto stop = WatchHome(*app_, state_);
  // A member of another group: the listed computer is outside it.
  const testkit::Cert earlier = testkit::MakeCert(homegroup::testing::RootSpec());
  const fs::path earlier_file = dir_.Path() / "earlier.cfg";
  {
    std::ofstream out(earlier_file);
    out << homegroup::testing::GroupFile(earlier);
  }
  // Joining the other group first makes the mark true, so that its clearing below proves
  // something.
  ASSERT_TRUE(app_->JoinHome(earlier_file));
  EXPECT_TRUE(app_->Listed().Services.at(0).OutsideHome);
  ViewerSettings& page = loop_->Settings().Page();
  ASSERT_NO_FATAL_FAILURE(showRow(SettingsRow::kHomeGroup));
  EXPECT_EQ(page.Home.Application, app_.get());

  // Spaces and quotes around a pasted path must be stripped before the file is opened.
  page.Home.Path.Set("  \"" + group_file.string() + "\" ");
  page.Home.Load.Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(page.Home.Message, "Home group file loaded.");
  EXPECT_EQ(page.Home.Path.Text, "");
  EXPECT_EQ(HomeStateText(app_->HomeRecord().get()), "Joined home group " + group_id.substr(0, 12));
  // The list marks read the new membership at once.
  EXPECT_FALSE(app_->Listed().Services.at(0).OutsideHome);
  screenshot("settings-home-joined");

  // Another viewer process leaves: the watch reloads.
  fs::remove(state_ / homegroup::kHomeFile);
  // A missing file means no group, not a damaged one; compare the repair text below.
  ASSERT_TRUE(
      stepUntil([&] { return HomeStateText(app_->HomeRecord().get()) == "No home group"; }));
  ASSERT_NO_FATAL_FAILURE(frame());
  screenshot("settings-home-none");

  // A membership issued for another viewer's key needs repair.
  auto group = homegroup::Read(group_file, std::chrono::system_clock::now());
  ASSERT_TRUE(group);
  const testkit::Cert other = homegroup::testing::LocalIdentity();
  // The group is the right one but the key is not the viewer's, so the file is well formed and
  // still fails to load.
  auto issued = (*group)->Issue(homegroup::Purpose::kClientAuth, std::chrono::system_clock::now(),
                                homegroup::testing::KeyPairOf(other));
  ASSERT_TRUE(issued);
  ASSERT_TRUE(homegroup::Save(state_, homegroup::kHomeFile, issued->RootDER, issued->MemberDER));
  ASSERT_TRUE(stepUntil([&] {
    return HomeStateText(app_->HomeRecord().get()) ==
           "Saved home group needs repair. Load its file again or leave the group.";
  }));
  // Removes the text left by the earlier load, which would contradict the repair state in the
  // screenshot.
  page.Home.Message.clear();
  ASSERT_NO_FATAL_FAILURE(frame());
  screenshot("settings-home-repair");
  // The watch works on the application, so it ends before the fixture takes that down.
  stop();
}

}  // namespace
}  // namespace quarn::remote_client
