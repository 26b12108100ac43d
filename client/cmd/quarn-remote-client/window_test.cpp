#include "client/cmd/quarn-remote-client/window.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"

#include <GLES3/gl3.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using transport::testing::FakeAgent;
using transport::testing::FakeAgentChannel;
using transport::testing::FakeAgentOptions;

TEST(WindowTest, SessionTitles) {
  EXPECT_EQ(SessionTitle("", "10.0.0.5:4771"), "Quarn Zirare — 10.0.0.5:4771");
  EXPECT_EQ(SessionTitle("abc-def", "office · Quarn 0a1-f9c"),
            "Quarn Zirare — Helvo abc-def · office · Quarn 0a1-f9c");
}

TEST(WindowTest, ATimedStatusLineStaysExactlyFiveSeconds) {
  const base::SteadyTime t = base::SteadyTime{} + seconds(50);
  EXPECT_EQ(FreshMessage("", t, t), std::nullopt);
  const auto stays = FreshMessage("kept", base::SteadyTime{}, t + seconds(100));
  ASSERT_TRUE(stays);
  EXPECT_EQ(stays->Text, "kept");
  EXPECT_EQ(stays->Expiry, std::nullopt);
  const auto last = FreshMessage("timed", t, t + seconds(5));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Expiry, t + seconds(5));
  EXPECT_EQ(FreshMessage("timed", t, t + seconds(5) + std::chrono::nanoseconds(1)), std::nullopt);
}

TEST(WindowTest, BitrateLevelsAndModeNames) {
  EXPECT_EQ(BitrateLevel("low"), 2);
  EXPECT_EQ(BitrateLevel("medium"), 1);
  EXPECT_EQ(BitrateLevel("high"), 0);
  EXPECT_EQ(BitrateLevel("Low"), 0);
  EXPECT_EQ(BitrateLevel(""), 0);
  EXPECT_EQ(ModeName(toolkit::WindowMode::kWindowed), "windowed");
  EXPECT_EQ(ModeName(toolkit::WindowMode::kFullscreen), "fullscreen");
  EXPECT_EQ(ModeName(toolkit::WindowMode::kMinimized), "minimized");
  EXPECT_EQ(ModeName(toolkit::WindowMode::kMaximized), "maximized");
  EXPECT_EQ(ModeName(static_cast<toolkit::WindowMode>(7)), "");
}

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"WindowLoopTest.*", 16});
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads pixels of the picture after the GPU drew it and before the
// interface goes over it.
class ReadingRenderer final : public PictureRenderer {
 public:
  explicit ReadingRenderer(std::unique_ptr<PictureRenderer> inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return inner_->Name(); }
  std::string RenderNode() const override { return inner_->RenderNode(); }
  std::uint64_t ImagesImported() const override { return inner_->ImagesImported(); }
  std::uint64_t ImagesUploaded() const override { return inner_->ImagesUploaded(); }
  std::uint64_t ImportFallbacks() const override { return inner_->ImportFallbacks(); }
  base::Status Render(int width, int height, const linuxgpu::RenderFrame& frame,
                      const linuxgpu::DrawToolkit& toolkit) override {
    return inner_->Render(width, height, frame, [&](int w, int h) {
      if (frame.Main && !frame.Display.Empty()) {
        Pixels = Samples(frame.Display, h);
      }
      return toolkit(w, h);
    });
  }
  void Close() override { inner_->Close(); }

  // Three pixels across the picture's middle row, RGBA.
  static std::vector<std::uint32_t> Samples(const exact::Rect& r, int height) {
    std::vector<std::uint32_t> out;
    const int y = (r.MinY + r.MaxY) / 2;
    for (int i = 1; i <= 3; ++i) {
      const int x = r.MinX + r.Dx() * i / 4;
      std::uint32_t p = 0;
      glReadPixels(x, height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
      out.push_back(p);
    }
    return out;
  }
  static inline std::vector<std::uint32_t> Pixels;

 private:
  std::unique_ptr<PictureRenderer> inner_;
};

class WindowLoopTest : public testing::WindowLoopFixture {
 protected:
  WindowLoopTest() : WindowLoopFixture({"WindowTest.LoopTestsInAHeadlessCompositor"}) {}

