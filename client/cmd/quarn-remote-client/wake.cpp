/*
 * Turns a snapshot of a window's pending work into one moment to wake at, so an idle window needs
 * a single timer however many things wait. Each kind of work offers a condition and a time, and
 * the smallest accepted time is returned. No clock is read and nothing is remembered between
 * calls: the current time comes in with the other inputs.
 */
#include "client/cmd/quarn-remote-client/wake.h"

namespace quarn::remote_client {

// With a start at 10 s, stage 0 is due at 10 + 3 + 4 * 0 = 13 s and stage 1 at 17 s.
base::SteadyTime CycleDue(base::SteadyTime started, int stage) {
  return started + kCycleEnter + kCycleStep * stage;
}

std::optional<base::SteadyTime> NextWake(const WakeInputs& in) {
  std::optional<base::SteadyTime> earliest;
  const auto add = [&](bool counts, base::SteadyTime at) {
    // A time already past is accepted here; a deadline that must lapse carries its own comparison
    // with Now in its condition.
    if (!counts || at == base::SteadyTime{}) return;
    if (!earliest || at < *earliest) earliest = at;
  };
  add(in.KeyRepeatDelay > std::chrono::nanoseconds::zero(), in.Now + in.KeyRepeatDelay);
  // A move 20 ms ago is followed 30 ms from now; a move 51 ms ago has lapsed.
  const base::SteadyTime follow = in.LastLocalMove + kPointerFollowDelay;
  add(in.Captured && in.LocalPointerMode && in.CursorChanged &&
          in.LastLocalMove != base::SteadyTime{} && follow >= in.Now,
      follow);
  add(in.PlanActive, in.PlanNext);
  // A retry already due wakes nothing more: when no renderer can be made
  // then (no view, closing) the window would redraw forever; the render
  // that sets a new retry plans it.
  add(!in.HasRenderer && in.GraphicsRetry >= in.Now, in.GraphicsRetry);
  add(in.PlacementChanged && in.PlacementChangedAt != base::SteadyTime{},
      in.PlacementChangedAt + kPlacementWakeDelay);
  const base::SteadyTime hide = in.LastReveal + kBarHideDelay;
  add(in.Fullscreen && !in.BarPinned && in.LastReveal != base::SteadyTime{} && hide >= in.Now,
      hide);
  const base::SteadyTime notice = in.ScreenNoticeAt + kScreenNoticeTime;
  add(in.ScreenNoticeShown && in.ScreenNoticeAt != base::SteadyTime{} && notice >= in.Now, notice);
  add(in.Attached && in.StatisticsOn, in.Now + kStatisticsInterval);
  add(in.Attached && in.Focused && in.ClipboardAllowed && !in.ClipboardReading &&
          in.ClipboardReadable,
      in.NextClipboard);
  const bool started = in.Started != base::SteadyTime{};
  add(started && in.Diagnostic && in.Seconds > 0, in.Started + std::chrono::seconds(in.Seconds));
  add(started && in.FullscreenCycle && in.CycleStage < 2, CycleDue(in.Started, in.CycleStage));
  add(started && in.DeviceLossAfter > 0 && !in.LossSimulated && in.HasRenderer && in.FrameDecoded,
      in.Started + std::chrono::seconds(in.DeviceLossAfter));
  return earliest;
}

}  // namespace quarn::remote_client
