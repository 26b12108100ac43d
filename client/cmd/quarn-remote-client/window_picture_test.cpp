// The software picture end to end: a real H.264 stream from the fake agent
// over TLS on loopback, decoded to RGBA, drawn by a session window in the
// headless compositor, and reduced once the picture stands still.
#include <GLES3/gl3.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/avcodec/streams_test_util.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using transport::testing::FakeAgent;
using transport::testing::FakeAgentChannel;
using transport::testing::FakeAgentOptions;

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(PictureWindowTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"PictureLoopTest.*", 2});
}

// A picture larger than the window, so that it is drawn fitted and smaller:
// a few frames, then the picture stands still.
struct StillSource {
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;
  static constexpr int kFrames = 8;
  std::vector<base::Bytes> Packets;
  std::atomic<bool> Stop{false};
  std::atomic<int> Sent{0};

  base::Status Encode(std::string& unavailable) {
    auto spec = avcodec::testing::Spec("h264", kFrames);
    spec.Width = kWidth;
    spec.Height = kHeight;
    auto enc = avcodec::testing::Encode(spec);
    if (!enc) return base::Fail(enc.error());
    unavailable = enc->Unavailable;
    Packets = enc->Packets;
    return base::Ok();
  }

  void Play(FakeAgentChannel& ch) {
    proto::VideoConfig c;
    c.Generation = 1;
    c.Codec = 3;  // H.264
    c.Width = kWidth;
    c.Height = kHeight;
    c.VisibleWidth = kWidth;
    c.VisibleHeight = kHeight;
    c.FPS = 30;
    if (Packets.empty() || !ch.Send(c)) return;
    for (std::size_t i = 0; i < Packets.size() && !Stop.load(); ++i) {
      proto::VideoFrame f;
      f.Generation = 1;
      f.Seq = i + 1;
      f.SourceSeq = i + 1;
      f.TimestampUs = (i + 1) * 33'333;
      f.Keyframe = i == 0;
      f.Data = base::Blob(Packets[i]);
      if (!ch.Send(f)) return;
      ++Sent;
      // Pacing of the source, not a wait for a condition.
      std::this_thread::sleep_for(milliseconds(10));
    }
    while (!Stop.load() && !ch.WaitClosed(milliseconds(100))) {
    }
  }
};

class PictureLoopTest : public testing::WindowLoopFixture {
 protected:
  PictureLoopTest()
      : WindowLoopFixture({"PictureWindowTest.LoopTestsInAHeadlessCompositor", false}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WindowLoopFixture::SetUp());
    if (IsSkipped()) return;
    std::string unavailable;
    const auto encoded = source_->Encode(unavailable);
    ASSERT_TRUE(encoded) << encoded.error().Message();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  }

  void TearDown() override {
    source_->Stop = true;
    WindowLoopFixture::TearDown();
  }

  std::shared_ptr<transport::Session> dial() {
    FakeAgentOptions o;
    o.ByRole[proto::ChannelRole::kVideo].Script = [s = source_](FakeAgentChannel& ch) {
      s->Play(ch);
    };
    // A green 32 x 32 pointer in the middle of the picture.
    o.ByRole[proto::ChannelRole::kControl].Script = [s = source_](FakeAgentChannel& ch) {
      proto::CursorShape shape;
      shape.Format = proto::CursorFormat::kColor;
      shape.Width = 32;
      shape.Height = 32;
      shape.Pitch = 32 * 4;
      base::Bytes green;
      for (int i = 0; i < 32 * 32; ++i) green.insert(green.end(), {0, 255, 0, 255});
      shape.Data = base::Blob(green);
      shape.Hash = proto::CursorHash(shape);
      proto::CursorPos pos;
      pos.Visible = true;
      pos.X = StillSource::kWidth / 2;
      pos.Y = StillSource::kHeight / 2;
      pos.ShapeHash = shape.Hash;
      if (!ch.Send(shape) || !ch.Send(pos)) return;
      while (!s->Stop.load() && !ch.WaitClosed(milliseconds(100))) {
      }
    };
    startAgent(std::move(o), AgentVideo::kNone);
    return WindowLoopFixture::dial();
  }

  // Opens a session window on `session` and steps the toolkit until the
  // window ends; `during` sees the loop after every step.
  base::Status run(LinuxOptions options, std::shared_ptr<transport::Session> session,
                   const std::function<void(WindowLoop&)>& during) {
    if (auto st = openDialled(options, std::move(session)); !st) return st;
    EXPECT_TRUE(stepUntilEnded(std::chrono::seconds(30), during)) << "the window did not end";
    return loop_->Result();
  }

  std::shared_ptr<StillSource> source_ = std::make_shared<StillSource>();
};

