// Pointer input on the picture end to end: synthetic SDL events through the
// toolkit into a session window in the headless compositor, sent over TLS
// on loopback to the fake agent, which shows a real H.264 picture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/headless_test_util.h"
#include "client/cmd/quarn-remote-client/video_source_test_util.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "internal/base/log.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_agent.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using transport::testing::FakeAgent;
using transport::testing::FakeAgentChannel;
using transport::testing::FakeAgentOptions;

TEST(WindowPointerTest, LoopTestsInAHeadlessCompositor) {
  testing::RunInHeadlessCompositor({"PointerLoopTest.*", 1});
}

// What the agent received, one short line per pointer-related message.
std::string describe(const proto::Message& m) {
  if (const auto* p = proto::MessageAs<proto::Pointer>(&m)) {
    static constexpr const char* kActions[] = {"move", "down", "up"};
    if (p->Action == proto::PointerAction::kMove) return "";  // coalesced by the sender
    return std::string(kActions[static_cast<int>(p->Action)]) + " " +
           std::to_string(static_cast<int>(p->Button)) + " at " + std::to_string(p->X) + "," +
           std::to_string(p->Y) + " buttons " + std::to_string(p->Buttons);
  }
  if (const auto* w = proto::MessageAs<proto::Wheel>(&m)) {
    return "wheel " + std::to_string(w->DeltaX) + "," + std::to_string(w->DeltaY) + " at " +
           std::to_string(w->X) + "," + std::to_string(w->Y);
  }
  if (proto::MessageAs<proto::InputReset>(&m) != nullptr) return "reset";
  if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
  return "";
}

// A focused session window showing the agent's picture; a reader thread
// keeps what the agent's control channel receives.
class PointerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP()
          << "needs a Wayland compositor; WindowPointerTest.LoopTestsInAHeadlessCompositor "
             "runs these inside scripts/with-wayland";
    }
    std::string unavailable;
    const auto encoded = video_->Encode(unavailable);
    ASSERT_TRUE(encoded) << encoded.error().Message();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    auto toolkit = ui::Toolkit::Start();
    ASSERT_TRUE(toolkit) << toolkit.error().Message();
    toolkit_ = std::move(*toolkit);
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }

  void TearDown() override {
    loop_.reset();
    app_.reset();
    video_->Stop = true;
    agent_.reset();
    reader_ = {};
    toolkit_.reset();
    base::SetLogSink(nullptr);
  }

  void open() {
    FakeAgentOptions a;
    a.ByRole[proto::ChannelRole::kVideo].Script = [v = video_](FakeAgentChannel& ch) {
      v->Play(ch);
    };
    agent_ = std::make_unique<FakeAgent>(std::move(a));
    ViewerServices services;
    services.Options.SoftwarePicture = true;
    services.Directory = dir_.Path();
    services.Hostname = "viewer-host";
    auto runner = std::make_shared<testing::FakeRunner>();
    app_ = std::make_unique<ViewerApplication>(std::move(services), runner);
    ConnectionTarget target;
    target.Address = agent_->Address();
    target.Identity = target.Address;
    app_->Open(target, "", false);
    window_ = runner->NextStarted();
    ASSERT_TRUE(window_);
    auto loop = WindowLoop::Open(*toolkit_, *app_, window_);
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = std::move(*loop);
    ASSERT_TRUE(stepUntil([&] {
      return v().Connection != nullptr && !v().Viewport.Display.Empty();
    })) << log();
    for (int i = 0; i < 3 && !control_; ++i) {
      auto ch = agent_->Next();
      ASSERT_TRUE(ch) << ch.error().Message();
      if ((*ch)->Role() == proto::ChannelRole::kControl) control_ = *ch;
    }
    ASSERT_TRUE(control_);
    reader_ = std::jthread([this, ch = control_](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto m = ch->Receive(milliseconds(100));
        if (!m) {
          if (base::Is(m.error(), base::ErrTimeout)) continue;
          std::lock_guard lock(mu_);
          received_.push_back("closed");
          return;
        }
        std::string line = describe(**m);
        if (line.empty()) continue;
        std::lock_guard lock(mu_);
        received_.push_back(std::move(line));
      }
    });
  }

  LinuxViewer& v() { return loop_->Viewer(); }

  bool stepUntil(const std::function<bool()>& done) {
    const auto deadline = steady_clock::now() + seconds(20);
    while (!done()) {
      if (steady_clock::now() > deadline) return false;
      loop_->Invalidate();
      toolkit_->Step(steady_clock::now() + milliseconds(20));
    }
    return true;
  }

  // SDL events at window pixel (x, y), all queued before the next frame.
  void push(int x, int y, const std::vector<std::pair<Uint32, std::uint8_t>>& buttons,
            float wheel_notches = 0) {
    const float scale = v().Metric > 0 ? v().Metric : 1;
    const int lx = static_cast<int>(std::lround(static_cast<float>(x) / scale));
    const int ly = static_cast<int>(std::lround(static_cast<float>(y) / scale));
    const std::uint32_t id = loop_->WindowID();
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = id;
    e.motion.x = lx;
    e.motion.y = ly;
    SDL_PushEvent(&e);
    for (const auto& [type, button] : buttons) {
      e = SDL_Event{};
      e.type = type;
      e.button.windowID = id;
      e.button.button = button;
      e.button.x = lx;
      e.button.y = ly;
      SDL_PushEvent(&e);
    }
    if (wheel_notches != 0) {
      e = SDL_Event{};
      e.type = SDL_MOUSEWHEEL;
      e.wheel.windowID = id;
      e.wheel.preciseY = wheel_notches;
      e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
      SDL_PushEvent(&e);
    }
    const std::uint64_t frames = v().W->Frames();
    EXPECT_TRUE(stepUntil([&] { return v().W->Frames() > frames; }));
  }

  // Everything the agent received up to a marker sent now.
  std::vector<std::string> received() {
    if (v().Sender) v().Sender->Enqueue(proto::SecureAttention{});
    std::vector<std::string> out;
    EXPECT_TRUE(stepUntil([&] {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < received_.size(); ++i) {
        if (received_[i] != "end" && received_[i] != "closed") continue;
        out.assign(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(i));
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(i + 1));
        return true;
      }
      return false;
    })) << "the agent saw no marker";
    return out;
  }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  testkit::TempDir dir_;
  std::shared_ptr<testing::VideoSource> video_ = std::make_shared<testing::VideoSource>();
  std::unique_ptr<FakeAgent> agent_;
  std::unique_ptr<ui::Toolkit> toolkit_;
  std::unique_ptr<ViewerApplication> app_;
  std::shared_ptr<ViewerWindow> window_;
  std::unique_ptr<WindowLoop> loop_;
  std::shared_ptr<FakeAgentChannel> control_;
  std::mutex mu_;
  std::string log_;                    // guarded by mu_
  std::vector<std::string> received_;  // guarded by mu_
  std::jthread reader_;
};

