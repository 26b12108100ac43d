/*
 * Checks the wake-up schedule without a window or a real clock, by filling the inputs by hand
 * around two fixed times. A table takes each deadline alone: its inputs are armed, the exact time
 * is compared, then one change must leave nothing pending. Two further tests cover what a single
 * row cannot: competition between several deadlines, and the bare arithmetic of the full-screen
 * cycle.
 */
#include "client/cmd/quarn-remote-client/wake.h"

#include <gtest/gtest.h>

#include <functional>

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The start lies well away from the zero time, because zero means "not set" to the schedule; a
// start of zero would switch off the diagnostic, cycle and device-loss rows.
const base::SteadyTime kStart = base::SteadyTime{} + seconds(1000);
const base::SteadyTime kNow = kStart + seconds(2);

// One row per deadline: the inputs that make it count, the time expected,
// and one input change that must keep it from counting.
struct Row {
  const char* Name;
  std::function<void(WakeInputs&)> Arm;
  base::SteadyTime Want;
  std::function<void(WakeInputs&)> Disarm;
};

TEST(WakeTest, EachDeadlineCountsOnlyUnderItsConditions) {
  const Row rows[] = {
      {"key repeat", [](WakeInputs& in) { in.KeyRepeatDelay = milliseconds(400); },
       kNow + milliseconds(400), [](WakeInputs& in) { in.KeyRepeatDelay = {}; }},
      {"pointer following",
       [](WakeInputs& in) {
         in.Captured = in.LocalPointerMode = in.CursorChanged = true;
         // The 50 ms delay less the 20 ms already gone leaves 30 ms. The disarming change moves it
         // to 51 ms ago, so the deadline is 1 ms past and drops out.
         in.LastLocalMove = kNow - milliseconds(20);
       },
       kNow + milliseconds(30), [](WakeInputs& in) { in.LastLocalMove = kNow - milliseconds(51); }},
      {"pointer following needs capture",
       [](WakeInputs& in) {
         in.Captured = in.LocalPointerMode = in.CursorChanged = true;
         in.LastLocalMove = kNow;
       },
       kNow + milliseconds(50), [](WakeInputs& in) { in.Captured = false; }},
      {"reconnect plan",
       [](WakeInputs& in) {
         in.PlanActive = true;
         in.PlanNext = kNow + seconds(4);
       },
       kNow + seconds(4), [](WakeInputs& in) { in.PlanActive = false; }},
      {"renderer retry",
       [](WakeInputs& in) {
         in.HasRenderer = false;
         in.GraphicsRetry = kNow + milliseconds(700);
       },
       kNow + milliseconds(700), [](WakeInputs& in) { in.HasRenderer = true; }},
      // Once passed it wakes no more: a window that cannot make its renderer
      // then (no view) would otherwise redraw every frame.
      {"renderer retry once passed",
       [](WakeInputs& in) {
         in.HasRenderer = false;
         // A retry due exactly now still counts, since the comparison is >=; 1 ms earlier it does
         // not.
         in.GraphicsRetry = kNow;
       },
       kNow, [](WakeInputs& in) { in.GraphicsRetry = kNow - milliseconds(1); }},
      {"placement",
       [](WakeInputs& in) {
         in.PlacementChanged = true;
         // Changed 100 ms ago plus the 300 ms delay gives 200 ms from now.
         in.PlacementChangedAt = kNow - milliseconds(100);
       },
       kNow + milliseconds(200), [](WakeInputs& in) { in.PlacementChanged = false; }},
      {"full-screen bar",
       [](WakeInputs& in) {
         in.Fullscreen = true;
         in.LastReveal = kNow - seconds(1);
       },
       kNow + seconds(2), [](WakeInputs& in) { in.BarPinned = true; }},
      {"full-screen bar already hidden",
       [](WakeInputs& in) {
         in.Fullscreen = true;
         // Revealed 1 s ago, the bar hides in 2 s; revealed 4 s ago, its 3 s ended 1 s before now
         // and nothing is left to wait for.
         in.LastReveal = kNow - seconds(1);
       },
       kNow + seconds(2), [](WakeInputs& in) { in.LastReveal = kNow - seconds(4); }},
      {"screen notice",
       [](WakeInputs& in) {
         in.ScreenNoticeShown = true;
         // 1500 ms less 500 ms leaves 1 s. Set 2 s ago, the notice ended half a second before now.
         in.ScreenNoticeAt = kNow - milliseconds(500);
       },
       kNow + seconds(1), [](WakeInputs& in) { in.ScreenNoticeAt = kNow - seconds(2); }},
      {"statistics", [](WakeInputs& in) { in.Attached = in.StatisticsOn = true; },
       kNow + seconds(1), [](WakeInputs& in) { in.Attached = false; }},
      {"clipboard",
       [](WakeInputs& in) {
         in.Attached = in.Focused = in.ClipboardAllowed = in.ClipboardReadable = true;
         in.NextClipboard = kNow + milliseconds(250);
       },
       kNow + milliseconds(250), [](WakeInputs& in) { in.ClipboardReading = true; }},
      {"diagnostic seconds",
       [](WakeInputs& in) {
         in.Diagnostic = true;
         in.Seconds = 3;
       },
       kStart + seconds(3), [](WakeInputs& in) { in.Diagnostic = false; }},
      {"full-screen cycle, second stage",
       [](WakeInputs& in) {
         in.FullscreenCycle = true;
         // Stage 1 is due at 3 + 4 * 1 = 7 s after the start; stage 2 means both steps are done,
         // so no deadline remains.
         in.CycleStage = 1;
       },
       kStart + seconds(7), [](WakeInputs& in) { in.CycleStage = 2; }},
      {"device loss",
       [](WakeInputs& in) {
         in.DeviceLossAfter = 5;
         in.HasRenderer = in.FrameDecoded = true;
       },
       kStart + seconds(5), [](WakeInputs& in) { in.LossSimulated = true; }},
      {"device loss waits for a frame",
       [](WakeInputs& in) {
         in.DeviceLossAfter = 5;
         in.HasRenderer = in.FrameDecoded = true;
       },
       kStart + seconds(5), [](WakeInputs& in) { in.FrameDecoded = false; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    WakeInputs in;
    in.Now = kNow;
    in.Started = kStart;
    // These base values arm nothing by themselves, which the second check of each row relies on.
    in.HasRenderer = true;
    row.Arm(in);
    EXPECT_EQ(NextWake(in), row.Want);
    // Undoes one condition on the same inputs, so the rest of the row stays armed and the changed
    // field alone must stop the deadline.
    row.Disarm(in);
    EXPECT_EQ(NextWake(in), std::nullopt);
  }
}

TEST(WakeTest, TheEarliestDeadlineWinsAndZeroTimesNeverCount) {
  WakeInputs in;
  in.Now = kNow;
  in.Started = kStart;
  in.HasRenderer = false;  // GraphicsRetry stays zero: no deadline
  in.PlanActive = true;    // PlanNext zero: no deadline
  in.Attached = in.Focused = in.ClipboardAllowed = in.ClipboardReadable = true;  // zero
  EXPECT_EQ(NextWake(in), std::nullopt);

  in.Diagnostic = true;
  in.Seconds = 3;
  // Both diagnostic deadlines fall at start + 3 s, which is now + 1 s, so the plan at now + 300 ms
  // comes first.
  in.FullscreenCycle = true;  // stage 0: start + 3 s as well
  in.PlanNext = kNow + milliseconds(300);
  EXPECT_EQ(NextWake(in), kNow + milliseconds(300));
  // An earlier deadline takes over although the others are still armed.
  in.GraphicsRetry = kNow + milliseconds(100);
  EXPECT_EQ(NextWake(in), kNow + milliseconds(100));
}

TEST(WakeTest, TheFullscreenCycleEntersAfterThreeSecondsAndLeavesAfterSeven) {
  EXPECT_EQ(CycleDue(kStart, 0), kStart + seconds(3));
  EXPECT_EQ(CycleDue(kStart, 1), kStart + seconds(7));
}

}  // namespace
}  // namespace quarn::remote_client