  // An agent that sends video, or not; a session dialled to it.
  std::shared_ptr<transport::Session> dial(bool video = true) {
    startAgent({}, video ? AgentVideo::kPlay : AgentVideo::kNone);
    return WindowLoopFixture::dial();
  }

  // Opens a session window for the agent (or a failed dial's error) and
  // steps the toolkit until the window task ends.
  base::Status run(LinuxOptions options, std::shared_ptr<transport::Session> session,
                   std::optional<base::Error> initial_error = std::nullopt, WindowHooks hooks = {},
                   bool diagnostic = true, const std::function<void(WindowLoop&)>& during = {}) {
    if (auto st =
            openDialled(options, std::move(session), initial_error, std::move(hooks), diagnostic);
        !st) {
      return st;
    }
    if (opened_) opened_(*loop_);
    EXPECT_TRUE(stepUntilEnded(seconds(options.Seconds + 20), during)) << "the window did not end";
    EXPECT_TRUE(loop_->Ended());
    EXPECT_EQ(loop_->WindowID(), 0u);
    return loop_->Result();
  }

  base::json::Value report() {
    auto v = base::json::Parse(readFile(report_));
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : base::json::Value();
  }

  // Closes the window once `seen` holds, as the run's time-out does. A run
  // whose checks need its picture on screen lasts until then rather than a
  // fixed time: the time-out counts from before the OS window opens, which
  // a loaded machine can take most of ten seconds to do.
  void closeOnceSeen(WindowLoop& loop, bool seen) {
    if (seen && !closed_ && loop.OS() != nullptr) {
      closed_ = true;
      loop.OS()->Close();
    }
  }
  // The time-out of such a run, which closeOnceSeen ends well before.
  static constexpr int kUntilSeen = 60;

