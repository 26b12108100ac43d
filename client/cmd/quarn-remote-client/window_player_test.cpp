// The player in a real session window against the fake agent over TLS,
// whose presentation messages the scripted presentation agent answers:
// Super+Shift+M opens it, a choice of three PNG files becomes a slide show
// on the agent, the Musicbox button opens the playlist beside the bar, and
// closing the player stops the show. One run goes through the real file
// chooser: a fake desktop portal on a private session bus answers it, a
// video made by ffmpeg plays and the Musicbox starts. With
// QUARN_UI_SCREENSHOTS naming a directory, that run and PlayerScreenshots.*
// also take pictures of the bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/cmd/quarn-remote-client/fake_portal.h"
#include "client/cmd/quarn-remote-client/player.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/presentation/fake_presentation_agent.h"
#include "internal/presentation/pictures_test_util.h"
#include "internal/presentation/sound_test_util.h"
#include "internal/proto/ai_presentation.h"
#include "internal/proto/assist.h"

namespace quarn::remote_client {
namespace {

TEST(WindowPlayerTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"PlayerLoopTest.*", 3});
}

class PlayerLoopTest : public testing::WindowLoopFixture {
 protected:
  explicit PlayerLoopTest(
      testing::LoopSuite suite = {"WindowPlayerTest.LoopTestsInAHeadlessCompositor"})
      : WindowLoopFixture(std::move(suite)) {}

  void beforeToolkit() override { keyboard_.Hold(); }

  // `portal`: "Select" runs the real picker on the session bus.
  void open(bool portal = false) {
    for (const char* name : {"one.png", "two.png", "three.png"}) {
      const std::string path = (dir_.Path() / name).string();
      const base::Bytes png = presentation::testing::PNG(320, 200);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()),
                 static_cast<std::streamsize>(png.size()));
      pictures_.push_back(path);
    }
    WindowHooks hooks;
    if (!portal) {
      hooks.Pick = [this](const base::Context&, bool, bool) {
        return base::Result<std::vector<std::string>>(pictures_);
      };
    }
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
    // The agent's presentation side answers on the control channel; the
    // reader owns it, so it ends with the reader.
    auto presenter = std::make_shared<presentation::testing::FakePresentationAgent>();
    presenter_ = presenter.get();
    ASSERT_NO_FATAL_FAILURE(readControl(
        [presenter](const proto::Message& m) -> std::string {
          if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
          const auto* p = proto::MessageAs<proto::AIPresentation>(&m);
          if (p == nullptr) return "";
          (void)presenter->Send()(m);
          return p->Operation;
        },
        true));
    presenter->AttachReplies([this, ch = control_](const proto::Message& m) {
      std::lock_guard lock(send_mu_);
      (void)ch->Send(m);
    });

    proto::AssistState assist;
    assist.Available = true;
    assist.Presentation = true;
    {
      std::lock_guard lock(send_mu_);
      ASSERT_TRUE(control_->Send(assist));
    }
    ASSERT_TRUE(stepUntil([&] { return loop_->Session().Stats().Assist.Presentation; }));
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

  // Super+Shift+A as the native keyboard reports it.
  void typeAssistShortcut() {
    constexpr std::uint32_t kSuperShift = waylandinput::kModSuper | waylandinput::kModShift;
    for (const auto& e :
         {testing::KeyEvent(125, true), testing::KeyEvent(42, true),
          testing::KeyEvent(30, true, kSuperShift), testing::KeyEvent(30, false, kSuperShift),
          testing::KeyEvent(42, false), testing::KeyEvent(125, false)}) {
      loop_->Input().NativeEvent(e);
    }
    loop_->Invalidate();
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

  // A click at the middle of a control of the player's last card.
  void clickControl(const std::string& name) {
    const auto it = player_->Controls().find(name);
    ASSERT_NE(it, player_->Controls().end()) << name;
    ASSERT_NO_FATAL_FAILURE(
        click((it->second.X0 + it->second.X1) / 2, (it->second.Y0 + it->second.Y1) / 2));
  }

  testing::VirtualKeyboard keyboard_;
  std::vector<std::string> pictures_;
  PresentationUI* player_ = nullptr;
  // The agent's presentation side, alive while the control reader runs.
  presentation::testing::FakePresentationAgent* presenter_ = nullptr;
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

TEST_F(PlayerLoopTest, TheAssistToolAndThePlayerCloseEachOther) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(typePlayerShortcut());
  ASSERT_TRUE(stepUntil([&] { return player_->Open(); })) << log();
  // Switching the assist tool on closes the player.
  ASSERT_NO_FATAL_FAILURE(typeAssistShortcut());
  ASSERT_TRUE(stepUntil([&] { return loop_->Assist().On() && !player_->Open(); })) << log();
  // Opening the player switches the tool off.
  ASSERT_NO_FATAL_FAILURE(typePlayerShortcut());
  ASSERT_TRUE(stepUntil([&] { return player_->Open() && !loop_->Assist().On(); })) << log();
}

