// A session window in the headless compositor against the fake agent, for
// the window loop suites: the toolkit, the captured log, the agent with the
// moving test picture, a window opened the way the application or a run of
// the program opens one, stepping until a condition, and what the agent's
// control channel received.
//
//   class ThingLoopTest : public testing::WindowLoopFixture {
//    protected:
//     ThingLoopTest() : WindowLoopFixture({"WindowThingTest.LoopTestsInAHeadlessCompositor"}) {}
//   };
//   TEST_F(ThingLoopTest, ...) {
//     startAgent();
//     ASSERT_NO_FATAL_FAILURE(openWindow(options));
//     ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
//     ASSERT_NO_FATAL_FAILURE(readControl(describe));
//     ... EXPECT_THAT(received(), ElementsAre(...));
//   }
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SDL.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/video_source_test_util.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "client/internal/waylandinput/input.h"
#include "internal/base/log.h"
#include "internal/preferences/window_store.h"
#include "internal/proto/clipboard.h"
#include "internal/proto/core_messages.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client::testing {

// A key event as the native keyboard gives it; a modifier other than Shift
// makes it a shortcut.
inline waylandinput::Event KeyEvent(std::uint32_t code, bool down, std::uint32_t modifiers = 0) {
  waylandinput::Event e;
  e.Kind = waylandinput::kEventKey;
  e.Code = code;
  e.Down = down;
  e.Modifiers = modifiers;
  e.Shortcut = (modifiers & ~waylandinput::kModShift) != 0;
  return e;
}

// A key press or release as the desktop delivers it to window `window_id`.
inline void PushKey(std::uint32_t window_id, SDL_Scancode scancode, bool down) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = window_id;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = scancode;
  e.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
  SDL_PushEvent(&e);
}

// What a suite of window loop tests needs before its first window.
struct LoopSuite {
  // The plain test that runs the suite inside the compositor, named when
  // the suite skips outside one.
  std::string Runner;
  // Encodes the moving test picture of `video_` first; the suite skips
  // where this machine has no H.264 encoder.
  bool EncodeVideo = true;
};

// The headless compositor has no keyboard of its own: a virtual one (wtype
// holding its session open), held for a test, gives windows the keyboard and
// its focus. Let go when destroyed.
class VirtualKeyboard {
 public:
  VirtualKeyboard() = default;
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;
  ~VirtualKeyboard() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Skips the test where wtype is missing; waits up to 10 s for the
  // compositor to list the keyboard.
  void Hold() {
    if (std::system("command -v wtype >/dev/null 2>&1") != 0) GTEST_SKIP() << "wtype is missing";
    char arg0[] = "wtype";
    char arg1[] = "-s";
    char arg2[] = "600000";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "wtype", nullptr, nullptr, argv, environ), 0);
    const std::string has_keyboard =
        "swaymsg -s \"$(ls \"$XDG_RUNTIME_DIR\"/sway-ipc.*.sock | head -1)\" -t get_inputs -r "
        "2>/dev/null | grep -q '\"type\": \"keyboard\"'";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::system(has_keyboard.c_str()) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the compositor shows no keyboard";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = 0;
};

class WindowLoopFixture : public ::testing::Test {
 protected:
  explicit WindowLoopFixture(LoopSuite suite) : suite_(std::move(suite)) {}

