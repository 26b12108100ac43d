// The remote screen buttons of the session toolbar and the centred notice
// card drawn over the picture (screen notices and the full-screen hint).
//
// Both draw with ImGui in the current window, in device pixels with the
// frame's metric and the current palette. Main thread, inside a frame.
#pragma once

#include <span>
#include <string_view>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/toolbar.h"
#include "client/internal/toolkit/geometry.h"

namespace quarn::remote_client {

// The label "Screen" (13 sp, muted) and 6 dp, then one button per clickable
// (button i stands for screen i + 1: 14 sp, radius 9 dp, inset 11 dp on all
// sides, accent for screen `shown`, else surface) each followed by 4 dp; all
// centred vertically. One toolbar entry: its natural size is known before it
// is drawn at the cursor; a click calls Click() on the button's clickable.
// No buttons: an empty entry (no Draw). The caller cuts `buttons` to the
// list's number of screens.
ToolbarItem ScreenButtonsLayout(const toolkit::Metric& m, std::span<Clickable> buttons, int shown);

// Where the notice card goes: x and y of its top-left corner (px), its fixed
// width and the most height it may take.
struct ScreenNoticePlace {
  int X = 0;
  int Y = 0;
  int Width = 1;
  int MaxHeight = 1;
  friend bool operator==(const ScreenNoticePlace&, const ScreenNoticePlace&) = default;
};
// The card's place in a window `width` px wide whose overlays may use the
// band from `top` (below the toolbar) to `bottom` (px): at most 360 dp wide
// and 16 px clear of each side, about the window's vertical middle and never
// closer than 16 px below `top`. Pure.
ScreenNoticePlace ScreenNoticePlacement(const toolkit::Metric& m, int width, int bottom, int top);

// Draws the notice card with `text` (already translated: the caller passes
// Known of its key) at ScreenNoticePlacement in the current ImGui window: an
// overlay-filled card with a line border and radius 12 dp, the text in the
// 16 sp body font, centred, wrapped, 14 dp inside. Returns the rectangle the
// card covers (window pixels). The cursor is left where it was.
toolkit::Rect ScreenNoticeLayout(const toolkit::Metric& m, int width, int bottom, int top,
                                 std::string_view text);

}  // namespace quarn::remote_client
