// The seams of the window's tools that are built later: the assist tool
// (pointer, marker ink and text bubbles over the remote screen), the player
// panel with its playlist, the AI panel and its button, the folder-sync
// button and panel, and the post-it note. Each is a class whose default
// does nothing, owned by the window and reached through these methods only:
// the part that builds a tool derives from its class (or fills it in) and
// the window's frame order stays as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/point_mode.h"
#include "client/internal/picture/rect.h"
#include "client/internal/viewer/connection.h"

namespace quarn::remote_client {

// The assist tool. It takes the pointer's marker ink (AssistInput), the
// window's shortcuts and the held click; the assist bar is its frame step.
class AssistTool : public AssistInput {
 public:
  // A new session: the tool starts off, labelled with the agent's host
  // name.
  virtual void SessionAttached(std::string_view label) {
    on_ = false;
    label_ = std::string(label);
    held_at_.reset();
  }
  // The user turned the tool on.
  virtual bool On() const { return on_; }
  const std::string& Label() const { return label_; }
  // The tool draws with its marker (Shift+Up and Shift+Down step its
  // colour).
  virtual bool MarkerMode() const { return false; }
  virtual void StepMarkerColour(int /*step*/) {}
  // Its button, as if clicked (Super+Shift+A).
  virtual void Press() {}
  // A held click asked the person at the remote computer to click here
  // (remote pixels).
  virtual void HeldClick(picture::Point remote) { held_at_ = remote; }
  const std::optional<picture::Point>& HeldAt() const { return held_at_; }
  // Frame step: the assist bar.
  virtual void Bar() {}

 protected:
  bool on_ = false;
  std::string label_;
  std::optional<picture::Point> held_at_;
};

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

// Folder sync's button and panel.
class SyncPanel {
 public:
  virtual ~SyncPanel() = default;
  // The button's text; empty: no button and no panel.
  virtual std::string Label() const { return {}; }
  // Frame step: the panel while it is shown.
  virtual void Panel(bool /*shown*/) {}
};

// The post-it note of the remote computer and its entries.
class PostitNote {
 public:
  virtual ~PostitNote() = default;
  // Its button: shows the note or hides it (`shown`: it is shown now).
  virtual void Press(viewer::Connection& connection, bool shown) {
    (void)connection.ShowPostit(!shown);
  }
};

}  // namespace quarn::remote_client
