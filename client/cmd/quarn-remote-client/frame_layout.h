// The frame of a window: the fixed order of its steps, the window
// conditions every step is built on, and the window-level keys.
//
// Each frame rebuilds the whole window from its state; later steps see what
// earlier ones did in the same frame. Steps of parts not built yet are
// FrameSteps methods that do nothing.
#pragma once

#include "client/internal/toolkit/geometry.h"
#include "client/internal/viewer/connection.h"

namespace quarn::remote_client {

// What the derived conditions read of a window.
struct FrameFacts {
  bool Connection = false;   // a session is attached
  bool Dialing = false;      // a dial runs
  bool PlanWaiting = false;  // the reconnect plan waits for its next attempt
  bool FrameHeld = false;    // a decoded frame is kept for drawing
  bool AgentsVisible = false;
  // The window holds the identity change of its last failed dial.
  bool IdentityChange = false;
  bool ComputersWindow = false;
  bool ViewOnly = false;
  bool AssistOn = false;
  bool Undecorated = false;
  bool Fullscreen = false;
  const viewer::Stats* Stats = nullptr;  // the window's copy; null: none yet
};

bool Connected(const FrameFacts& f);
// Dialling, or the reconnect plan is waiting.
bool Busy(const FrameFacts& f);
// The last picture stays, frozen, while the window reconnects.
bool Reconnecting(const FrameFacts& f);
// The Computers page is shown: only in the Computers window.
bool ComputersPageShown(const FrameFacts& f);
// The page is laid out: where it is shown, and in a session window (the
// identity warning alone) while the window holds an identity change.
bool ComputersPageDrawn(const FrameFacts& f);
bool MobileControlActive(const FrameFacts& f);
bool AssistActive(const FrameFacts& f);
bool AssistPresentation(const FrameFacts& f);
bool PostitAvailable(const FrameFacts& f);
// 36 dp for an undecorated window out of full screen, else 0.
int TitleBarHeight(const FrameFacts& f, const toolkit::Metric& m);
// 0 in full screen, else the title bar and the 72 dp toolbar band.
int PictureTop(const FrameFacts& f, const toolkit::Metric& m);

inline constexpr float kTitleBarDp = 36;
inline constexpr float kToolbarBandDp = 72;
inline constexpr int kControlModeMobile = 3;

// A window-level key press (F11 or Escape without modifiers).
enum class WindowKey { kF11, kEscape };
enum class KeyAction { kNone, kToggleFullscreen, kCloseDetails };
// Only while input is not captured: F11 toggles full screen; Escape closes
// an open details view of the Computers page, else leaves full screen.
KeyAction WindowKeyAction(WindowKey key, bool captured, bool details_open, bool fullscreen);

// The steps of a frame, called in this order by RunFrame.
class FrameSteps {
 public:
  virtual ~FrameSteps() = default;
  // 1. Settings taken from the store.
  virtual void SyncSettings() {}
  // 2. The paste results channel, made on the first frame.
  virtual void MakePasteResults() {}
  // 3. The Computers window's title follows the language.
  virtual void ComputersTitle() {}
  // 4. Clipboard exchange and paste.
  virtual void Clipboard() {}
  // 5. Address field events.
  virtual void AddressField() {}
  // 6. Window pointer and key events.
  virtual void WindowInput() {}
  // 7. Button actions, the settings exchange, saving the choices.
  virtual void Buttons() {}
  // 8. Pointer input on the picture.
  virtual void PicturePointer() {}
  // 9. The picture and its overlays.
  virtual void Picture() {}
  // 10. The top band: title bar, toolbar, full-screen bar.
  virtual void TopBand() {}
  // 11. Panels and texts over the picture, later ones over earlier ones.
  virtual void ReconnectCard() {}
  virtual void PictureStatus() {}
  virtual void StatusOrStatistics() {}
  virtual void ComputersPage() {}
  virtual void InputStatus() {}
  virtual void FullscreenHint() {}
  virtual void ScreenNotice() {}
  virtual void SettingsPanel() {}
  virtual void AIPanel() {}
  virtual void PlaylistOrSync() {}
  virtual void AssistBar() {}
  virtual void PlayerBar() {}
  virtual void HelpPanel() {}
};

void RunFrame(FrameSteps& steps);

}  // namespace quarn::remote_client
