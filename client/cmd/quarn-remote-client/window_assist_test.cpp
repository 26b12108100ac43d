/*
 * Drives a session window's assistance features against a fake agent inside a headless compositor
 * and checks the messages the window sends back. One plain test launches the loop tests, and those
 * share a fixture whose open() has to run first, since it connects the window, announces the
 * agent's features and captures the keyboard. Input goes in as native events and pointer actions,
 * the loop is stepped until its state changes, and the agent's side is read back as short text
 * lines. A second fixture reuses the same setup to take screenshots.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/waylandinput/input.h"
#include "internal/proto/assist.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"
#include "internal/proto/script.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(WindowAssistTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"AssistLoopTest.*", 1});
}

// Turns a control message into one line the tests can compare. The last piece of stroke 1 becomes
// "ink 1 end" and its earlier pieces "ink 1"; a message of another type gives an empty string.
std::string describeAssist(const proto::Message& m) {
  if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
  if (const auto* ink = proto::MessageAs<proto::Ink>(&m)) {
    return "ink " + std::to_string(ink->Stroke) + (ink->End ? " end" : "");
  }
  if (const auto* held = proto::MessageAs<proto::HeldClick>(&m)) {
    return "held " + std::to_string(held->ID);
  }
  if (const auto* edit = proto::MessageAs<proto::PostitEdit>(&m)) {
    return "postit " + edit->Op + (edit->Shown ? " shown" : " hidden");
  }
  if (const auto* b = proto::MessageAs<proto::Bubble>(&m)) return "bubble " + b->Text;
  return "";
}

// A session window whose agent offers assistance and a post-it, with a
// virtual keyboard held in the compositor.
class AssistLoopTest : public testing::WindowLoopFixture {
 protected:
  explicit AssistLoopTest(
      testing::LoopSuite suite = {"WindowAssistTest.LoopTestsInAHeadlessCompositor"})
      : WindowLoopFixture(std::move(suite)) {}

  void beforeToolkit() override { keyboard_.Hold(); }

  void open() {
    LinuxOptions o;
    o.SoftwarePicture = true;
    startAgent({}, AgentVideo::kPlay);
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    // Waits for a display rectangle with a width as well as for connection and focus: pictureAt()
    // scales by that width, and at 0 each x would collapse onto the left edge.
    ASSERT_TRUE(stepUntil([&] {
      return loop_->Session().Connection() != nullptr && loop_->Input().Native().Open() &&
             loop_->Input().Focused() && loop_->Picture().Viewport().Display.Dx() > 0;
    })) << log();
    ASSERT_NO_FATAL_FAILURE(readControl(describeAssist, true));
    proto::AssistState assist;
    assist.Available = true;
    assist.Excluded = true;
    // Waiting for the assist state before the note is sent makes the check below meaningful: the
    // window has heard from the agent, but not yet about a post-it.
    ASSERT_NO_FATAL_FAILURE(agentSends(assist, [&] { return stats().Assist.Available; }));
    // No post-it entry before the agent reports its note.
    EXPECT_FALSE(loop_->Actions().PostitAvailable());
    proto::PostitState note;
    note.Shown = true;
    note.Writable = true;
    ASSERT_NO_FATAL_FAILURE(agentSends(note, [&] { return stats().Postit.Supported(); }));
    // The window already has the focus here, so a focus event is injected after arming the capture
    // to set it off.
    loop_->Input().CaptureOnFocus();
    loop_->Input().NativeEvent(assistState(waylandinput::kEventFocus, true));
    // Once captured, the lines recorded so far are taken and thrown away, so a test sees only what
    // its own actions cause.
    ASSERT_TRUE(stepUntil([&] { return loop_->Input().Captured(); }));
    (void)received();
  }

  static waylandinput::Event assistState(std::int64_t kind, bool down) {
    waylandinput::Event e;
    e.Kind = kind;
    e.Down = down;
    return e;
  }

  const viewer::Stats& stats() { return loop_->Session().Stats(); }

  // Sends as the agent, then steps the loop until `seen` holds. `seen` should be false beforehand,
  // or the wait ends without showing that the message arrived. The lock covers only the send and
  // is released before stepping.
  void agentSends(const proto::Message& m, const std::function<bool()>& seen) {
    {
      std::lock_guard lock(send_mu_);
      ASSERT_TRUE(control_->Send(m));
    }
    ASSERT_TRUE(stepUntil(seen));
  }

  // Super+Shift+A as the native keyboard reports it. (wtype's virtual
  // keyboard has key codes of its own, so its "a" is not the evdev A the
  // shortcut is.)
  void typeAssistShortcut() {
    // The shortcut toggles, so the wait is for a change from the earlier state; the same helper
    // turns assistance on and off.
    const bool was = loop_->Assist().On();
    constexpr std::uint32_t kSuperShift = waylandinput::kModSuper | waylandinput::kModShift;
    for (const auto& e :
         {testing::KeyEvent(125, true), testing::KeyEvent(42, true),
          testing::KeyEvent(30, true, kSuperShift), testing::KeyEvent(30, false, kSuperShift),
          testing::KeyEvent(42, false), testing::KeyEvent(125, false)}) {
      loop_->Input().NativeEvent(e);
    }
    ASSERT_TRUE(stepUntil([&] { return loop_->Assist().On() != was; })) << log();
  }

  // Maps percentages of the displayed picture to a point. With Min.X 100 and a width of 800, fx 20
  // gives 100 + 800 * 20 / 100 = 260. Multiplying before dividing keeps the integer division from
  // truncating to 0.
  picture::Point pictureAt(int fx, int fy) {
    const picture::Rect d = loop_->Picture().Viewport().Display;
    return {d.Min.X + d.Dx() * fx / 100, d.Min.Y + d.Dy() * fy / 100};
  }

  testing::VirtualKeyboard keyboard_;
};

TEST_F(AssistLoopTest, TheBarInkHeldClicksAndThePostit) {
  ASSERT_NO_FATAL_FAILURE(open());
  // The shortcut lets go of the keyboard and shows the bar.
  ASSERT_NO_FATAL_FAILURE(typeAssistShortcut());
  EXPECT_TRUE(loop_->Assist().On());
  EXPECT_FALSE(loop_->Input().Captured());
  steps(2);
  const toolkit::Rect bar = loop_->Assist().BarRect();
  const toolkit::Metric m{loop_->Glue().Metric(), loop_->Glue().Metric()};
  const int width = loop_->Glue().Width();
  ASSERT_GT(bar.X1, bar.X0);
  // Integer division puts an odd leftover pixel on the right: a width of 1280 and a bar of 401
  // give 879 / 2 = 439.
  EXPECT_EQ(bar.X0, (width - (bar.X1 - bar.X0)) / 2);
  EXPECT_EQ(bar.Y1, loop_->Glue().Height() - m.Dp(44));

  // A marker drag over the picture.
  loop_->Assist().MarkerButton().Click();
  steps(2);
  ASSERT_TRUE(loop_->Assist().InkMode());
  const picture::Point a = pictureAt(20, 30);
  const picture::Point b = pictureAt(60, 30);
  ASSERT_NO_FATAL_FAILURE(press(a.X, a.Y));
  ASSERT_NO_FATAL_FAILURE(moveTo((a.X + b.X) / 2, a.Y));
  ASSERT_NO_FATAL_FAILURE(release(b.X, b.Y));
  steps(2);
  std::vector<std::string> got = received();
  // Must stop the test when empty, because back() on an empty vector is undefined.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "ink 1 end") << ::testing::PrintToString(got);
  EXPECT_TRUE(std::ranges::all_of(got, [](const std::string& s) { return s.starts_with("ink 1"); }))
      << ::testing::PrintToString(got);

  // Off again, then an Alt-click while controlling offers a held click.
  ASSERT_NO_FATAL_FAILURE(typeAssistShortcut());
  // Opening the bar released the keyboard, so capture has to be armed and triggered again before
  // the Alt-click.
  loop_->Input().CaptureOnFocus();
  loop_->Input().NativeEvent(assistState(waylandinput::kEventFocus, true));
  ASSERT_TRUE(stepUntil([&] { return loop_->Input().Captured(); }));
  (void)received();
  loop_->Input().NativeEvent(testing::KeyEvent(waylandinput::kCodeLeftAlt, true));
  const picture::Point c = pictureAt(50, 50);
  ASSERT_NO_FATAL_FAILURE(click(c.X, c.Y));
  loop_->Input().NativeEvent(testing::KeyEvent(waylandinput::kCodeLeftAlt, false));
  steps(2);
  ASSERT_NE(loop_->Assist().Held(), nullptr);
  // The ID is copied now because Held() becomes null once the agent's answer is handled.
  const std::uint32_t id = loop_->Assist().Held()->ID;
  EXPECT_THAT(received(), ::testing::Contains("held " + std::to_string(id)));
  proto::BubbleAnswer done;
  done.ID = id;
  done.Answer = proto::BubbleAnswerKind::kDone;
  ASSERT_NO_FATAL_FAILURE(agentSends(done, [&] { return loop_->Assist().Held() == nullptr; }));
  EXPECT_EQ(loop_->Assist().Status(), "Clicked ✓");

  // The post-it entry: shown now, so a click asks to hide it; the entry
  // stays marked until the agent says otherwise.
  loop_->Actions().PostitButton().Click();
  steps(2);
  // An exact match works because the received() call above already took the held-click line.
  EXPECT_THAT(received(), ::testing::ElementsAre("postit show hidden"));
  EXPECT_TRUE(loop_->Actions().PostitShown());
}

// Screenshots for a person to look at, taken only when QUARN_UI_SCREENSHOTS
// names a directory (run inside scripts/with-wayland with
// --gtest_filter=AssistScreenshots.*); not part of the compositor run.
class AssistScreenshots : public AssistLoopTest {
 protected:
  AssistScreenshots() : AssistLoopTest(testing::LoopSuite{"AssistScreenshots.*", true}) {}
};

TEST_F(AssistScreenshots, TheBarAndTheMarks) {
  if (std::getenv("QUARN_UI_SCREENSHOTS") == nullptr) GTEST_SKIP() << "QUARN_UI_SCREENSHOTS unset";
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(typeAssistShortcut());
  AssistTool& tool = loop_->Assist();
  // A pinned arrow bubble with a copy value, answered as copied.
  tool.PinSwitch().Toggle.Click();
  const picture::Point p = pictureAt(55, 40);
  ASSERT_NO_FATAL_FAILURE(moveTo(p.X, p.Y));
  tool.EditorSubmitted("> Paste the code #AB-1234 here");
  steps(2);
  // Guards the Pins()[0] accesses that follow, including the one in the wait.
  ASSERT_EQ(tool.Pins().size(), 1u);
  proto::BubbleAnswer copied;
  copied.ID = tool.Pins()[0]->ID;
  copied.Answer = proto::BubbleAnswerKind::kCopied;
  ASSERT_NO_FATAL_FAILURE(agentSends(copied, [&] { return tool.Pins()[0]->Copied; }));
  tool.PinSwitch().Toggle.Click();
  // A stroke, ended now: it fades from 3 s on.
  tool.MarkerButton().Click();
  steps(2);
  const picture::Point a = pictureAt(15, 70);
  const picture::Point b = pictureAt(45, 75);
  ASSERT_NO_FATAL_FAILURE(press(a.X, a.Y));
  // Raising the midpoint 40 above the start bends the stroke.
  ASSERT_NO_FATAL_FAILURE(moveTo((a.X + b.X) / 2, a.Y - 40));
  ASSERT_NO_FATAL_FAILURE(release(b.X, b.Y));
  tool.PointButton().Click();
  const picture::Point q = pictureAt(20, 20);
  ASSERT_NO_FATAL_FAILURE(moveTo(q.X, q.Y));
  steps(3);
  screenshot("assist-bar-and-marks");
  // The stroke ended before t0, so after 3.5 s more it is past the 3 s mark. Stepping instead of
  // sleeping keeps the loop running meanwhile.
  const auto t0 = steady_clock::now();
  while (steady_clock::now() - t0 < milliseconds(3500)) steps(1);
  screenshot("assist-stroke-fading");
}

}  // namespace
}  // namespace quarn::remote_client