TEST_F(PointerLoopTest, ClicksButtonsAndTheWheelReachTheAgentInOrder) {
  open();
  const picture::Rect display = v().Viewport.Display;
  const picture::Point c{(display.Min.X + display.Max.X) / 2, (display.Min.Y + display.Max.Y) / 2};

  // The headless compositor has no keyboard, so the window cannot capture
  // through its native input: the state is set as a capture would.
  const bool can_capture = v().Native.Open() && v().Focused;
  v().Captured = true;

  // A press above the picture (the toolbar) while captured gives the input
  // back; the remote is told to let go of everything.
  push(c.X, display.Min.Y / 2,
       {{SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT}, {SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT}});
  EXPECT_FALSE(v().Captured);
  EXPECT_THAT(received(), ElementsAre("reset"));

  // The first click on the picture captures and goes as down then up, even
  // with press and release between two frames; a refused capture (here: no
  // native keyboard) sends nothing.
  const auto at = v().Viewport.Map(c.X, c.Y, false);
  ASSERT_TRUE(at);
  const std::string where = " at " + std::to_string(at->X) + "," + std::to_string(at->Y);
  push(c.X, c.Y, {{SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT}, {SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT}});
  EXPECT_EQ(v().Captured, can_capture);
  if (can_capture) {
    EXPECT_THAT(received(),
                ElementsAre("down 1" + where + " buttons 1", "up 1" + where + " buttons 0"));
  } else {
    EXPECT_THAT(received(), ::testing::IsEmpty());
    v().Captured = true;
  }

  // Back then forward with primary held; a tenth of a notch down.
  push(c.X, c.Y,
       {{SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT},
        {SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1},
        {SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X2},
        {SDL_MOUSEBUTTONUP, SDL_BUTTON_X2},
        {SDL_MOUSEBUTTONUP, SDL_BUTTON_X1},
        {SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT}},
       -0.1f);
  EXPECT_THAT(received(),
              ElementsAre("down 1" + where + " buttons 1", "down 4" + where + " buttons 9",
                          "down 5" + where + " buttons 25", "up 5" + where + " buttons 9",
                          "up 4" + where + " buttons 1", "up 1" + where + " buttons 0",
                          "wheel 0,-12" + where));
}

}  // namespace
}  // namespace quarn::remote_client
