// The top band of a real session window against the fake agent: the
// toolbar's buttons act where they are drawn, the connected field shows the
// connection's label, the band and the full-screen handle are kept from the
// remote computer, the shell start and the admin-rights request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/cmd/quarn-remote-client/route.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/proto/input_messages.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

using ::testing::ElementsAre;

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowToolbarTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ToolbarLoopTest.*", 6});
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

  void open(AgentVideo video = AgentVideo::kNone) {
    startAgent({}, video);
    LinuxOptions o;
    o.SoftwarePicture = true;
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    ASSERT_TRUE(stepUntil([&] { return v().Connection != nullptr && v().WindowWidth > 0; }))
        << log();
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
    window_->SetInitial(dial());
    auto loop = WindowLoop::Open(*toolkit_, *app_, window_);
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = std::move(*loop);
    ASSERT_TRUE(stepUntil([&] { return v().Connection != nullptr; })) << log();
  }

  // The compositor's control command with its socket.
  static std::string swaymsg() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string sock;
    if (runtime != nullptr) {
      for (const auto& e : std::filesystem::directory_iterator(runtime)) {
        if (e.path().filename().string().starts_with("sway-ipc.")) sock = e.path().string();
      }
    }
    return "swaymsg -q -s '" + sock + "' -- ";
  }
  // Resizes the compositor's output, which the one window fills.
  void resizeOutput(int width, int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    ASSERT_EQ(std::system((swaymsg() + "output '*' mode --custom " + size).c_str()), 0);
  }

  int dp(float n) { return static_cast<int>(std::lround(n * v().Metric)); }
  int titleHeight() { return v().Undecorated && !v().Fullscreen ? dp(36) : 0; }
  bool excluded(const picture::Rect& r) {
    for (const picture::Rect& e : v().Viewport.Exclude) {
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
  EXPECT_TRUE(excluded(picture::MakeRect(0, top, v().WindowWidth, top + dp(72))));
  // Settings is the row's last button, 20 + 6 dp from the right edge.
  click(v().WindowWidth - dp(26) - dp(8), top + dp(36));
  EXPECT_TRUE(stepUntil([&] { return v().ShowSettings; }));
  // The field shows the connection's label, read-only.
  const std::string label = ConnectionLabel(nullptr, *v().Connection);
  ASSERT_FALSE(label.empty());
  EXPECT_EQ(v().ConnectedLabel.Text(), label);
  EXPECT_TRUE(v().ConnectedLabel.ReadOnly());
}

TEST_F(ToolbarLoopTest, FullScreenExcludesTheBarOrItsHandle) {
  ASSERT_NO_FATAL_FAILURE(open());
  loop_->ToggleFullscreen();
  ASSERT_TRUE(stepUntil([&] { return v().Fullscreen; }));
  // Long after the last reveal, with the pointer away from the top edge.
  v().LastReveal = {};
  v().PointerX = v().PointerY = -1;
  steps(2);
  // The handle's strip at the top (panels may exclude areas of their own).
  const auto& areas = v().Viewport.Exclude;
  const auto handle = std::find_if(areas.begin(), areas.end(), [&](const picture::Rect& r) {
    return r.Min.Y == 0 && r.Max.Y == dp(8);
  });
  ASSERT_NE(handle, areas.end());
  EXPECT_EQ(handle->Dx(), dp(96));
  const picture::Rect handle_rect = *handle;
  // An open settings panel keeps the bar: its whole rectangle is excluded.
  v().ShowSettings = true;
  steps(2);
  const picture::Rect bar = picture::MakeRect(v().PreviousBar.X0, v().PreviousBar.Y0,
                                              v().PreviousBar.X1, v().PreviousBar.Y1);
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
  loop_->LaunchShell(v().Target, "");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(v().Status.Shown(),
            "Could not open the shell: quarn-remote-shell was not found beside the viewer or on "
            "PATH");
}

TEST_F(ToolbarLoopTest, AdminRightsAreAskedOnlyInAHelvoSession) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(readControl(describeToolbar));
  const std::string before = v().Status.Shown();
  loop_->AskAdminRights();
  EXPECT_EQ(v().Status.Shown(), before);
  EXPECT_THAT(received(), ElementsAre());
}

TEST_F(ToolbarLoopTest, AdminRightsReachTheAgentOfAHelvoSession) {
  ASSERT_NO_FATAL_FAILURE(openHelvo());
  ASSERT_NO_FATAL_FAILURE(readControl(describeToolbar));
  loop_->AskAdminRights();
  EXPECT_EQ(v().Status.Shown(),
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
  ASSERT_TRUE(stepUntil([&] { return v().Stats.ControlStateReceived; }));
  ASSERT_NO_FATAL_FAILURE(resizeOutput(800, 600));
  ASSERT_TRUE(stepUntil([&] { return v().WindowWidth <= 800 && v().WindowWidth > 0; }));
  steps(2);
  const int top = titleHeight();
  const int middle = top + dp(36);
  // Settings, the last button, ends 20 + 6 dp (6 dp scaled) from the right
  // edge. Unscaled, its 36 dp tall button would reach 16 dp above the
  // band's middle; scaled, it does not.
  const int x = v().WindowWidth - dp(26) - dp(8);
  click(x, middle - dp(16));
  steps(2);
  EXPECT_FALSE(v().ShowSettings);
  click(x, middle);
  EXPECT_TRUE(stepUntil([&] { return v().ShowSettings; }));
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
    ASSERT_TRUE(stepUntil([&] { return v().WindowWidth == width && v().WindowHeight == height; }))
        << v().WindowWidth << "x" << v().WindowHeight;
    steps(10);
    const std::string grim = "grim " + dir_ + "/" + name + "-" + size + ".png";
    ASSERT_EQ(std::system(grim.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(ToolbarScreenshots, ComputersAndSessionWindows) {
  ASSERT_NO_FATAL_FAILURE(open(AgentVideo::kPlay));
  ASSERT_TRUE(stepUntil([&] { return !v().Viewport.Display.Empty(); })) << log();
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
