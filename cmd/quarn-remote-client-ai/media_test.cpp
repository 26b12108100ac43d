// The media commands through an in-process broker on a fake clock: what
// the reaper sees of the desktop's presentation sender.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "cmd/quarn-remote-client-ai/desktop.h"
#include "cmd/quarn-remote-client-ai/desktop_broker_test_util.h"
#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/media_test_util.h"
#include "internal/presentation/fake_presentation_agent.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;

class MediaDesktopTest : public testing::DesktopBrokerTest {
 protected:
  void SetUp() override {
    if (testing::MediaFile("a.png").empty() || testing::MediaFile("a.mp3").empty()) {
      GTEST_SKIP() << "no media files (ffmpeg missing?)";
    }
    DesktopBrokerTest::SetUp();
    testing::StillComputerOptions o;
    o.Agent.Presentation = [this](const proto::Message& m) { (void)presenter_.Send()(m); };
    computer_ = std::make_unique<testing::StillComputer>(std::move(o));
    presenter_.AttachReplies([this](const proto::Message& m) { (void)computer_->Agent().Send(m); });
    computer_->SaveGateway(profile_);
  }
  void TearDown() override {
    // The agent's threads and the desktops go before the presentation agent.
    broker_.reset();
    presenter_.AttachReplies(nullptr);
    presenter_.Flush();
    computer_.reset();
    DesktopBrokerTest::TearDown();
  }

  Response run(Request req) {
    req.Action.Operation = req.Operation;
    return broker_->Run(base::Context::Background(), req);
  }
  // A reaper pass after the desktop sat untouched for the reaper's time.
  std::size_t reapedAfterIdle() {
    clock_.Advance(601s);
    (void)broker_->ReapPass();
    return broker_->Sessions();
  }

  presentation::testing::FakePresentationAgent presenter_;
};

TEST_F(MediaDesktopTest, TheReaperKeepsADesktopWhileAPictureIsShownOrMusicPlays) {
  ASSERT_EQ(run(Request{.Operation = "connect", .Target = "PC1"}).Status, "connected");
  Request show{.Operation = "show", .Target = "PC1", .Local = testing::MediaFile("a.png")};
  Response shown = run(show);
  EXPECT_EQ(shown.Status, "shown") << shown.Error;
  EXPECT_EQ(shown.Computer, "PC1");
  EXPECT_EQ(reapedAfterIdle(), 1u) << "a shown picture keeps the desktop";
  EXPECT_EQ(run(Request{.Operation = "show-clear"}).Status, "stopped");

  Request music{.Operation = "music", .Target = "PC1"};
  music.Presentation.Music = {testing::MediaFile("a.mp3")};
  music.Presentation.MusicLoop = true;
  EXPECT_EQ(run(music).Status, "playing");
  // Paused, so that the song's clock stands while the fake time runs.
  EXPECT_EQ(run(Request{.Operation = "music-pause"}).Status, "paused");
  EXPECT_EQ(reapedAfterIdle(), 1u) << "music keeps the desktop";

  EXPECT_EQ(run(Request{.Operation = "music-stop"}).Status, "stopped");
  EXPECT_EQ(reapedAfterIdle(), 0u);
}

}  // namespace
}  // namespace quarn::remote_client_ai