  std::filesystem::path report_ = dir_.Path() / "r.json";
  bool closed_ = false;
  // Sees the loop right after it opened, before the first step.
  std::function<void(WindowLoop&)> opened_;
};

TEST_F(WindowLoopTest, SoftwarePictureRunWritesItsReport) {
  LinuxOptions o;
  o.SoftwarePicture = true;
  o.Seconds = kUntilSeen;
  o.Report = report_.string();
  std::vector<std::uint32_t> pixels;
  bool hooked = false;
  bool shot = false;
  const auto st = run(o, dial(), std::nullopt, {}, true, [&](WindowLoop& loop) {
    if (loop.OS() == nullptr) return;
    if (!hooked) {
      hooked = true;
      loop.OS()->SetAfterRender([&pixels, &loop](toolkit::Window&, const toolkit::FrameInfo& f) {
        const auto& d = loop.Picture().Viewport().Display;
        if (!d.Empty()) {
          pixels =
              ReadingRenderer::Samples(exact::Rect{d.Min.X, d.Min.Y, d.Max.X, d.Max.Y}, f.Height);
        }
      });
    }
    if (!shot && !loop.Picture().Viewport().Display.Empty() &&
        steady_clock::now() - loop.Started() > milliseconds(1200)) {
      shot = true;
      screenshot("window-software-picture");
    }
    closeOnceSeen(loop, shot && pixels.size() == 3 &&
                            steady_clock::now() - loop.Started() > milliseconds(2500));
  });
  ASSERT_TRUE(st) << st.error().Message() << log();
  struct stat info {};
  ASSERT_EQ(::stat(report_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto r = report();
  EXPECT_GT(r["Stats"]["Decoded"].get<int>(), 0);
  EXPECT_GT(r["Stats"]["Displayed"].get<int>(), 0) << "presented frames are reported";
  EXPECT_GE(r["Seconds"].get<double>(), 2.0);
  EXPECT_EQ(r["Address"], agent_->Address());
  EXPECT_EQ(r["Status"], "Connected");
  EXPECT_EQ(r["Peer"], "key:" + agent_->Key());
  EXPECT_EQ(r["Renderer"], "");
  // The moving test picture is on screen, not a flat fill.
  ASSERT_EQ(pixels.size(), 3u);
  EXPECT_FALSE(pixels[0] == pixels[1] && pixels[1] == pixels[2]) << std::hex << pixels[0];
  EXPECT_THAT(log(), ::testing::HasSubstr("[SESSION] agent-host protocol=48"));
  EXPECT_THAT(log(), ::testing::HasSubstr("[WINDOW] mode=windowed size="));
  EXPECT_THAT(log(), ::testing::HasSubstr("[WINDOW] desktop title bar: false"));
}

TEST_F(WindowLoopTest, GPURunDrawsThePictureAndNamesTheRenderer) {
  LinuxOptions o;
  o.Seconds = kUntilSeen;
  o.Report = report_.string();
  WindowHooks hooks;
  bool shot = false;
  ReadingRenderer::Pixels.clear();
  // The real renderer, read between the picture and the interface.
  std::function<void(WindowLoop&)> during = [&](WindowLoop& loop) {
    if (!shot && !loop.Picture().Viewport().Display.Empty() &&
        steady_clock::now() - loop.Started() > milliseconds(1200)) {
      shot = true;
      screenshot("window-gpu-picture");
    }
    closeOnceSeen(loop, shot && ReadingRenderer::Pixels.size() == 3);
  };
  hooks.NewRenderer = [this](int w, int h) -> base::Result<std::unique_ptr<PictureRenderer>> {
    const toolkit::WindowEGL egl = loop_ ? loop_->OS()->EGL() : toolkit::WindowEGL{};
    auto r = NewGPURenderer(linuxgpu::WindowGL{egl.Display, egl.Surface, egl.Context, true}, w, h);
    if (!r) return base::Fail(r.error());
    return std::make_unique<ReadingRenderer>(std::move(*r));
  };
  const auto st = run(o, dial(), std::nullopt, std::move(hooks), true, during);
  ASSERT_TRUE(st) << st.error().Message() << log();
  const auto r = report();
  EXPECT_THAT(r["Renderer"].get<std::string>(), ::testing::HasSubstr("/"));
  EXPECT_GT(r["Imported"].get<int>() + r["Uploaded"].get<int>(), 0);
  EXPECT_GT(r["Stats"]["Displayed"].get<int>(), 0);
  EXPECT_THAT(log(), ::testing::HasSubstr("[RENDER] " + r["Renderer"].get<std::string>()));
  ASSERT_EQ(ReadingRenderer::Pixels.size(), 3u);
  const auto& p = ReadingRenderer::Pixels;
  EXPECT_FALSE(p[0] == p[1] && p[1] == p[2]) << std::hex << p[0];
}

TEST_F(WindowLoopTest, AnAgentThatSendsNoVideoEndsTheRunWithItsStatus) {
  LinuxOptions o;
  o.SoftwarePicture = true;
  o.Seconds = 1;
  o.Report = report_.string();
  const auto st = run(o, dial(false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no video decoded: Connected");
  EXPECT_EQ(report()["Stats"]["Decoded"], 0) << "the report is written first";
}

TEST_F(WindowLoopTest, AFailedDialShowsItsTextAndDecodesNothing) {
  LinuxOptions o;
  o.SoftwarePicture = true;
  o.Seconds = 1;
  const auto st = run(o, nullptr, base::Error("connect: connection refused"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("no video decoded: "));
  EXPECT_NE(st.error().Message(), "no video decoded: Choose a computer or enter an address.");
}

TEST_F(WindowLoopTest, DeviceLossRecreatesTheRendererOnce) {
  LinuxOptions o;
  // The renderer is made again a second after the loss.
  o.Seconds = kUntilSeen;
  o.DeviceLossAfter = 1;
  o.Report = report_.string();
  // The status right after the loss; the redial a second later changes it.
  std::string status;
  const auto st = run(o, dial(), std::nullopt, {}, true, [&](WindowLoop& loop) {
    if (loop.LossSimulated() && status.empty()) status = loop.Session().Status().Shown();
    const GraphicsState& g = loop.Picture().Graphics();
    closeOnceSeen(loop, !status.empty() && g.GraphicsRecreations == 1 && g.Graphics != nullptr);
  });
  ASSERT_TRUE(st) << st.error().Message() << log();
  const auto r = report();
  EXPECT_EQ(r["GraphicsRecreations"], 1);
  EXPECT_EQ(status, "Recreating graphics · reconnecting to " + agent_->Address());
  const std::string lines = log();
  EXPECT_THAT(lines, ::testing::HasSubstr("[RENDER] GPU device lost; recreating graphics"));
  // Made again a second later, on the same window.
  const std::string made = "[RENDER] " + r["Renderer"].get<std::string>() + "\n";
  const auto first = lines.find(made);
  ASSERT_NE(first, std::string::npos) << lines;
  EXPECT_NE(lines.find(made, first + 1), std::string::npos) << lines;
  EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr("create EGL"))) << lines;
}

TEST_F(WindowLoopTest, FullscreenCycleEntersAndLeaves) {
  LinuxOptions o;
  o.SoftwarePicture = true;
  o.FullscreenCycle = true;
  // Out again at 7 s; the run lasts until the compositor has answered.
  o.Seconds = kUntilSeen;
  o.Report = report_.string();
  // A window that opened after both times (a machine that loaded) asks in
  // and out in two frames in a row, and full screen may never show: then
  // only where the cycle ends is checked, two seconds after it.
  bool late = false;
  opened_ = [&](WindowLoop& loop) { late = steady_clock::now() - loop.Started() > seconds(6); };
  std::optional<steady_clock::time_point> cycled;
  const auto entered_and_left = [this] {
    const std::string lines = log();
    const auto in = lines.find("[WINDOW] mode=fullscreen size=");
    return in != std::string::npos &&
           lines.find("[WINDOW] mode=windowed size=", in) != std::string::npos;
  };
  const auto st = run(o, dial(), std::nullopt, {}, true, [&](WindowLoop& loop) {
    if (loop.CycleStage() == 2 && !cycled) cycled = steady_clock::now();
    closeOnceSeen(
        loop, cycled && (late ? steady_clock::now() - *cycled > seconds(2) : entered_and_left()));
  });
  ASSERT_TRUE(st) << st.error().Message() << log();
  const auto r = report();
  EXPECT_EQ(r["FullscreenCycles"], 2);
  EXPECT_EQ(r["Fullscreen"], false);
  if (!late) {
    EXPECT_TRUE(entered_and_left()) << log();
  }
}

TEST_F(WindowLoopTest, AFirstRendererFailureEndsTheWindow) {
  LinuxOptions o;
  // The run ends at the failure.
  o.Seconds = kUntilSeen;
  WindowHooks hooks;
  hooks.NewRenderer = [](int, int) -> base::Result<std::unique_ptr<PictureRenderer>> {
    return base::Fail("create EGL OpenGL ES 3 renderer");
  };
  const auto st = run(o, dial(false), std::nullopt, std::move(hooks));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "create EGL OpenGL ES 3 renderer");
}

TEST_F(WindowLoopTest, TheRecordsContextEndingClosesTheWindowAndItsSession) {
  LinuxOptions o;
  o.SoftwarePicture = true;
  const auto st = run(o, dial(), std::nullopt, {}, false, [&](WindowLoop& loop) {
    if (loop.Session().Connection() && !loop.Picture().Viewport().Display.Empty())
      window_->Cancel();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(std::filesystem::exists(report_));
  // The session is left on an application task; the agent sees it go.
  auto channel = agent_->Next(seconds(5));
  ASSERT_TRUE(channel);
  EXPECT_TRUE((*channel)->WaitClosed(seconds(10)));
}

TEST_F(WindowLoopTest, F11EntersFullScreenAndEscapeLeavesIt) {
  LinuxOptions o;
  o.SoftwarePicture = true;
  // Each key is released only after a frame saw it pressed.
  struct Step {
    SDL_Scancode Key;
    const char* ModeBefore;
  } steps[] = {{SDL_SCANCODE_F11, "windowed"}, {SDL_SCANCODE_ESCAPE, "fullscreen"}};
  std::size_t next = 0;
  std::uint64_t pressed_at = 0;
  bool down = false;
  const auto st = run(o, nullptr, std::nullopt, {}, false, [&](WindowLoop& loop) {
    if (loop.OS() == nullptr) return;
    if (down) {
      if (loop.OS()->Frames() <= pressed_at) return;
      testing::PushKey(loop.WindowID(), steps[next].Key, false);
      down = false;
      ++next;
      return;
    }
    if (next == std::size(steps)) {
      if (loop.Glue().LoggedMode() == "windowed") window_->Cancel();
      return;
    }
    if (loop.Glue().LoggedMode() != steps[next].ModeBefore || loop.OS()->Frames() == 0) return;
    testing::PushKey(loop.WindowID(), steps[next].Key, true);
    pressed_at = loop.OS()->Frames();
    down = true;
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(next, std::size(steps));
  const std::string lines = log();
  const auto in = lines.find("[WINDOW] mode=fullscreen size=");
  ASSERT_NE(in, std::string::npos) << lines;
  EXPECT_NE(lines.find("[WINDOW] mode=windowed size=", in), std::string::npos) << lines;
}

// A renderer whose drawing fails, after the real one is made.
class FailingRenderer final : public PictureRenderer {
 public:
  std::string Name() const override { return "failing/test"; }
  std::string RenderNode() const override { return ""; }
  std::uint64_t ImagesImported() const override { return 0; }
  std::uint64_t ImagesUploaded() const override { return 0; }
  std::uint64_t ImportFallbacks() const override { return 0; }
  base::Status Render(int, int, const linuxgpu::RenderFrame&,
                      const linuxgpu::DrawToolkit&) override {
    return base::Fail("draw: context lost");
  }
  void Close() override {}
};

NewRendererFunc failingRenderers(int& made) {
  return [&made](int, int) -> base::Result<std::unique_ptr<PictureRenderer>> {
    ++made;
    return std::make_unique<FailingRenderer>();
  };
}

// Frames the window draws in one second of real time from `from` on, counted
// by a step callback.
struct FrameCount {
  steady_clock::time_point From;
  std::uint64_t First = 0, Last = 0;
  bool Done = false;
  void Step(toolkit::Window& w) {
    const auto t = steady_clock::now();
    if (t < From) return;
    if (First == 0) First = w.Frames() + 1;
    if (t >= From + seconds(1)) {
      Last = w.Frames();
      Done = true;
    }
  }
  std::uint64_t Frames() const { return Last + 1 - First; }
};

TEST_F(WindowLoopTest, FailingRendersAreRetriedEverySecondThenEndTheWindow) {
  LinuxOptions o;
  // A time-out far beyond the three failures' 2 s, so a loaded machine
  // still tells the two ends apart.
  o.Seconds = 30;
  WindowHooks hooks;
  int made = 0;
  hooks.NewRenderer = failingRenderers(made);
  const auto start = steady_clock::now();
  // No video: nothing but the retry wakes the window.
  const auto st = run(o, dial(false), std::nullopt, std::move(hooks));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "draw: context lost");
  EXPECT_EQ(made, 3);
  EXPECT_GE(steady_clock::now() - start, seconds(2));
  EXPECT_LT(steady_clock::now() - start, seconds(25)) << "ended by the failures, not the time-out";
  const std::string lines = log();
  std::size_t resets = 0;
  for (auto at = lines.find("[RENDER] draw: context lost; recreating graphics");
       at != std::string::npos;
       at = lines.find("[RENDER] draw: context lost; recreating graphics", at + 1)) {
    ++resets;
  }
  EXPECT_EQ(resets, 3u) << lines;
}

// A retry that has passed while no renderer can be made (the view went)
// wakes the window once, not on every frame.
TEST_F(WindowLoopTest, APassedRetryWithoutAViewLeavesTheWindowIdle) {
  LinuxOptions o;
  WindowHooks hooks;
  int made = 0;
  hooks.NewRenderer = failingRenderers(made);
  FrameCount count;
  const auto st = run(o, dial(false), std::nullopt, std::move(hooks), false, [&](WindowLoop& loop) {
    if (loop.OS() == nullptr) return;
    if (made == 1 && loop.Picture().View().Valid()) {
      // As after a lost view: nothing to make a renderer on.
      loop.Picture().SetView(NativeView{});
      count.From = loop.Picture().Graphics().GraphicsRetry + milliseconds(200);
    }
    if (count.From != steady_clock::time_point{}) count.Step(*loop.OS());
    if (count.Done) window_->Cancel();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(made, 1);
  ASSERT_TRUE(count.Done);
  EXPECT_LT(count.Frames(), 5u);
}

// The device-loss step needs a GPU renderer: on the software picture its
// deadline must not stay armed once passed.
TEST_F(WindowLoopTest, DeviceLossOnTheSoftwarePictureLeavesTheWindowIdle) {
  LinuxOptions o;
  o.SoftwarePicture = true;
  o.DeviceLossAfter = 1;
  video_->MaxFrames = 5;
  FrameCount count;
  const auto st = run(o, dial(), std::nullopt, {}, false, [&](WindowLoop& loop) {
    if (loop.OS() == nullptr) return;
    // Counted from well after the last picture, which a loaded machine
    // may send late.
    if (count.From == steady_clock::time_point{}) {
      if (video_->Sent.load() < video_->MaxFrames) return;
      count.From =
          std::max(loop.Started() + milliseconds(1500), steady_clock::now() + milliseconds(500));
    }
    count.Step(*loop.OS());
    if (count.Done) window_->Cancel();
  });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(count.Done);
  EXPECT_TRUE(loop_->Picture().Decoded());
  EXPECT_EQ(loop_->Picture().Graphics().GraphicsRecreations, 0);
  EXPECT_LT(count.Frames(), 5u);
}

// A stored maximized placement is the mode to go back to when leaving the
// full screen that --fullscreen entered, before the desktop says anything.
TEST_F(WindowLoopTest, ARestoredMaximizedPlacementIsTheModeFullScreenLeavesFor) {
  auto store = preferences::NewWindowStore(dir_.Path() / "computers.sqlite3");
  ASSERT_TRUE(store) << store.error().Message();
  settings_ = std::move(*store);
  windowstate::Placement stored;
  stored.Width = 1600;
  stored.Height = 1000;
  stored.DPI = 96;
  stored.Maximized = true;
  ASSERT_TRUE(settings_->SavePlacement("target:127.0.0.1:9", stored));
  LinuxOptions o;
  o.SoftwarePicture = true;
  o.Fullscreen = true;
  std::optional<toolkit::WindowMode> at_open;
  opened_ = [&](WindowLoop& loop) { at_open = loop.Glue().RestoreMode(); };
  const auto st = run(o, nullptr, std::nullopt, {}, false, [&](WindowLoop& loop) {
    if (loop.Glue().LoggedMode() == "fullscreen") window_->Cancel();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(at_open, toolkit::WindowMode::kMaximized);
}

// Closing within 300 ms of a change writes it at once.
TEST_F(WindowLoopTest, ClosingSavesAPendingPlacementAtOnce) {
  auto store = preferences::NewWindowStore(dir_.Path() / "computers.sqlite3");
  ASSERT_TRUE(store) << store.error().Message();
  settings_ = std::move(*store);
  LinuxOptions o;
  o.SoftwarePicture = true;
  bool pending = false;
  const auto st = run(o, nullptr, std::nullopt, {}, false, [&](WindowLoop& loop) {
    if (!loop.Glue().Placement().Dirty()) return;
    pending = true;
    window_->Cancel();
  });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(pending);
  const auto saved = settings_->Placement("target:127.0.0.1:9");
  ASSERT_TRUE(saved && saved->has_value());
  EXPECT_EQ((*saved)->Width, loop_->Glue().Width());
  EXPECT_FALSE((*saved)->Maximized);
}

// The native input is made on the window's view; without a keyboard it says
// so in the input status and the window goes on.
TEST_F(WindowLoopTest, TheNativeInputIsMadeOnTheView) {
  LinuxOptions o;
  o.SoftwarePicture = true;
  bool seen = false;
  const auto st = run(o, nullptr, std::nullopt, {}, false, [&](WindowLoop& loop) {
    if (loop.OS() == nullptr || loop.OS()->Frames() < 2) return;
    seen = loop.Input().Native().Open() || !loop.Input().Status().empty();
    EXPECT_TRUE(loop.Input().Native().Open() !=
                (loop.Input().Status() == "native Wayland keyboard unavailable"))
        << loop.Input().Status();
    window_->Cancel();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(seen);
}

// Attaching names the window after the computer and moves its placement
// from the address dialled to the peer's key: the placement stored for that
// key is taken at once.
TEST_F(WindowLoopTest, AttachTitlesTheWindowAndTakesThePeersPlacement) {
  auto store = preferences::NewWindowStore(dir_.Path() / "computers.sqlite3");
  ASSERT_TRUE(store) << store.error().Message();
  settings_ = std::move(*store);
  LinuxOptions o;
  o.SoftwarePicture = true;
  auto session = dial();
  ASSERT_NE(session, nullptr);
  const std::string key = "key:" + agent_->Key();
  windowstate::Placement stored;
  stored.Width = 1000;
  stored.Height = 700;
  stored.DPI = 96;
  stored.Maximized = true;
  ASSERT_TRUE(settings_->SavePlacement(key, stored));
  std::string scope_at_open, scope, title;
  int width = 0;
  std::optional<toolkit::WindowMode> mode;
  opened_ = [&](WindowLoop& loop) { scope_at_open = loop.Glue().Placement().Scope(); };
  const auto st = run(o, std::move(session), std::nullopt, {}, false, [&](WindowLoop& loop) {
    if (loop.Session().Connection() == nullptr || !title.empty()) return;
    // Seen in the step that attached, before the window answers the resize.
    title = loop.Glue().Title();
    scope = loop.Glue().Placement().Scope();
    width = loop.Glue().Placement().Value().Width;
    mode = loop.Glue().RestoreMode();
    window_->Cancel();
  });
  ASSERT_TRUE(st) << st.error().Message() << log();
  EXPECT_EQ(scope_at_open, "target:" + agent_->Address());
  EXPECT_EQ(scope, key);
  EXPECT_EQ(width, 1000);
  EXPECT_EQ(mode, toolkit::WindowMode::kMaximized);
  EXPECT_THAT(title, ::testing::StartsWith(SessionTitle("", "agent-host")));
  EXPECT_EQ(window_->Peer(), key);
}

}  // namespace
}  // namespace quarn::remote_client