TEST_F(PictureLoopTest, TheStillSoftwarePictureIsDrawnReducedWithoutInput) {
  LinuxOptions o;
  o.SoftwarePicture = true;
  bool scaled_first = false;
  std::uint64_t frames_at_reduction = 0;
  picture::Rect display;
  std::atomic<bool> read{false};
  std::uint32_t cursor_pixel = 0;
  const auto st = run(o, dial(), [&](WindowLoop& loop) {
    if (loop.OS() == nullptr) return;
    // While frames arrive the toolkit scales the picture.
    if (loop.Picture().Software().Cpu().Shown() && loop.Picture().Software().Picture.Texture() != 0)
      scaled_first = true;
    if (frames_at_reduction == 0 && loop.Picture().Software().Reduced.Texture() != 0) {
      // Drawn after the worker woke the window: no input was given.
      frames_at_reduction = loop.OS()->Frames();
      display = loop.Picture().Viewport().Display;
      // The remote pointer, a few pixels into its patch, on the next frame.
      const float scale = static_cast<float>(display.Dx()) / StillSource::kWidth;
      const int x = display.Min.X + static_cast<int>(StillSource::kWidth / 2 * scale) + 4;
      const int y = display.Min.Y + static_cast<int>(StillSource::kHeight / 2 * scale) + 4;
      loop.OS()->SetAfterRender([&, x, y](toolkit::Window&, const toolkit::FrameInfo& f) {
        if (read.load()) return;
        glReadPixels(x, f.Height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &cursor_pixel);
        read = true;
      });
      loop.Invalidate();
      return;
    }
    if (read.load()) {
      screenshot("window-software-picture-reduced");
      window_->Cancel();
    }
  });
  ASSERT_TRUE(st) << st.error().Message() << log();
  EXPECT_TRUE(scaled_first);
  ASSERT_NE(frames_at_reduction, 0u) << "no reduced picture was drawn\n" << log();
  // Fitted into the area below the top band, smaller than the 1920 x 1080
  // source, keeping its aspect ratio.
  EXPECT_FALSE(display.Empty());
  EXPECT_LT(display.Dx(), StillSource::kWidth);
  EXPECT_NEAR(static_cast<double>(display.Dx()) / display.Dy(), 16.0 / 9, 0.01);
  EXPECT_EQ(source_->Sent.load(), StillSource::kFrames);
  // The remote pointer is composed over the software picture.
  ASSERT_TRUE(read.load());
  const auto* rgba = reinterpret_cast<const std::uint8_t*>(&cursor_pixel);
  EXPECT_LT(rgba[0], 40);
  EXPECT_GT(rgba[1], 215);
  EXPECT_LT(rgba[2], 40);
}

// The exact scale: one picture pixel to one window pixel, with both bars
// when the picture is larger than the area, and scrolling moves the source.
TEST_F(PictureLoopTest, ExactScaleShowsBarsAndScrolls) {
  auto store = preferences::NewWindowStore(dir_.Path() / "computers.sqlite3");
  ASSERT_TRUE(store) << store.error().Message();
  const preferences::Viewer before = (*store)->Snapshot();
  preferences::Viewer exact = before;
  exact.Scale = 1;
  ASSERT_TRUE((*store)->Update(before, exact));
  settings_ = std::move(*store);
  LinuxOptions o;
  o.SoftwarePicture = true;
  bool checked = false;
  bool scrolled = false;
  bool reduced = false;
  const auto st = run(o, dial(), [&](WindowLoop& loop) {
    if (loop.OS() == nullptr) return;
    reduced = reduced || loop.Picture().Software().Reduced.Texture() != 0;
    if (loop.Picture().Scroll().Bars.size() != 2 || loop.Picture().Viewport().Display.Empty())
      return;
    if (!checked) {
      checked = true;
      const picture::Rect& d = loop.Picture().Viewport().Display;
      // The area less a 12 dp bar each way; one to one.
      const int bar = static_cast<int>(std::lround(12 * loop.Glue().Metric()));
      EXPECT_EQ(d.Min.X, 0);
      EXPECT_EQ(loop.Picture().Scroll().Strips[1].Min.X, d.Max.X)
          << "the vertical bar right of the picture";
      EXPECT_EQ(loop.Picture().Scroll().Strips[0].Min.Y, d.Max.Y) << "the horizontal bar under it";
      EXPECT_EQ(loop.Picture().Viewport().Source.Dx(), d.Dx());
      EXPECT_EQ(loop.Picture().Viewport().Source.Dy(), d.Dy());
      EXPECT_EQ(loop.Picture().Scroll().Range,
                (picture::Point{StillSource::kWidth - d.Dx(), StillSource::kHeight - d.Dy()}));
      EXPECT_EQ(loop.Picture().Scroll().Strips[1].Dx(), bar);
      EXPECT_EQ(loop.Picture().Scroll().Strips[0].Dy(), bar);
      EXPECT_EQ(loop.Picture().Viewport().Bars, loop.Picture().Scroll().Strips);
      loop.Picture().Scroll().ScrollTo({100, 50});
      loop.Invalidate();
      return;
    }
    if (!scrolled && loop.Picture().Viewport().Source.Min == (picture::Point{100, 50})) {
      scrolled = true;
      screenshot("window-software-picture-exact-scrolled");
      window_->Cancel();
    }
  });
  ASSERT_TRUE(st) << st.error().Message() << log();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(scrolled);
  EXPECT_FALSE(reduced) << "one to one is never reduced";
}

}  // namespace
}  // namespace quarn::remote_client
