// The player in a real session window against the fake agent over TLS:
// Super+Shift+M opens it, a choice of three PNG files becomes a slide show
// on the agent, the Musicbox button opens the playlist beside the bar, and
// closing the player stops the show. With QUARN_UI_SCREENSHOTS naming a
// directory, PlayerScreenshots.* also takes pictures of the bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/cmd/quarn-remote-client/player.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/presentation/pictures_test_util.h"
#include "internal/proto/ai_presentation.h"
#include "internal/proto/assist.h"

namespace quarn::remote_client {
namespace {

TEST(WindowPlayerTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"PlayerLoopTest.*", 1});
}

class PlayerLoopTest : public testing::WindowLoopFixture {
 protected:
  explicit PlayerLoopTest(
      testing::LoopSuite suite = {"WindowPlayerTest.LoopTestsInAHeadlessCompositor"})
      : WindowLoopFixture(std::move(suite)) {}

  void beforeToolkit() override { keyboard_.Hold(); }

  void open() {
    for (const char* name : {"one.png", "two.png", "three.png"}) {
      const std::string path = (dir_.Path() / name).string();
      const base::Bytes png = presentation::testing::PNG(320, 200);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()),
                 static_cast<std::streamsize>(png.size()));
      pictures_.push_back(path);
    }
    WindowHooks hooks;
    hooks.Pick = [this](const base::Context&, bool, bool) {
      return base::Result<std::vector<std::string>>(pictures_);
    };
    LinuxOptions o;
    o.SoftwarePicture = true;
    startAgent({}, AgentVideo::kPlay);
    ASSERT_NO_FATAL_FAILURE(openWindow(o, hooks));
    player_ = dynamic_cast<PresentationUI*>(&loop_->Player());
    ASSERT_NE(player_, nullptr);
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && loop_->Input().Native().Open() &&
             loop_->Picture().Viewport().Display.Dx() > 0;
    })) << log();
    ASSERT_NO_FATAL_FAILURE(readControl(
        [this](const proto::Message& m) -> std::string {
          if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
          const auto* p = proto::MessageAs<proto::AIPresentation>(&m);
          if (p == nullptr) return "";
          answer(*p);
          return p->Operation;
        },
        true));
    proto::AssistState assist;
    assist.Available = true;
    assist.Presentation = true;
    {
      std::lock_guard lock(send_mu_);
      ASSERT_TRUE(control_->Send(assist));
    }
    ASSERT_TRUE(stepUntil([&] { return loop_->Session().Stats().Assist.Presentation; }));
  }

  // The agent's side: every chunk taken, every picture shown, every stop
  // done.
  void answer(const proto::AIPresentation& p) {
    std::lock_guard lock(send_mu_);
    proto::AIPresentationResult r;
    r.ID = p.ID;
    if (p.Operation == "stop") {
      r.Status = "stopped";
      (void)control_->Send(r);
      return;
    }
    r.Status = "ready";
    (void)control_->Send(r);
    if ((p.Operation == "show" || p.Operation == "slide") && !p.More) {
      r.Status = "shown";
      (void)control_->Send(r);
    }
  }

  // Super+Shift+M as the native keyboard reports it.
  void typePlayerShortcut() {
    constexpr std::uint32_t kSuperShift = waylandinput::kModSuper | waylandinput::kModShift;
    for (const auto& e :
         {testing::KeyEvent(125, true), testing::KeyEvent(42, true),
          testing::KeyEvent(50, true, kSuperShift), testing::KeyEvent(50, false, kSuperShift),
          testing::KeyEvent(42, false), testing::KeyEvent(125, false)}) {
      loop_->Input().NativeEvent(e);
    }
  }

  bool agentGot(const std::string& op) {
    std::lock_guard lock(mu_);
    return std::find(received_.begin(), received_.end(), op) != received_.end();
  }

  void startSlides() {
    player_->Show().Click();
    loop_->Invalidate();
    ASSERT_TRUE(stepUntil([&] {
      auto s = loop_->Session().Connection()->Presentation()->State();
      return s.Mode == "slides" && !player_->Working();
    })) << log();
  }

  testing::VirtualKeyboard keyboard_;
  std::vector<std::string> pictures_;
  PresentationUI* player_ = nullptr;
};

TEST_F(PlayerLoopTest, TheShortcutOpensAChoiceShowsAndClosingStops) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(typePlayerShortcut());
  ASSERT_TRUE(stepUntil([&] { return player_->Open(); })) << log();
  steps(2);
  // The card is excluded from the remote pointer.
  ASSERT_NO_FATAL_FAILURE(startSlides());
  EXPECT_TRUE(agentGot("show"));
  EXPECT_EQ(player_->Name(), "one.png");
  steps(2);
  const auto& exclude = loop_->Picture().Viewport().Exclude;
  EXPECT_FALSE(exclude.empty());

  // The Musicbox button opens the playlist beside the bar.
  player_->Playlist().Buttons().Button.Click();
  loop_->Invalidate();
  ASSERT_TRUE(stepUntil([&] { return player_->PlaylistVisible(); }));

  // The toolbar button closes it and the show stops.
  player_->Button().Click();
  loop_->Invalidate();
  ASSERT_TRUE(stepUntil([&] { return !player_->Open() && agentGot("stop"); })) << log();
}

// Pictures of the bar, taken only when QUARN_UI_SCREENSHOTS names a
// directory (run inside scripts/with-wayland with
// --gtest_filter=PlayerScreenshots.*); not part of the compositor run.
class PlayerScreenshots : public PlayerLoopTest {
 protected:
  PlayerScreenshots() : PlayerLoopTest(testing::LoopSuite{"PlayerScreenshots.*", true}) {}
  void SetUp() override {
    const char* dir = std::getenv("QUARN_UI_SCREENSHOTS");
    if (dir == nullptr) GTEST_SKIP() << "QUARN_UI_SCREENSHOTS is not set";
    shots_ = dir;
    PlayerLoopTest::SetUp();
  }
  void shoot(const std::string& name) {
    steps(10);
    const std::string grim = "grim " + shots_ + "/player-" + name + ".png";
    ASSERT_EQ(std::system(grim.c_str()), 0);
  }
  std::string shots_;
};

TEST_F(PlayerScreenshots, IdleSlidesAndPlaylist) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(typePlayerShortcut());
  ASSERT_TRUE(stepUntil([&] { return player_->Open(); })) << log();
  shoot("idle");
  ASSERT_NO_FATAL_FAILURE(startSlides());
  player_->Forward().Click();
  loop_->Invalidate();
  shoot("slides");
  player_->Playlist().Buttons().Button.Click();
  loop_->Invalidate();
  shoot("playlist");
}

}  // namespace
}  // namespace quarn::remote_client
