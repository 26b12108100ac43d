// The top band of a real session window against the fake agent: the
// toolbar's buttons act where they are drawn, the connected field shows the
// connection's label, the band and the full-screen handle are kept from the
// remote computer, the shell start and the admin-rights request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/route.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/proto/input_messages.h"
#include "internal/testkit/temp_dir.h"
#include "internal/viewerpin/pin.h"
#include "internal/viewerpin/ticket.h"

namespace quarn::remote_client {
namespace {

using ::testing::ElementsAre;

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowToolbarTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ToolbarLoopTest.*", 7});
}

std::string describeToolbar(const proto::Message& m) {
  if (proto::MessageAs<proto::AdminRights>(&m) != nullptr) return "admin rights";
  if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
  return "";
}

class ToolbarLoopTest : public testing::WindowLoopFixture {
 protected:
  ToolbarLoopTest()
      : WindowLoopFixture({"WindowToolbarTest.LoopTestsInAHeadlessCompositor", false}) {}
  explicit ToolbarLoopTest(testing::LoopSuite suite) : WindowLoopFixture(std::move(suite)) {}

  // On `clock` when given, else on the real clock.
  void open(AgentVideo video = AgentVideo::kNone, base::Clock* clock = nullptr) {
    startAgent({}, video);
    LinuxOptions o;
    o.SoftwarePicture = true;
    WindowHooks hooks;
    hooks.Clock = clock;
    ASSERT_NO_FATAL_FAILURE(openWindow(o, std::move(hooks)));
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && loop_->Glue().Width() > 0;
    })) << log();
  }

  // A session window for a Helvo computer, on a session dialled before.
  void openHelvo() {
    startAgent({}, AgentVideo::kNone);
    ViewerServices services;
    services.Settings = settings_;
    services.Options.SoftwarePicture = true;
    app_ = std::make_unique<ViewerApplication>(std::move(services),
                                               std::make_shared<testing::FakeRunner>());
    ConnectionTarget target;
    target.Address = agent_->Address();
    target.Identity = target.Address;
    target.HelvoID = "123456789";
    window_ = std::make_shared<ViewerWindow>(nullptr, target, "", false, false);
    Handover handover;
    handover.DialID = 1;
    handover.Session = dial();
    window_->SetHandover(std::move(handover));
    auto loop = WindowLoop::Open(*toolkit_, *app_, window_);
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = std::move(*loop);
    ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
  }

  // Resizes the compositor's output, which the one window fills.
  void resizeOutput(int width, int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    ASSERT_EQ(std::system((swaymsg() + "output '*' mode --custom " + size).c_str()), 0);
  }

  int dp(float n) { return static_cast<int>(std::lround(n * loop_->Glue().Metric())); }
  int titleHeight() {
    return loop_->Glue().Undecorated() && !loop_->Glue().Fullscreen() ? dp(36) : 0;
  }
  // Outlives the loop, which the fixture's tear-down closes.
  base::FakeClock clock_;

  bool excluded(const picture::Rect& r) {
    for (const picture::Rect& e : loop_->Picture().Viewport().Exclude) {
      if (e == r) return true;
    }
    return false;
  }
};

TEST_F(ToolbarLoopTest, TheSessionToolbarActsWhereItIsDrawnAndKeepsItsBand) {
  ASSERT_NO_FATAL_FAILURE(open());
  steps(2);
  const int top = titleHeight();
  // The band takes no remote input.
  EXPECT_TRUE(excluded(picture::MakeRect(0, top, loop_->Glue().Width(), top + dp(72))));
  // Settings is the row's last button, 20 + 6 dp from the right edge.
  click(loop_->Glue().Width() - dp(26) - dp(8), top + dp(36));
  EXPECT_TRUE(stepUntil([&] { return loop_->Settings().Shown(); }));
  // The field shows the connection's label, read-only.
  const std::string label = ConnectionLabel(nullptr, *loop_->Session().Connection());
  ASSERT_FALSE(label.empty());
  EXPECT_EQ(loop_->Address().ConnectedLabel().Text(), label);
  EXPECT_TRUE(loop_->Address().ConnectedLabel().ReadOnly());
}

