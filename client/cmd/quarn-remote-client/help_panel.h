// The help panel of every viewer window: a card titled "Keys and Point" over
// the window that lists the keyboard shortcuts and the pointer, player and
// assist gestures, one row per key or control with what it does. The Help
// button of both toolbars, the card's own Close button and F1 (while input
// is not captured) open and close it.
//
// Threads: one panel per window, used only by the window's own loop on the
// main thread; no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/toolbar.h"
#include "client/internal/toolkit/geometry.h"

namespace quarn::remote_client {

// One help row: the key or control, and what it does.
struct HelpRow {
  std::string Keys;
  std::string Does;
  friend bool operator==(const HelpRow&, const HelpRow&) = default;
};

// The text with every "Win+" replaced by "Super+", the name of that key
// here. The settings page and the assist bar use it too.
std::string LocalKeys(std::string_view text);

// The keyboard rows of the session's key help, in English: the three rows
// of the key table (Win+Shift+A, M, D) and the five window keys.
std::vector<HelpRow> KeyHelp();

// Every row to show, in order: the key help, the player rows and the
// assist rows, each text translated and with local key names.
std::vector<HelpRow> HelpRows();

// Where the card goes in window pixels: min(1120 dp, width - 16 px) wide,
// centred (integer division), its top 8 px below `top`, at most
// bottom - top - 16 px high. None when narrower than 200 dp or lower than
// 120 dp: the card is then not drawn.
struct HelpCardPlace {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int MaxHeight = 0;
  friend bool operator==(const HelpCardPlace&, const HelpCardPlace&) = default;
};
std::optional<HelpCardPlace> PlaceHelpCard(const toolkit::Metric& m, int width, int bottom,
                                           int top);

class HelpPanel {
 public:
  bool Open() const { return open_; }

  // Once a frame before anything is drawn: each click of the toolbar's Help
  // button inverts the panel, a click of Close shuts it, then `toggle` (F1)
  // inverts it.
  void Update(bool toggle);

  // The Help button as a toolbar item: primary while the panel is open,
  // followed by 8 dp of space.
  ToolbarItem ToolbarButton(const toolkit::Metric& m);

  // Draws the card while open (main thread, inside a frame, in the window's
  // ImGui window): `width` is the window's width, `top` and `bottom` the
  // edges of the space below the toolbar (px). Returns the rectangle the
  // card covers; empty when nothing was drawn.
  toolkit::Rect Layout(const toolkit::Metric& m, int width, int bottom, int top);

  // The clicks of the toolbar's Help button and of the card's Close button.
  Clickable& Button() { return button_; }
  Clickable& Close() { return close_; }

  // The list's scroll position (px), kept while the window lives.
  float ListScroll() const { return list_scroll_; }

 private:
  bool open_ = false;
  Clickable button_;
  Clickable close_;
  float list_scroll_ = 0;
  // The list was drawn in the previous frame (its scroll is ImGui's).
  bool list_shown_ = false;
};

}  // namespace quarn::remote_client
