// The window's held frame against a real session with H.264 video: a frame
// of an older configuration, or one held when the agent reports a picture
// status, goes (reported as dropped unshown) before the next one comes.
#include "client/cmd/quarn-remote-client/picture_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/cmd/quarn-remote-client/video_source_test_util.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

// The picture's window: a real clock, no OS window, no inbox.
class PictureTestWindow final : public WindowContext {
 public:
  base::Clock& Clock() override { return base::RealClock(); }
  void Invalidate() override {}
  void RedrawAt(base::SteadyTime) override {}
  std::function<void()> Waker() override {
    // An empty but callable function: the test calls Follow in a loop of its own and needs no
    // wake-up.
    return [] {};
  }
  MainThreadPoster MainThread() override { return {}; }
  BackgroundPoster Background() override {
    // Runs the work at once on the calling thread.
    return [](std::function<void()> fn) { fn(); };
  }
  void Send(proto::MessagePtr) override {}
  const toolkit::FrameInfo& Frame() const override { return frame_; }
  FrameFacts Facts() const override { return {}; }
  // Without an OS window rebindGL does nothing, so the view can be used with no GL context.
  toolkit::Window* OSWindow() override { return nullptr; }
  const base::Context& Lifetime() const override { return life_; }

 private:
  toolkit::FrameInfo frame_;
  base::Context life_ = base::Context::Background();
};

TEST(PictureViewTest, ANewConfigurationOrAPictureStatusDropsTheHeldFrame) {
  auto source = std::make_shared<testing::VideoSource>();
  // With no second frame to take, the held one cannot be replaced, and the checks below see the
  // effect of the drop alone.
  source->MaxFrames = 1;  // one keyframe, then the channel stays open
  std::string unavailable;
  ASSERT_TRUE(source->Encode(unavailable));
  // Encode can succeed and still give a reason why no video is available here; the test is then
  // skipped and not failed.
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  transport::testing::FakeAgentOptions o;
  o.ByRole[proto::ChannelRole::kVideo].Script = [source](transport::testing::FakeAgentChannel& ch) {
    source->Play(ch);
  };
  transport::testing::FakeAgent agent(std::move(o));
  testkit::TempDir dir;

  // Dropped is the expected result of Follow and also decides whether the frame is still held and
  // how many were counted as cancelled.
  const struct {
    const char* Name;
    bool NewGeneration;
    std::string PictureStatus;
    bool Dropped;
  } cases[] = {
      {"the same configuration keeps it", false, "", false},
      {"a new configuration", true, "", true},
      {"a picture status", false, "The picture is paused.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    transport::DialOptions d;
    d.Address = agent.Address();
    d.Pins = std::make_shared<transport::Pins>(dir.Path() / "fingerprints");
    d.Hello.Codecs = {proto::Codec::kH264};
    auto session = transport::Dial(base::Context::Background(), d);
    ASSERT_TRUE(session) << session.error().Message();
    viewer::AttachOptions attach;
    attach.SoftwareDecode = true;
    auto connection = viewer::Connection::Attach(
        std::move(*session), [] {}, false, std::move(attach));

    PictureTestWindow window;
    LinuxOptions options;
    options.SoftwarePicture = true;
    PictureView view(window, options, nullptr, nullptr, [] {});
    viewer::Stats stats;
    // Bounds the wait, so that a session that never delivers a frame fails the test and does not
    // hang it.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!view.FrameHeld() && std::chrono::steady_clock::now() < limit) {
      stats = connection->Snapshot();
      view.Follow(*connection, stats);
      if (!view.FrameHeld()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(view.FrameHeld()) << "no frame decoded";

    // A fresh snapshot is the common start, and the case then alters this local copy; the
    // connection itself keeps its configuration.
    stats = connection->Snapshot();
    if (c.NewGeneration) ++stats.Config.Generation;
    stats.PictureStatus = c.PictureStatus;
    EXPECT_EQ(view.Follow(*connection, stats), c.Dropped);
    EXPECT_EQ(view.FrameHeld(), !c.Dropped);
    // Present is never called here, so the frame is still pending when Follow drops it and counts
    // as cancelled once.
    EXPECT_EQ(connection->Snapshot().Cancelled, c.Dropped ? 1u : 0u) << "reported unshown";
    view.StopReducer();
    // DropFrame reports nothing to the connection, so it is used for plain clean-up after the
    // count was checked.
    view.DropFrame();
    connection->Close();
  }
  // Set after the last case, since every case dials the same agent and plays from this source.
  source->Stop = true;
}

}  // namespace
}  // namespace quarn::remote_client
