// The wake-up schedule of a window: an idle window sleeps in the toolkit's
// wait and asks for one redraw at the earliest pending deadline.
#pragma once

#include <chrono>
#include <optional>

#include "internal/base/context.h"

namespace quarn::remote_client {

// What the deadlines depend on. A zero time never counts as a deadline;
// fields of parts a window does not have stay at their defaults.
struct WakeInputs {
  base::SteadyTime Now{};
  // The native input's pending key repeat; zero when none.
  std::chrono::nanoseconds KeyRepeatDelay{0};
  // Local pointer following: input captured, pointer mode "local", the
  // remote cursor report differs from the one last followed.
  bool Captured = false;
  bool LocalPointerMode = false;
  bool CursorChanged = false;
  base::SteadyTime LastLocalMove{};
  // The reconnect plan.
  bool PlanActive = false;
  base::SteadyTime PlanNext{};
  // The GPU renderer (none on the software picture path) and when to make
  // it again; a retry that has passed counts no more.
  bool HasRenderer = false;
  base::SteadyTime GraphicsRetry{};
  // The placement's pending write.
  bool PlacementChanged = false;
  base::SteadyTime PlacementChangedAt{};
  // The full-screen bar.
  bool Fullscreen = false;
  bool BarPinned = false;
  base::SteadyTime LastReveal{};
  // A screen notice.
  bool ScreenNoticeShown = false;
  base::SteadyTime ScreenNoticeAt{};
  // Statistics of an attached session.
  bool Attached = false;
  bool StatisticsOn = false;
  // Clipboard polling.
  bool Focused = false;
  bool ClipboardAllowed = false;
  bool ClipboardReading = false;
  bool ClipboardReadable = false;
  base::SteadyTime NextClipboard{};
  // The diagnostic run.
  base::SteadyTime Started{};
  bool Diagnostic = false;
  int Seconds = 0;
  bool FullscreenCycle = false;
  int CycleStage = 0;
  int DeviceLossAfter = 0;
  bool LossSimulated = false;
  bool FrameDecoded = false;
};

inline constexpr std::chrono::milliseconds kPointerFollowDelay{50};
inline constexpr std::chrono::milliseconds kPlacementWakeDelay{300};
inline constexpr std::chrono::seconds kBarHideDelay{3};
inline constexpr std::chrono::milliseconds kScreenNoticeTime{1500};
inline constexpr std::chrono::seconds kStatisticsInterval{1};
inline constexpr std::chrono::seconds kCycleEnter{3};
inline constexpr std::chrono::seconds kCycleStep{4};

// The earliest pending deadline; none when nothing is pending.
std::optional<base::SteadyTime> NextWake(const WakeInputs& in);

// When the full-screen cycle takes its next step: 3 s + 4 s per stage after
// the start.
base::SteadyTime CycleDue(base::SteadyTime started, int stage);

}  // namespace quarn::remote_client