TEST_F(ToolbarLoopTest, FullScreenExcludesTheBarOrItsHandle) {
  ASSERT_NO_FATAL_FAILURE(open(AgentVideo::kNone, &clock_));
  loop_->Glue().ToggleFullscreen();
  ASSERT_TRUE(stepUntil([&] { return loop_->Glue().Fullscreen(); }));
  // Long after the last reveal, with the pointer away from the top edge.
  clock_.Advance(std::chrono::seconds(10));
  steps(2);
  // The handle's strip at the top (panels may exclude areas of their own).
  const auto& areas = loop_->Picture().Viewport().Exclude;
  const auto handle = std::find_if(areas.begin(), areas.end(), [&](const picture::Rect& r) {
    return r.Min.Y == 0 && r.Max.Y == dp(8);
  });
  ASSERT_NE(handle, areas.end());
  EXPECT_EQ(handle->Dx(), dp(96));
  const picture::Rect handle_rect = *handle;
  // An open settings panel keeps the bar: its whole rectangle is excluded.
  loop_->Settings().Show(true);
  steps(2);
  const picture::Rect bar =
      picture::MakeRect(loop_->Band().PreviousBar().X0, loop_->Band().PreviousBar().Y0,
                        loop_->Band().PreviousBar().X1, loop_->Band().PreviousBar().Y1);
  EXPECT_TRUE(excluded(bar));
  EXPECT_EQ(bar.Min.Y, dp(6));
  EXPECT_EQ(bar.Dy(), dp(40));
  EXPECT_FALSE(excluded(handle_rect));
}

TEST_F(ToolbarLoopTest, AMissingShellProgramIsShownOnTheStatusLine) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Nothing beside the test program and an empty PATH.
  testkit::TempDir empty;
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", empty.Path().c_str(), 1);
  loop_->Actions().LaunchShell(loop_->Session().Target(), "");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(loop_->Session().Status().Shown(),
            "Could not open the shell: quarn-remote-shell was not found beside the viewer or on "
            "PATH");
}

// What the shell program is started with: the viewer's state directory
// and --admin, the relay of the route (none on the LAN), and a one-time
// ticket only while a PIN is set.
TEST_F(ToolbarLoopTest, TheShellGetsTheViewersOptionsAndATicketOnlyWithAPIN) {
  struct Launched {
    std::string Address, Identity, State, Ticket, Relay;
    bool Admin = false;
  };
  std::vector<Launched> launched;
  startAgent({}, AgentVideo::kNone);
  LinuxOptions o;
  o.SoftwarePicture = true;
  o.Admin = true;
  WindowHooks hooks;
  hooks.LaunchShell = [&](std::string_view address, std::string_view identity, bool,
                          std::string_view state, bool admin, std::string_view ticket,
                          std::string_view relay) {
    launched.push_back({std::string(address), std::string(identity), std::string(state),
                        std::string(ticket), std::string(relay), admin});
    return base::Ok();
  };
  ASSERT_NO_FATAL_FAILURE(openWindow(o, std::move(hooks)));
  const std::string target = loop_->Session().Target();

  loop_->Actions().LaunchShell(target, "");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].Ticket, "") << "no PIN, no ticket";
  EXPECT_EQ(launched[0].State, state_.string());
  EXPECT_TRUE(launched[0].Admin);
  EXPECT_EQ(launched[0].Relay, "") << "a LAN target";
  EXPECT_EQ(launched[0].Identity, target);

  ASSERT_TRUE(viewerpin::Enable(state_, "2468", "2468"));
  loop_->Actions().LaunchShell(target, "");
  ASSERT_EQ(launched.size(), 2u);
  const std::string& ticket = launched[1].Ticket;
  ASSERT_EQ(ticket.size(), 64u);
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << ticket;
  struct stat st {};
  ASSERT_EQ(::stat((state_ / (std::string(viewerpin::kTicketPrefix) + ticket)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ToolbarLoopTest, AdminRightsAreAskedOnlyInAHelvoSession) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(readControl(describeToolbar));
  const std::string before = loop_->Session().Status().Shown();
  loop_->Actions().AskAdminRights();
  EXPECT_EQ(loop_->Session().Status().Shown(), before);
  EXPECT_THAT(received(), ElementsAre());
}

TEST_F(ToolbarLoopTest, AdminRightsReachTheAgentOfAHelvoSession) {
  ASSERT_NO_FATAL_FAILURE(openHelvo());
  ASSERT_NO_FATAL_FAILURE(readControl(describeToolbar));
  loop_->Actions().AskAdminRights();
  EXPECT_EQ(loop_->Session().Status().Shown(),
            "Asked for admin rights: the person at the computer sees the Windows prompt.");
  EXPECT_THAT(received(), ElementsAre("admin rights"));
}

// A phone's action row makes the session toolbar too wide for 800 px: the
// row is drawn scaled down, and a click acts on the button drawn under it.
// (Last of the loop tests: it leaves the output small.)
TEST_F(ToolbarLoopTest, ATooWideSessionToolbarIsScaledAndActsWhereItIsDrawn) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(readControl(describeToolbar));
  proto::ControlState phone;
  phone.Mode = static_cast<proto::ControlMode>(kControlModeMobile);
  ASSERT_TRUE(control_->Send(phone));
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Stats().ControlStateReceived; }));
  ASSERT_NO_FATAL_FAILURE(resizeOutput(800, 600));
  ASSERT_TRUE(stepUntil([&] { return loop_->Glue().Width() <= 800 && loop_->Glue().Width() > 0; }));
  steps(2);
  const int top = titleHeight();
  const int middle = top + dp(36);
  // Settings, the last button, ends 20 + 6 dp (6 dp scaled) from the right
  // edge. Unscaled, its 36 dp tall button would reach 16 dp above the
  // band's middle; scaled, it does not.
  const int x = loop_->Glue().Width() - dp(26) - dp(8);
  click(x, middle - dp(16));
  steps(2);
  EXPECT_FALSE(loop_->Settings().Shown());
  click(x, middle);
  EXPECT_TRUE(stepUntil([&] { return loop_->Settings().Shown(); }));
}

