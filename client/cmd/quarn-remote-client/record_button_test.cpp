/*
 * Checks the texts and the tick of a recording as plain functions, and the button by drawing it in
 * a headless ImGui context and finding its box by the fill colour. Times are offsets from the
 * fixed kNow, which runningFor turns into a start time, so no test waits or reads a clock. The
 * drawing tests share the fixture's draw helper and run once for each scale at the end of the
 * file.
 */
#include "client/cmd/quarn-remote-client/record_button.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "client/internal/toolkit/imgui_test_util.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::WallTime kNow = base::WallTime(seconds(1767225600));

// Moves the start back from kNow by the elapsed time; a negative value puts the start after kNow,
// as a clock change would.
viewer::RecordingState runningFor(std::chrono::nanoseconds elapsed) {
  viewer::RecordingState st;
  st.On = true;
  st.Since = kNow - std::chrono::duration_cast<base::WallTime::duration>(elapsed);
  return st;
}

TEST(RecordingLabelTest, CountsTheRunningTime) {
  struct Case {
    std::chrono::nanoseconds Elapsed;
    std::string Label;
  };
  const Case cases[] = {
      {seconds(0), "● 0:00"},
      {milliseconds(999), "● 0:00"},  // whole seconds, not rounded
      {seconds(59), "● 0:59"},
      {seconds(60), "● 1:00"},
      {seconds(247), "● 4:07"},
      {seconds(3599), "● 59:59"},
      {seconds(3600), "● 1:00:00"},
      {seconds(3729), "● 1:02:09"},
      {seconds(100 * 3600 + 1), "● 100:00:01"},
      {-seconds(5), "● 0:00"},  // started "later" than now: a clock change
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(RecordingLabel(runningFor(c.Elapsed), kNow), c.Label);
  }
  // Off, whatever the rest says.
  viewer::RecordingState off = runningFor(seconds(12));
  off.On = false;
  EXPECT_EQ(RecordingLabel(off, kNow), "Record");
}

