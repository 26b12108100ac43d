/*
 * Derives a window's conditions, top offsets and key actions from plain facts, and runs the steps
 * of a frame. The conditions are pure functions, some built on others, so a change to Connected or
 * Busy carries through to those that call them.
 */
#include "client/cmd/quarn-remote-client/frame_layout.h"

namespace quarn::remote_client {

bool Connected(const FrameFacts& f) { return f.Connection; }

bool Busy(const FrameFacts& f) { return f.Dialing || f.PlanWaiting; }

// Without a held frame a redial is just Busy, as there is no picture to freeze.
bool Reconnecting(const FrameFacts& f) { return !Connected(f) && f.FrameHeld && Busy(f); }

bool ComputersPageShown(const FrameFacts& f) { return f.AgentsVisible; }

bool ComputersPageDrawn(const FrameFacts& f) { return ComputersPageShown(f) || f.IdentityChange; }

bool MobileControlActive(const FrameFacts& f) {
  return Connected(f) && f.Stats != nullptr && f.Stats->ControlStateReceived &&
         static_cast<int>(f.Stats->ControlMode) == kControlModeMobile && !f.ViewOnly;
}

bool AssistActive(const FrameFacts& f) {
  // Mobile control takes precedence: while it is active, assist is off whatever its own state
  // says.
  return Connected(f) && !MobileControlActive(f) && f.AssistOn && f.Stats != nullptr &&
         f.Stats->Assist.States > 0 && f.Stats->Assist.Available && !f.ViewOnly;
}

bool AssistPresentation(const FrameFacts& f) {
  return Connected(f) && f.Stats != nullptr && f.Stats->Assist.Presentation && !f.ViewOnly;
}

bool PostitAvailable(const FrameFacts& f) {
  return Connected(f) && f.Stats != nullptr && f.Stats->Postit.States != 0;
}

int TitleBarHeight(const FrameFacts& f, const toolkit::Metric& m) {
  return f.Undecorated && !f.Fullscreen ? m.Dp(kTitleBarDp) : 0;
}

// Full screen drops the toolbar band too. Otherwise an undecorated window gives 36 + 72 = 108 dp,
// a decorated one 72.
int PictureTop(const FrameFacts& f, const toolkit::Metric& m) {
  return f.Fullscreen ? 0 : TitleBarHeight(f, m) + m.Dp(kToolbarBandDp);
}

KeyAction WindowKeyAction(WindowKey key, bool captured, bool details_open, bool fullscreen) {
  if (captured) return KeyAction::kNone;
  if (key == WindowKey::kF11) return KeyAction::kToggleFullscreen;
  // Only Escape gets this far. With details open in full screen, the first press closes them and
  // the next one leaves full screen.
  if (details_open) return KeyAction::kCloseDetails;
  return fullscreen ? KeyAction::kToggleFullscreen : KeyAction::kNone;
}

void RunFrame(FrameSteps& s) {
  s.SyncSettings();
  s.MakePasteResults();
  s.ComputersTitle();
  s.Clipboard();
  s.AddressField();
  s.WindowInput();
  s.Buttons();
  s.PicturePointer();
  s.Picture();
  s.TopBand();
  s.ReconnectCard();
  s.PictureStatus();
  s.StatusOrStatistics();
  s.ComputersPage();
  s.InputStatus();
  s.FullscreenHint();
  s.ScreenNotice();
  s.SettingsPanel();
  s.AIPanel();
  s.PlaylistOrSync();
  s.AssistBar();
  s.PlayerBar();
  s.HelpPanel();
}

}  // namespace quarn::remote_client