// Screenshots of the Computers window and a session window, taken only when
// QUARN_UI_SCREENSHOTS names a directory (run it inside scripts/with-wayland
// with --gtest_filter=ToolbarScreenshots.*); not part of the compositor run.
class ToolbarScreenshots : public ToolbarLoopTest {
 protected:
  ToolbarScreenshots() : ToolbarLoopTest(testing::LoopSuite{"ToolbarScreenshots.*", true}) {}
  void SetUp() override {
    const char* dir = std::getenv("QUARN_UI_SCREENSHOTS");
    if (dir == nullptr) GTEST_SKIP() << "QUARN_UI_SCREENSHOTS is not set";
    dir_ = dir;
    ToolbarLoopTest::SetUp();
    if (IsSkipped()) return;
    // No border of the compositor's: each window is the whole picture.
    ASSERT_EQ(std::system((swaymsg() + "default_border none").c_str()), 0);
  }
  // Resizes the compositor's output and takes its picture.
  void shoot(const std::string& name, int width, int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    ASSERT_NO_FATAL_FAILURE(resizeOutput(width, height));
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Glue().Width() == width && loop_->Glue().Height() == height;
    })) << loop_->Glue().Width()
        << "x" << loop_->Glue().Height();
    steps(10);
    const std::string grim = "grim " + dir_ + "/" + name + "-" + size + ".png";
    ASSERT_EQ(std::system(grim.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(ToolbarScreenshots, ComputersAndSessionWindows) {
  ASSERT_NO_FATAL_FAILURE(open(AgentVideo::kPlay));
  ASSERT_TRUE(stepUntil([&] { return !loop_->Picture().Viewport().Display.Empty(); })) << log();
  shoot("session", 1280, 800);
  shoot("session", 800, 600);
  loop_.reset();
  window_.reset();
  ConnectionTarget none;
  window_ = std::make_shared<ViewerWindow>(nullptr, none, "", false, true);
  auto loop = WindowLoop::Open(*toolkit_, *app_, window_);
  ASSERT_TRUE(loop) << loop.error().Message();
  loop_ = std::move(*loop);
  shoot("computers", 1280, 800);
  shoot("computers", 800, 600);
}

}  // namespace
}  // namespace quarn::remote_client
