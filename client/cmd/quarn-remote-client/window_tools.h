// The seams of the window's tools that are built later: the player panel
// with its playlist, the AI panel and its button, and the folder-sync button
// and panel. Each is a class whose default does nothing, owned by the window
// and reached through these methods only: the part that builds a tool
// derives from its class (or fills it in) and the window's frame order stays
// as it is. The assist tool is assist_tool.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/assist_tool.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/point_mode.h"
#include "client/internal/picture/rect.h"
#include "client/internal/viewer/connection.h"

namespace quarn::remote_client {

// The media player panel and its playlist.
class PlayerPanel {
 public:
  virtual ~PlayerPanel() = default;
  // The panel is open.
  virtual bool Open() const { return false; }
  // Its button, as if clicked (Super+Shift+M).
  virtual void Press() {}
  // Frame steps: the player bar, and the playlist where the sync panel
  // would stand.
  virtual void Bar() {}
  virtual bool Playlist() { return false; }
};

// The AI panel, its button and what a relay offers of AI accounts
// (ai_panel.h fills it in).
class AIPanel {
 public:
  virtual ~AIPanel() = default;
  // `button` while a relay lists AI accounts to this viewer, else null: no
  // AI button.
  virtual Clickable* Toolbar(Clickable& /*button*/) { return nullptr; }
  // An AI account is logged in.
  virtual bool LoggedIn() const { return false; }
  // Frame step, while the panel is shown: draws it at its place and
  // returns the rectangle it covers.
  virtual toolkit::Rect Panel(const PanelFrame& /*frame*/, bool /*computers_page*/) { return {}; }
};

// Folder sync's button and panel (sync_panel.h fills it in).
class SyncPanel {
 public:
  virtual ~SyncPanel() = default;
  // The button's text; empty: no button and no panel.
  virtual std::string Label() const { return {}; }
  // Frame step, while the panel is shown: draws it at its place and returns
  // the rectangle it covers.
  virtual toolkit::Rect Panel(const PanelFrame& /*frame*/) { return {}; }
};

}  // namespace quarn::remote_client