  void SetUp() override {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a Wayland compositor; " << suite_.Runner
                   << " runs these inside scripts/with-wayland";
    }
    if (suite_.EncodeVideo) {
      std::string unavailable;
      const auto encoded = video_->Encode(unavailable);
      ASSERT_TRUE(encoded) << encoded.error().Message();
      if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }
    ASSERT_NO_FATAL_FAILURE(beforeToolkit());
    if (IsSkipped()) return;
    auto toolkit = toolkit::Toolkit::Start();
    ASSERT_TRUE(toolkit) << toolkit.error().Message();
    toolkit_ = std::move(*toolkit);
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }

  void TearDown() override {
    closeSession();
    reader_ = {};
    control_.reset();
    channels_.clear();
    toolkit_.reset();
    base::SetLogSink(nullptr);
  }

  // Runs in SetUp before the toolkit starts (it may skip).
  virtual void beforeToolkit() {}

  // Closes the window, the application and the agent; the test picture
  // plays again for the next agent.
  void closeSession() {
    loop_.reset();
    app_.reset();
    video_->Stop = true;
    agent_.reset();
    video_->Stop = false;
  }

  // How the agent's video channel behaves.
  enum class AgentVideo {
    kNone,           // no script: the channel is handed to the test
    kPlay,           // the test picture until Stop; the channel stays open
    kPlayThenClose,  // the test picture until Stop, then the session drops
  };

  void startAgent(transport::testing::FakeAgentOptions o = {},
                  AgentVideo video = AgentVideo::kPlay) {
    if (video != AgentVideo::kNone) {
      const bool close = video == AgentVideo::kPlayThenClose;
      o.ByRole[proto::ChannelRole::kVideo].Script =
          [v = video_, close](transport::testing::FakeAgentChannel& ch) {
            v->Play(ch);
            if (close) ch.Close();
          };
    }
    agent_ = std::make_unique<transport::testing::FakeAgent>(std::move(o));
  }

  // A session with the agent that no window asked for.
  std::shared_ptr<transport::Session> dial() {
    transport::DialOptions d;
    d.Address = agent_->Address();
    d.Pins = std::make_shared<transport::Pins>(state_ / "fingerprints");
    d.Hello.Hostname = "viewer-host";
    d.Hello.Codecs = {proto::Codec::kH264};
    auto session = transport::Dial(base::Context::Background(), d);
    EXPECT_TRUE(session) << session.error().Message();
    return session ? *session : nullptr;
  }

  // Opens a session window for the agent the way the application does:
  // its dial task hands the window the session or the dial's error.
  void openWindow(LinuxOptions options, WindowHooks hooks = {}) {
    ViewerServices services;
    services.Options = options;
    services.Directory = state_;
    services.Hostname = "viewer-host";
    services.Settings = settings_;
    if (services_) services_(services);
    auto runner = std::make_shared<FakeRunner>();
    app_ = std::make_unique<ViewerApplication>(std::move(services), runner);
    ConnectionTarget target;
    target.Address = agent_->Address();
    target.Identity = target.Address;
    target.HelvoID = helvo_id_;
    app_->Open(target, "", false);
    window_ = runner->NextStarted();
    ASSERT_TRUE(window_) << "the dial task started no window";
    auto loop = WindowLoop::Open(*toolkit_, *app_, window_, std::move(hooks));
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = std::move(*loop);
  }

  // Opens a session window on a session dialled before, or on a failed
  // dial's error, the way a run of the program does.
  base::Status openDialled(LinuxOptions options, std::shared_ptr<transport::Session> session,
                           std::optional<base::Error> initial_error = std::nullopt,
                           WindowHooks hooks = {}, bool diagnostic = false) {
    ViewerServices services;
    services.Options = options;
    services.Settings = settings_;
    app_ = std::make_unique<ViewerApplication>(std::move(services), std::make_shared<FakeRunner>());
    ConnectionTarget target;
    target.Address = agent_ ? agent_->Address() : "127.0.0.1:9";
    target.Identity = target.Address;
    window_ = std::make_shared<ViewerWindow>(nullptr, target, "", diagnostic, false);
    Handover handover;
    handover.DialID = 1;
    handover.Session = std::move(session);
    handover.Err = std::move(initial_error);
    if (handover.Session || handover.Err) window_->SetHandover(std::move(handover));
    auto loop = WindowLoop::Open(*toolkit_, *app_, window_, std::move(hooks));
    if (!loop) return base::Fail(loop.error());
    loop_ = std::move(*loop);
    return base::Ok();
  }

  // Steps the loop until `done` holds (real time, at most 20 s).
  bool stepUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      step();
    }
    return true;
  }
  // A press and, a frame later, a release at window pixel (x, y), each
  // taken by a drawn frame.
  void click(int x, int y) {
    ASSERT_NO_FATAL_FAILURE(press(x, y));
    ASSERT_NO_FATAL_FAILURE(release(x, y));
  }
  // The left button pressed at, the pointer moved to, the left button
  // released at window pixel (x, y): each taken by a drawn frame.
  void press(int x, int y) { pointerEvent(SDL_MOUSEBUTTONDOWN, x, y); }
  void moveTo(int x, int y) { pointerEvent(SDL_MOUSEMOTION, x, y); }
  void release(int x, int y) { pointerEvent(SDL_MOUSEBUTTONUP, x, y); }
  void pointerEvent(Uint32 type, int x, int y) {
    const float scale = loop_->Glue().Metric() > 0 ? loop_->Glue().Metric() : 1;
    const int lx = static_cast<int>(std::lround(static_cast<float>(x) / scale));
    const int ly = static_cast<int>(std::lround(static_cast<float>(y) / scale));
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = loop_->WindowID();
    e.motion.x = lx;
    e.motion.y = ly;
    SDL_PushEvent(&e);
    if (type != SDL_MOUSEMOTION) {
      e = SDL_Event{};
      e.type = type;
      e.button.windowID = loop_->WindowID();
      e.button.button = SDL_BUTTON_LEFT;
      e.button.x = lx;
      e.button.y = ly;
      SDL_PushEvent(&e);
    }
    const std::uint64_t frames = loop_->OS()->Frames();
    ASSERT_TRUE(stepUntil([&] { return loop_->OS()->Frames() > frames; }));
  }

  // Steps until the window drew `n` more frames (real time, at most 5 s).
  // A step alone may draw nothing: the toolkit holds a frame back until
  // its frame interval passed, and a wake returns from the step at once.
  void steps(int n) {
    if (loop_->OS() == nullptr) {
      for (int i = 0; i < n; ++i) step();
      return;
    }
    const std::uint64_t until = loop_->OS()->Frames() + static_cast<std::uint64_t>(std::max(n, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (loop_->OS() != nullptr && loop_->OS()->Frames() < until &&
           std::chrono::steady_clock::now() < deadline) {
      step();
    }
  }

  // Steps the toolkit until the window ends (real time, at most `limit`);
  // `during` sees the loop after every step. False when it did not end.
  bool stepUntilEnded(std::chrono::seconds limit,
                      const std::function<void(WindowLoop&)>& during = {}) {
    bool ended = false;
    loop_->SetOnEnd([&] { ended = true; });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      toolkit_->Step(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      if (during && !ended) during(*loop_);
    }
    loop_->SetOnEnd(nullptr);
    return ended;
  }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // readControl naming each clipboard text the agent receives ("clip
  // <text>", or "broken clipboard: <error>"); the marker is "end".
  void readClipboardTexts() {
    auto transfer = std::make_shared<proto::ClipboardTransfer>();
    ASSERT_NO_FATAL_FAILURE(readControl(
        [transfer](const proto::Message& m) -> std::string {
          if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
          const auto* chunk = proto::MessageAs<proto::ClipboardChunk>(&m);
          if (chunk == nullptr) return "";
          auto text = transfer->Add(*chunk);
          if (!text) return "broken clipboard: " + text.error().Message();
          return *text ? "clip " + **text : "";
        },
        true));
  }

  // Takes the agent's control channel, keeping the channels that came
  // before it open (closing one would end the session), and starts a
  // reader that keeps one line per message `describe` names (empty: left
  // out), then "closed" when the channel ends. `answer_pings` answers the
  // viewer's pings, which keeps a long session alive.
  void readControl(std::function<std::string(const proto::Message&)> describe,
                   bool answer_pings = false) {
    for (int i = 0; i < 3 && !control_; ++i) {
      auto ch = agent_->Next();
      ASSERT_TRUE(ch) << ch.error().Message();
      if ((*ch)->Role() == proto::ChannelRole::kControl) {
        control_ = *ch;
      } else {
        channels_.push_back(*ch);
      }
    }
    ASSERT_TRUE(control_);
    reader_ = std::jthread([this, ch = control_, describe = std::move(describe),
                            answer_pings](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto m = ch->Receive(std::chrono::milliseconds(100));
        if (!m) {
          if (base::Is(m.error(), base::ErrTimeout)) continue;
          std::lock_guard lock(mu_);
          received_.push_back("closed");
          return;
        }
        if (const auto* ping = proto::MessageAs<proto::Ping>(*m); ping != nullptr && answer_pings) {
          proto::Pong pong;
          pong.ID = ping->ID;
          pong.SentAtMicros = ping->SentAtMicros;
          std::lock_guard lock(send_mu_);
          (void)ch->Send(pong);
          continue;
        }
        std::string line = describe(**m);
        if (line.empty()) continue;
        std::lock_guard lock(mu_);
        received_.push_back(std::move(line));
      }
    });
  }

  // Everything the agent received up to a marker sent now, the marker
  // left out; forgotten once returned.
  std::vector<std::string> received() {
    if (loop_->Session().Sender()) loop_->Session().Sender()->Enqueue(proto::SecureAttention{});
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

  // Steps until the agent received `line`; the lines up to it are returned
  // with it and forgotten.
  std::vector<std::string> receivedUpTo(const std::string& line) {
    std::vector<std::string> out;
    EXPECT_TRUE(stepUntil([&] {
      std::lock_guard lock(mu_);
      const auto it = std::find(received_.begin(), received_.end(), line);
      if (it == received_.end()) return false;
      out.assign(received_.begin(), it + 1);
      received_.erase(received_.begin(), it + 1);
      return true;
    })) << "the agent never received "
        << line << "\n"
        << log();
    return out;
  }

  // Screenshots for a person to look at, when QUARN_UI_SCREENSHOTS names a
  // folder.
  static void screenshot(const char* name) { toolkit::testing::Screenshot(name); }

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

  testkit::TempDir dir_;
  // The viewer's state directory: pins and the store.
  std::filesystem::path state_ = dir_.Path();
  std::shared_ptr<VideoSource> video_ = std::make_shared<VideoSource>();
  // The window store of the next window; none when null.
  std::shared_ptr<preferences::WindowStore> settings_;
  // Completes the services of the application openWindow makes.
  std::function<void(ViewerServices&)> services_;
  // The Helvo ID openWindow's target was reached by; empty: none.
  std::string helvo_id_;
  std::unique_ptr<transport::testing::FakeAgent> agent_;
  std::unique_ptr<toolkit::Toolkit> toolkit_;
  std::unique_ptr<ViewerApplication> app_;
  std::shared_ptr<ViewerWindow> window_;
  std::unique_ptr<WindowLoop> loop_;
  // The agent's control channel once readControl took it.
  std::shared_ptr<transport::testing::FakeAgentChannel> control_;
  std::mutex send_mu_;  // one writer at a time on control_
  std::mutex mu_;
  std::string log_;                    // guarded by mu_
  std::vector<std::string> received_;  // guarded by mu_

 private:
  void step() {
    loop_->Invalidate();
    toolkit_->Step(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  }

  LoopSuite suite_;
  std::vector<std::shared_ptr<transport::testing::FakeAgentChannel>> channels_;
  std::jthread reader_;
};

}  // namespace quarn::remote_client::testing
