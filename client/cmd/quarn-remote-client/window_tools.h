// The seams of the window's tools that are built later: the player panel
// with its playlist, the AI panel and its button, and the folder-sync button
// and panel. Each is a class whose default does nothing, owned by the window
// and reached through these methods only: the part that builds a tool
// derives from its class (or fills it in) and the window's frame order stays
// as it is. The assist tool is assist_tool.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/assist_tool.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/point_mode.h"
#include "client/cmd/quarn-remote-client/toolbar.h"
#include "client/internal/picture/rect.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/viewer/connection.h"
#include "internal/base/clock.h"
#include "internal/preferences/window_store.h"
#include "internal/presentation/sender.h"

namespace quarn::remote_client {

// One key the player may take.
enum class PlayerKeyName { kSpace, kLeft, kRight };
struct PlayerKey {
  PlayerKeyName Name = PlayerKeyName::kSpace;
  bool Down = true;
  bool Modifiers = false;  // Ctrl, Shift, Alt or Super held
};

// What a frame gives the player.
struct PlayerFrame {
  std::shared_ptr<presentation::Sender> Sender;  // none without a connection
  // A connection, the agent allows presentations, not view-only.
  bool Allowed = false;
  // The window's thread-safe redraw.
  std::function<void()> Redraw;
  base::SteadyTime Now{};
  // A redraw at a time; none while the window takes no input.
  std::function<void(base::SteadyTime)> RedrawAt;
  // The frame's player keys while the window keeps the keyboard.
  std::vector<PlayerKey> Keys;
  // The window-state store, or none.
  std::shared_ptr<preferences::WindowStore> Store;
};

// The media player panel and its playlist (player.h).
class PlayerPanel {
 public:
  virtual ~PlayerPanel() = default;
  // The panel is open.
  virtual bool Open() const { return false; }
  // Its button, as if clicked (Super+Shift+M).
  virtual void Press() {}
  // Start of frame step 10: true only in the frame in which the button or
  // the shortcut opened the player.
  virtual bool Update(const PlayerFrame& /*frame*/) { return false; }
  // Closes it (the assist tool came on): what it shows stops.
  virtual void Close() {}
  // The session toolbar's entry; empty for none.
  virtual ToolbarItem ToolbarButton(const toolkit::Metric& /*m*/, bool /*allowed*/) { return {}; }
  // The playlist panel is shown beside the bar.
  virtual bool PlaylistVisible() const { return false; }
  // Frame steps: the playlist where the sync panel would stand, and the
  // bar. Each returns what it covers (window pixels), empty for nothing.
  virtual toolkit::Rect PlaylistLayout(const toolkit::Metric& /*m*/, int /*width*/, int /*bottom*/,
                                       int /*top*/) {
    return {};
  }
  virtual toolkit::Rect Layout(const toolkit::Metric& /*m*/, int /*width*/, int /*height*/,
                               bool /*allowed*/, std::string_view /*helper*/,
                               toolkit::Color /*colour*/) {
    return {};
  }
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