// At 2.3 s the label shows 0:02 and turns at 3 s, hence a tick of 0.7 s. On an exact second the
// tick is a whole second and not 0.
TEST(RecordingTickTest, WakesWhenTheSecondsShownChange) {
  struct Case {
    std::chrono::nanoseconds Elapsed;
    std::chrono::nanoseconds Tick;
  };
  const Case cases[] = {
      {milliseconds(2300), milliseconds(700)},
      {seconds(2), seconds(1)},
      {milliseconds(1), milliseconds(999)},
      // Before the start the label stays 0:00 until one second after it.
      {-milliseconds(2300), milliseconds(3300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Elapsed.count());
    // The result is an optional compared with a plain duration, so an empty one fails here as
    // well.
    EXPECT_EQ(RecordingTick(runningFor(c.Elapsed), kNow), c.Tick);
  }
  viewer::RecordingState off = runningFor(milliseconds(2300));
  off.On = false;
  EXPECT_EQ(RecordingTick(off, kNow), std::nullopt);
}

TEST(RecordingSavedTest, TellsWhatTheStoppedRecordingLeft) {
  struct Case {
    std::string Err;
    int Files;
    std::string Text;
  };
  // One path serves all the cases: a single file must show it whole, several files just its last
  // part.
  const std::string last = "/home/ann/Videos/Quarn Zirare/office pc 2026-12-15 14.30.05.mp4";
  const Case cases[] = {
      {"Recording stopped: disk full", 3, "Recording stopped: disk full"},
      {"Recording stopped: disk full", 0, "Recording stopped: disk full"},
      {"", 1, "Recording saved: " + last},
      {"", 2, "Recording saved in 2 files, the last: office pc 2026-12-15 14.30.05.mp4"},
      {"", 3, "Recording saved in 3 files, the last: office pc 2026-12-15 14.30.05.mp4"},
      {"", 0, "Nothing was recorded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    viewer::RecordingState st;
    // Last is set even in the cases without files, so the text has to follow from the error and
    // the count.
    st.Last = last;
    st.Files = c.Files;
    st.Err = c.Err;
    EXPECT_EQ(RecordingSaved(st), c.Text);
  }
}

// Drawn in a bare ImGui context: the button's place and size, by its fill.
class RecordButtonTest : public ::testing::TestWithParam<float> {
 protected:
  // A constructor cannot use ASSERT, so a context that is not ready just skips the first frame
  // here, and the tests that draw assert Ready() themselves.
  RecordButtonTest() : ui_(ImVec2(800, 200), GetParam()) {
    if (ui_.Ready()) ui_.Frame([] {});
  }
  // Turns dp into pixels at the scale under test, so the same expected figures serve both scales.
  float dp(float n) const { return static_cast<float>(ui_.Scale().Dp(n)); }
  // Makes the button in a frame (its text is measured with the frame's
  // fonts), draws it at the origin and returns it with the box of `fill`.
  ToolbarItem draw(bool compact, const viewer::RecordingState& state, toolkit::Color fill,
                   std::optional<toolkit::testing::Box>& box, Clickable* clickable = nullptr) {
    // Stands in when the caller passes no clickable, since a null one would give an item without a
    // Draw to call. The returned item's Draw still points at this local, so after draw returns
    // such an item is good for its size and label alone.
    Clickable unused;
    ToolbarItem item;
    ui_.Frame([&] {
      item = RecordToolbarButton(ui_.Scale(), clickable != nullptr ? clickable : &unused, compact,
                                 state, kNow);
      ImGui::SetCursorScreenPos(ImVec2(0, 0));
      item.Draw(item.Size.x);
    });
    // Looked up once the frame is over, when everything has been drawn.
    box = ui_.Find(fill);
    return item;
  }
  toolkit::testing::HeadlessImGui ui_;
};

TEST_P(RecordButtonTest, KeepsItsMinimumWidthAndItsSpace) {
  ASSERT_TRUE(ui_.Ready());
  const viewer::RecordingState off;
  const viewer::RecordingState on = runningFor(seconds(7));
  struct Case {
    bool Compact;
    const viewer::RecordingState* State;
    toolkit::Color Fill;
    float Width, Before, After;
  };
  const toolkit::Color surface = toolkit::CurrentPalette().Surface;
  // At scale 1 a normal item is 0 + 84 + 6 = 90 wide and a compact one 10 + 64 + 0 = 74. The
  // labels used here must fit into the minimum width, or the sums would no longer hold.
  const Case cases[] = {
      {false, &off, surface, 84, 0, 6},
      {false, &on, kRecordingRed, 84, 0, 6},
      {true, &off, surface, 64, 10, 0},
      {true, &on, kRecordingRed, 64, 10, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.Compact ? "compact " : "normal ") + (k.State->On ? "on" : "off"));
    std::optional<toolkit::testing::Box> box;
    const ToolbarItem item = draw(k.Compact, *k.State, k.Fill, box);
    EXPECT_EQ(item.Label, RecordingLabel(*k.State, kNow));
    EXPECT_EQ(item.Size.x, dp(k.Before) + dp(k.Width) + dp(k.After));
    ASSERT_TRUE(box.has_value());
    // The fill stops half a pixel inside its edges, where the smoothed
    // border begins.
    EXPECT_NEAR(box->X0, dp(k.Before), 0.51);
    EXPECT_NEAR(box->X1 - box->X0, dp(k.Width), 1.01);
    // The space is horizontal only, so the fill is as tall as the whole item.
    EXPECT_NEAR(box->Y1 - box->Y0, item.Size.y, 1.01);
    // White text on the red of a running recording.
    EXPECT_EQ(ui_.Find(toolkit::Color{255, 255, 255, 255}).has_value(), k.State->On);
  }
}

TEST_P(RecordButtonTest, ALongRunningTimeWidensTheButton) {
  ASSERT_TRUE(ui_.Ready());
  std::optional<toolkit::testing::Box> box;
  for (const bool compact : {false, true}) {
    // 123 hours read "● 123:00:00", which outgrows the minimum width, while "● 0:03" stays within
    // it. The minimum must therefore not act as a fixed width that cuts long times.
    const float long_width =
        draw(compact, runningFor(seconds(123 * 3600)), kRecordingRed, box).Size.x;
    const float short_width = draw(compact, runningFor(seconds(3)), kRecordingRed, box).Size.x;
    EXPECT_GT(long_width, short_width) << compact;
  }
}

TEST_P(RecordButtonTest, IsEmptyWithoutAnAttachedSession) {
  for (const bool compact : {false, true}) {
    const ToolbarItem item =
        RecordToolbarButton(ui_.Scale(), nullptr, compact, runningFor(seconds(3)), kNow);
    EXPECT_EQ(item.Size.x, 0);
    EXPECT_FALSE(item.Draw);
  }
}

// A press while one second shows and the release after the next one came
// is still a click: the button keeps its identity while its label runs.
TEST_P(RecordButtonTest, AClickCountsAcrossATickOfTheLabel) {
  ASSERT_TRUE(ui_.Ready());
  for (const bool compact : {false, true}) {
    Clickable c;
    // The compact button starts 10 dp from the left, the normal one at 0, so both points fall
    // inside their button.
    const float x = dp(compact ? 30 : 20);
    const float y = dp(10);
    std::optional<toolkit::testing::Box> box;
    ui_.Pointer(x, y, true);
    // The label reads 0:00 at the press (999 ms) and 0:01 at the release (1001 ms). If the label
    // were part of the ImGui id, the release would meet a different button and no click would
    // count.
    draw(compact, runningFor(milliseconds(999)), kRecordingRed, box, &c);
    ui_.Pointer(x, y, false);
    draw(compact, runningFor(milliseconds(1001)), kRecordingRed, box, &c);
    // Exactly one: the press by itself must not add a click of its own.
    EXPECT_EQ(c.Pending, 1) << compact;
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, RecordButtonTest, ::testing::Values(1.0f, 2.0f));

}  // namespace
}  // namespace quarn::remote_client