// The whole way a person goes: the desktop's file chooser (a fake portal on
// a private session bus), a slide show, a video with sound, the Musicbox
// beside it, and the player closed.
TEST_F(PlayerLoopTest, TheRealChooserShowsPlaysAndTheMusicboxStartsAndClosingStopsAll) {
  const std::filesystem::path video = dir_.Path() / "clip.mkv";
  const std::filesystem::path tune = dir_.Path() / "tune.mp3";
  if (!presentation::testing::MakeWithFFmpeg(
          "-f lavfi -i testsrc=size=320x240:rate=25:duration=20 -f lavfi -i "
          "sine=frequency=440:duration=20 -c:v libx264 -pix_fmt yuv420p -c:a libopus -b:a 64k",
          video) ||
      !presentation::testing::MakeWithFFmpeg(
          "-f lavfi -i sine=frequency=330:duration=20 -c:a libmp3lame -b:a 64k", tune)) {
    GTEST_SKIP() << "no ffmpeg with libx264, libopus and libmp3lame";
  }
  auto bus = testing::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().Message();
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address().c_str(), 1), 0);
  const auto uris = [](const std::vector<std::string>& paths) {
    testing::PortalScript script;
    for (const auto& p : paths) script.Uris.push_back("file://" + p);
    return script;
  };
  ASSERT_NO_FATAL_FAILURE(open(true));
  auto portal = testing::FakePortal::Start((*bus)->Address(), uris(pictures_));
  ASSERT_TRUE(portal) << portal.error().Message();

  ASSERT_NO_FATAL_FAILURE(typePlayerShortcut());
  ASSERT_TRUE(stepUntil([&] { return player_->Open(); })) << log();
  steps(2);
  // "Select": the chooser answers three pictures, and a slide show begins.
  ASSERT_NO_FATAL_FAILURE(clickControl("select"));
  ASSERT_TRUE(stepUntil([&] { return agentGot("show") && agentGot("slide"); })) << log();
  const auto calls = (*portal)->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Multiple, std::optional<bool>(true));

  // "Select" again: a video with H.264 and Opus plays, its sound as AAC.
  (*portal)->SetScript(uris({video.string()}));
  ASSERT_NO_FATAL_FAILURE(clickControl("select"));
  const auto audio = [&] {
    base::Bytes aac;
    for (const auto& m : presenter_->Received()) {
      if (m.Operation == "audio") aac.insert(aac.end(), m.Data.View().begin(), m.Data.View().end());
    }
    return aac;
  };
  ASSERT_TRUE(stepUntil([&] { return agentGot("play") && audio().size() > 4096; })) << log();
  const auto sender = loop_->Session().Connection()->Presentation();
  ASSERT_TRUE(stepUntil([&] { return sender->State().Mode == "play" && sender->State().Sound; }));
  const std::filesystem::path aac = dir_.Path() / "sound.aac";
  presentation::testing::WriteAll(aac, audio());
  EXPECT_EQ(presentation::testing::Capture("ffprobe -v error -select_streams a:0 -show_entries "
                                           "stream=codec_name -of csv=p=0 '" +
                                           aac.string() + "'"),
            "aac\n");
  EXPECT_EQ(
      std::system(
          ("ffmpeg -nostdin -v error -i '" + aac.string() + "' -f null - >/dev/null 2>&1").c_str()),
      0);
  steps(10);
  EXPECT_EQ(player_->Name(), "clip.mkv");
  EXPECT_TRUE(player_->Controls().contains("seek"));
  EXPECT_TRUE(player_->Controls().contains("volume"));
  screenshot("player-video");

  // The Musicbox button opens the playlist beside the bar; a song added
  // through the chooser plays there.
  ASSERT_NO_FATAL_FAILURE(clickControl("musicbox"));
  ASSERT_TRUE(stepUntil([&] { return player_->PlaylistVisible(); }));
  (*portal)->SetScript(uris({tune.string()}));
  player_->Playlist().Buttons().Add.Click();
  ASSERT_TRUE(stepUntil([&] { return app_->Playlist().Songs().size() == 1; })) << log();
  player_->Playlist().Buttons().Play.Click();
  ASSERT_TRUE(stepUntil([&] { return agentGot("music") && agentGot("track"); })) << log();
  ASSERT_TRUE(stepUntil([&] { return player_->MusicPlaying(); }));
  steps(10);
  screenshot("player-musicbox-video");

  // Closing the player stops the video and the Musicbox.
  player_->Button().Click();
  loop_->Invalidate();
  ASSERT_TRUE(stepUntil([&] {
    const std::string l = log();
    return !player_->Open() && l.find("[PLAYER] off: play-stop") != std::string::npos &&
           l.find("[PLAYER] off: music-stop") != std::string::npos;
  })) << log();
  ASSERT_TRUE(
      stepUntil([&] { return sender->State().Mode.empty() && sender->MusicState().Mode.empty(); }));
  portal->reset();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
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
