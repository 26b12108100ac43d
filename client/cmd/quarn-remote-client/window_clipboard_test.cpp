// The clipboard exchange of a session window, end to end in the headless
// compositor: the desktop's clipboard through wl-copy and wl-paste, the
// window's native input connection and the fake agent over TLS.
#include <imgui.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/proto/clipboard.h"

extern char** environ;

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

TEST(WindowClipboardTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ClipboardLoopTest.*", 2});
}

// The output of a shell command; empty when it fails.
std::string output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return ::pclose(pipe) == 0 ? out : "";
}

class ClipboardLoopTest : public testing::WindowLoopFixture {
 protected:
  ClipboardLoopTest() : WindowLoopFixture({"WindowClipboardTest.LoopTestsInAHeadlessCompositor"}) {}

  // The headless compositor has no keyboard of its own: a virtual one,
  // held for the test, gives the window the keyboard focus, which the
  // clipboard needs.
  void beforeToolkit() override {
    for (const char* tool : {"wtype", "wl-copy", "wl-paste"}) {
      if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << tool << " is missing";
      }
    }
    keyboard_.Hold();
  }

  // A focused session window whose agent shares the clipboard; the
  // agent's reader keeps one "clip <text>" line per text it received.
  void open() {
    // An earlier test's text would be offered first.
    ASSERT_EQ(std::system("wl-copy --clear"), 0);
    startAgent();
    LinuxOptions o;
    o.SoftwarePicture = true;
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
    ASSERT_NO_FATAL_FAILURE(readClipboardTexts());
    proto::ClipboardState shared;
    shared.Enabled = true;
    agentSends(shared);
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Stats().ClipboardEnabled && loop_->Input().Native().Open() &&
             loop_->Input().Focused();
    })) << log();
  }

  // A swaymsg command line for the test's compositor.
  static std::string sway(const std::string& args) {
    return "swaymsg -s \"$(ls \"$XDG_RUNTIME_DIR\"/sway-ipc.*.sock | head -1)\" " + args;
  }

  // The user leaves the window for another workspace (the keyboard leaves
  // it for real) and comes back: nothing typed or clicked in between.
  void leave() {
    ASSERT_EQ(std::system((sway("workspace quarn-away") + " >/dev/null").c_str()), 0);
    ASSERT_TRUE(stepUntil([&] { return !loop_->Input().Focused(); })) << log();
  }
  void comeBack() {
    ASSERT_EQ(std::system((sway("workspace back_and_forth") + " >/dev/null").c_str()), 0);
    ASSERT_TRUE(stepUntil([&] { return loop_->Input().Focused(); })) << log();
  }

  void agentSends(const proto::Message& m) {
    std::lock_guard lock(send_mu_);
    ASSERT_TRUE(control_->Send(m));
  }
  void agentCopies(const std::string& text) {
    auto pieces = proto::SplitClipboard(++transfers_, text);
    ASSERT_TRUE(pieces);
    for (const auto& piece : *pieces) ASSERT_NO_FATAL_FAILURE(agentSends(piece));
  }

  // Steps until the agent received `line`; returns every line it received
  // up to it.
  std::vector<std::string> agentGets(const std::string& line) { return receivedUpTo(line); }

  // The desktop's clipboard as another program pastes it; the window keeps
  // stepping meanwhile, as it serves its own copies.
  std::string desktopPaste() {
    auto pasted = std::async(std::launch::async, [] { return output("wl-paste -n 2>&1"); });
    EXPECT_TRUE(stepUntil([&] { return pasted.wait_for(0s) == std::future_status::ready; }));
    return pasted.get();
  }
  void desktopCopy(const std::string& text) {
    ASSERT_EQ(std::system(("wl-copy '" + text + "'").c_str()), 0);
  }

  // Steps until the window has read the desktop's clipboard again after
  // this moment and acted on the result.
  void readAgain() {
    const auto after = std::chrono::steady_clock::now() + kClipboardPollInterval;
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Clipboard().Next() > after && !loop_->Clipboard().Reading();
    })) << log();
  }

  void focus(bool gained) {
    waylandinput::Event e;
    e.Kind = waylandinput::kEventFocus;
    e.Down = gained;
    loop_->Input().NativeEvent(e);
  }

  testing::VirtualKeyboard keyboard_;
  std::uint64_t transfers_ = 0;
};

TEST_F(ClipboardLoopTest, ALocalCopyReachesTheAgentAndTheAgentsTextCanBePasted) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(desktopCopy("from the desktop"));
  EXPECT_THAT(agentGets("clip from the desktop"), ::testing::ElementsAre("clip from the desktop"));
  // ImGui's editors see no clipboard: the window's paste is the only one.
  EXPECT_STREQ(ImGui::GetClipboardText(), "");

  // The desktop's clipboard now belongs to the program that copied; the
  // agent's text replaces it as soon as the user is back in the window.
  ASSERT_NO_FATAL_FAILURE(leave());
  ASSERT_NO_FATAL_FAILURE(comeBack());
  agentCopies("from the agent · ✓");
  ASSERT_TRUE(stepUntil([&] { return loop_->Clipboard().Last() == "from the agent · ✓"; }));
  EXPECT_EQ(desktopPaste(), "from the agent · ✓");
  // Read back by the next poll, it is not offered back.
  ASSERT_NO_FATAL_FAILURE(readAgain());
  EXPECT_EQ(loop_->Clipboard().Last(), "from the agent · ✓");
  // Coming back offers the desktop's text again when a read runs before the
  // agent's text arrives; the agent's own text never goes back.
  EXPECT_THAT(received(), ::testing::Not(::testing::Contains("clip from the agent · ✓")));
}

TEST_F(ClipboardLoopTest, OwnCopiesStayLocalAndTheNewestRemoteTextWaitsForTheFocus) {
  ASSERT_NO_FATAL_FAILURE(open());
  // A text the viewer copied for the user is read again after a focus
  // change but never offered.
  loop_->Clipboard().CopyLocal("viewer CPU 25.0%");
  EXPECT_EQ(desktopPaste(), "viewer CPU 25.0%");
  focus(false);
  focus(true);
  ASSERT_TRUE(stepUntil([&] { return loop_->Clipboard().Last() == "viewer CPU 25.0%"; })) << log();
  // The read ends before another program copies: a read of the window's own
  // text that the new owner cuts short brings an empty text.
  ASSERT_NO_FATAL_FAILURE(readAgain());
  EXPECT_EQ(loop_->Clipboard().Last(), "viewer CPU 25.0%");
  ASSERT_NO_FATAL_FAILURE(desktopCopy("typed later"));
  EXPECT_THAT(agentGets("clip typed later"), ::testing::ElementsAre("clip typed later"));

  // Two remote texts while the user is away: only the newer is written,
  // when they come back, over what was copied elsewhere meanwhile.
  ASSERT_NO_FATAL_FAILURE(leave());
  agentCopies("first");
  agentCopies("second");
  ASSERT_TRUE(stepUntil([&] { return loop_->Clipboard().PendingRemote() == "second"; })) << log();
  EXPECT_EQ(desktopPaste(), "typed later");
  ASSERT_NO_FATAL_FAILURE(comeBack());
  ASSERT_TRUE(stepUntil([&] { return !loop_->Clipboard().PendingRemote(); }));
  EXPECT_EQ(desktopPaste(), "second");
  ASSERT_NO_FATAL_FAILURE(readAgain());
  EXPECT_THAT(received(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quarn::remote_client
