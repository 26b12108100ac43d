// The window's top band: the title bar the window draws while the desktop
// draws none, then the toolbar (the session toolbar while a session is
// attached, else the connection toolbar), or in full screen the floating
// bar with its drag and pin, or the thin handle that stands in for the
// hidden bar. Each adds what it covers to the picture's excluded areas.
//
// Threading: main thread, frame step 10.
#pragma once

#include <vector>

#include "client/cmd/quarn-remote-client/address_bar.h"
#include "client/cmd/quarn-remote-client/fullscreen_bar.h"
#include "client/cmd/quarn-remote-client/help_panel.h"
#include "client/cmd/quarn-remote-client/picture_view.h"
#include "client/cmd/quarn-remote-client/pointer_routes.h"
#include "client/cmd/quarn-remote-client/screen_chooser.h"
#include "client/cmd/quarn-remote-client/session_slot.h"
#include "client/cmd/quarn-remote-client/toolbar.h"
#include "client/cmd/quarn-remote-client/window_actions.h"
#include "client/cmd/quarn-remote-client/window_glue.h"
#include "client/cmd/quarn-remote-client/window_settings.h"
#include "client/cmd/quarn-remote-client/window_tools.h"
#include "client/internal/toolkit/geometry.h"

namespace quarn::remote_client {

// The parts of its window the band draws from.
struct BandParts {
  WindowActions& Actions;
  WindowGlue& Glue;
  WindowSettings& Settings;
  SessionSlot& Session;
  AddressBar& Address;
  HelpPanel& Help;
  ScreenChooser& Screens;
  PointerRoutes& Pointer;
  PictureView& Picture;
  PlayerPanel& Player;
};

class TopBand {
 public:
  // `relays` name the relay of a relayed session in the connection's label.
  TopBand(WindowContext& window, BandParts parts, const relay::Links* relays, bool computers);

  // Frame step 10.
  void Step();
  // The toolbar (in full screen the bar) was shown in this frame.
  bool Shown() const { return shown_; }

  // The full-screen bar's place in the previous frame (its drag moves it
  // from there), its drag, and where its controls were drawn last.
  const toolkit::Rect& PreviousBar() const { return previous_bar_; }
  const FullscreenBarDrag& Drag() const { return drag_; }
  const std::vector<BarControl>& BarControls() const { return controls_; }

 private:
  void toolbar(ImVec2 size);
  void fullscreenBar(ImVec2 size);
  void revealHandle(const toolkit::Rect& handle);
  ToolbarItems sessionItems();

  WindowContext& window_;
  BandParts p_;
  const relay::Links* relays_;
  const bool computers_;
  toolkit::Rect previous_bar_;
  bool shown_ = false;
  FullscreenBarDrag drag_;
  std::vector<BarControl> controls_;
};

}  // namespace quarn::remote_client
