// Phone control and Point mode of a real session window against the fake
// agent: what the agent receives for the phone's keys and buttons, and the
// status text the window shows for the agent's modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/headless_test_util.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/waylandinput/input.h"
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
using ::testing::HasSubstr;
using transport::testing::FakeAgent;
using transport::testing::FakeAgentChannel;
using transport::testing::FakeAgentOptions;

// The loop tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(WindowPhoneTest, LoopTestsInAHeadlessCompositor) {
  testing::RunInHeadlessCompositor({"PhoneLoopTest.*", 3});
}

waylandinput::Event key(std::uint32_t code, bool down, std::uint32_t modifiers = 0) {
  waylandinput::Event e;
  e.Kind = waylandinput::kEventKey;
  e.Code = code;
  e.Down = down;
  e.Modifiers = modifiers;
  e.Shortcut = (modifiers & ~waylandinput::kModShift) != 0;
  return e;
}

// What the agent received, one short line per message of interest.
std::string describe(const proto::Message& m) {
  if (const auto* k = proto::MessageAs<proto::Key>(&m)) {
    return "key " + std::to_string(k->VirtualKey) + (k->Down ? " down" : " up");
  }
  if (const auto* a = proto::MessageAs<proto::RemoteAction>(&m)) {
    return "action " + std::to_string(static_cast<int>(a->Action));
  }
  if (proto::MessageAs<proto::InputReset>(&m) != nullptr) return "reset";
  if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
  return "";
}

// A session window against the fake agent; a reader thread keeps what the
// agent's control channel receives. Native key events are fed to the loop
// as its pump would hand them over.
class PhoneLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a Wayland compositor; WindowPhoneTest.LoopTestsInAHeadlessCompositor "
                      "runs these inside scripts/with-wayland";
    }
    auto toolkit = ui::Toolkit::Start();
    ASSERT_TRUE(toolkit) << toolkit.error().Message();
    toolkit_ = std::move(*toolkit);
  }

  void TearDown() override {
    loop_.reset();
    app_.reset();
    agent_.reset();
    reader_ = {};
    video_.reset();
    toolkit_.reset();
  }

  void open() {
    LinuxOptions o;
    o.SoftwarePicture = true;
    agent_ = std::make_unique<FakeAgent>(FakeAgentOptions{});
    ViewerServices services;
    services.Options = o;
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
    ASSERT_TRUE(stepUntil([&] { return v().Connection != nullptr; }));
    for (int i = 0; i < 2 && !control_; ++i) {
      auto ch = agent_->Next();
      ASSERT_TRUE(ch) << ch.error().Message();
      // The video channel stays open: closing it would end the session.
      ((*ch)->Role() == proto::ChannelRole::kControl ? control_ : video_) = *ch;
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

  // The agent reports phone control mode `mode` with `text`.
  void controlState(int mode, std::string text = {}) {
    proto::ControlState s;
    s.Mode = static_cast<proto::ControlMode>(mode);
    s.Text = std::move(text);
    ASSERT_TRUE(control_->Send(s));
    ASSERT_TRUE(stepUntil([&] {
      return v().Stats.ControlStateReceived && static_cast<int>(v().Stats.ControlMode) == mode;
    }));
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

  // Everything the agent received up to a marker sent now, the marker
  // left out; forgotten once returned.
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

  testkit::TempDir dir_;
  std::unique_ptr<FakeAgent> agent_;
  std::unique_ptr<ui::Toolkit> toolkit_;
  std::unique_ptr<ViewerApplication> app_;
  std::shared_ptr<ViewerWindow> window_;
  std::unique_ptr<WindowLoop> loop_;
  std::shared_ptr<FakeAgentChannel> control_;
  std::shared_ptr<FakeAgentChannel> video_;
  std::mutex mu_;
  std::vector<std::string> received_;  // guarded by mu_
  std::jthread reader_;
};

constexpr std::uint32_t kLeft = 105;

TEST_F(PhoneLoopTest, ThePhonesKeysAndButtonsReachTheAgent) {
  open();
  controlState(3);
  // A focus gain would capture a computer's session, never a phone's.
  loop_->HandleNativeEvent([] {
    waylandinput::Event e;
    e.Kind = waylandinput::kEventFocus;
    e.Down = true;
    return e;
  }());
  EXPECT_FALSE(v().Captured);
  received();  // what the attach sent

  // Until a press on the picture gives the phone the keyboard, its keys
  // are the window's.
  loop_->HandleNativeEvent(key(kLeft, true));
  EXPECT_THAT(received(), ElementsAre());

  v().PhoneFocus = true;  // as a press on the picture does
  for (const auto& e : {key(kLeft, true), key(kLeft, false),
                        key(kLeft, true, waylandinput::kModControl), key(28, true)}) {
    loop_->HandleNativeEvent(e);
  }
  loop_->PhoneAction(1);
  EXPECT_THAT(received(), ElementsAre("key 37 down", "key 13 down", "action 1"));

  // Paused on the phone: neither keys nor buttons go.
  controlState(4, "Paused by the owner");
  loop_->HandleNativeEvent(key(kLeft, true));
  loop_->PhoneAction(1);
  EXPECT_THAT(received(), ElementsAre());
  ASSERT_TRUE(v().Tools.ModeStatus);
  EXPECT_EQ(v().Tools.ModeStatus(), "Paused by the owner");
}

TEST_F(PhoneLoopTest, ThePhonesStatusTextFollowsTheHintSwitch) {
  open();
  controlState(3);
  ASSERT_TRUE(v().Tools.ModeStatus);
  EXPECT_EQ(
      v().Tools.ModeStatus(),
      "Controlling phone · click or drag to touch, scroll to swipe, type into focused fields");
  v().Cfg.InputHint = false;
  EXPECT_EQ(v().Tools.ModeStatus(), "");
}

// Point mode without a control state: the agent's reason when pointing is
// withheld.
TEST_F(PhoneLoopTest, PointModeShowsWhyPointingIsWithheld) {
  open();
  proto::PointState point;
  point.Available = false;
  point.Text = "The owner turned pointing off";
  ASSERT_TRUE(control_->Send(point));
  ASSERT_TRUE(stepUntil([&] { return v().Stats.PointStateReceived; }));
  EXPECT_EQ(v().Tools.ModeStatus(), "View only\nThe owner turned pointing off");
}

}  // namespace
}  // namespace quarn::remote_client
