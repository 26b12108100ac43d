// The toolbars at the top of a window: the connection toolbar (no session
// attached: brand, address field, Recent, Connect, Computers, Shell, ...),
// the session toolbar (a session attached: the connection's label and the
// buttons that act on the session, scaled down as a whole when the window is
// too narrow), their items, and the address field's two helpers.
//
// Everything here draws with ImGui at the cursor of the current window, in
// device pixels with the frame's metric, and only records clicks on the
// window's Clickables; the window's actions act on them at the next frame.
// Main thread, inside a frame.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/text_field.h"
#include "internal/base/clock.h"

namespace quarn::remote_client {

inline constexpr std::string_view kBrandTitle = "Quarn Zirare";
// The connection toolbar shows the brand from this row width on (dp).
inline constexpr float kBrandFromDp = 1060;
// The address field's width inside the row that is measured for scaling.
inline constexpr float kCompactFieldDp = 160;
// The width a row is measured in: as good as unlimited.
inline constexpr float kUnlimitedWidth = 1048576;

// One entry of a toolbar row: its natural size in pixels, known before it is
// drawn, and how to draw it at the cursor. The flexible entry (the address
// field) is drawn at the width the row gives it; the others at their own.
struct ToolbarItem {
  ImVec2 Size;
  std::function<void(float width)> Draw;
  bool Flexible = false;
  // A button's text or the brand's name (empty for spaces and the field):
  // what the row shows, for logs and tests.
  std::string Label;
};
using ToolbarItems = std::vector<ToolbarItem>;

// Empty space of `width` px.
ToolbarItem ToolbarSpace(float width);
// `item` after `gap` px of space, as one entry; an empty item stays empty.
ToolbarItem PrecededBy(ToolbarItem item, float gap);
// The standard action button on `clickable` (none: the item is empty).
ToolbarItem ToolbarActionButton(const toolkit::Metric& m, std::string id, std::string text,
                                bool primary, Clickable* clickable);
// A 14 sp action button's size for `text` (the font of the current context).
ImVec2 ActionButtonSize(const toolkit::Metric& m, std::string_view text);

// The small button of the full-screen bar: a 12 sp label, radius 6 dp, inset
// 7 dp top and bottom and 9 dp left and right; surface and text, or accent
// and accent text. Empty without a clickable.
ToolbarItem CompactToolbarButton(const toolkit::Metric& m, std::string id, std::string text,
                                 bool accent, Clickable* clickable);

// Where each entry of a row goes: its left edge and top relative to the
// row's origin and its width; the row's size.
struct RowLayout {
  std::vector<ImVec2> Positions;
  std::vector<float> Widths;
  ImVec2 Size;
};
// Lays `items` out left to right, each centred vertically in the row's
// height (the tallest entry's). The flexible entry, if any, takes what
// `max_width` leaves (never less than 0); with none the row is as wide as its
// entries. Pure: nothing is drawn.
RowLayout LayOutRow(const ToolbarItems& items, float max_width);
// Draws `items` laid out by LayOutRow at the cursor; the cursor ends after
// the row. Returns the row's size.
ImVec2 DrawRow(const ToolbarItems& items, float max_width);

// How much a row of natural width `natural` is scaled to fit `available`:
// below 1 only when 0 < available < natural.
float ShrinkScale(float available, float natural);
// A scaled length rounded to whole pixels, halves up.
float ScaledLength(float length, float scale);

// How ShrinkToFit will lay a row out: the scale (1: not scaled) and the
// size it takes.
struct ShrinkPlan {
  float Scale = 1;
  ImVec2 Size;
};
ShrinkPlan PlanShrink(const ToolbarItems& items, const ToolbarItem& compact_field, float max_width);
// Lays out `items` (the first is the flexible field) in a row at the cursor
// within `max_width`. The row is measured with the first entry replaced by
// `compact_field`; when that does not fit it is drawn scaled down about its
// top-left corner, still taking clicks where it is drawn; otherwise the items
// are drawn as they are and the field takes the free width. Returns the size
// used.
ImVec2 ShrinkToFit(const ToolbarItems& items, const ToolbarItem& compact_field, float max_width);

// The AI button: 8 dp of space and T("AI"), primary while logged in; the
// compact form (the full-screen bar's) is smaller. Empty without a
// clickable.
ToolbarItem AIToolbarButton(const toolkit::Metric& m, Clickable* ai, bool compact, bool logged_in);

// The address field: a rounded surface card holding the editor with the
// hint "Search computers or enter an address". `submit` is clicked when the
// editor reports Enter; `input_enabled` false draws it without taking input.
struct AddressFieldInput {
  toolkit::TextField* Editor = nullptr;
  // The editor's ImGui id: each editor its own, so focus never passes from
  // one to the other.
  std::string ID = "address";
  bool InputEnabled = true;
  Clickable* Submit = nullptr;
};
// The field as the row's flexible entry, and at a fixed width (px).
ToolbarItem AddressFieldItem(const toolkit::Metric& m, const AddressFieldInput& field);
ToolbarItem AddressFieldItem(const toolkit::Metric& m, const AddressFieldInput& field, float width);

// The editor the toolbars show: `address` while `label` is empty; else
// `label_field`, read-only, holding the label (set only when it differs, so
// the user's selection survives).
toolkit::TextField& ConnectedAddressEditor(toolkit::TextField& address,
                                           toolkit::TextField& label_field, std::string_view label);

// Once per frame after the toolbar, with the editor it showed: when the
// editor has just gained the focus (and input is enabled) its whole text is
// selected and `redraw` asked for. `focused` keeps the answer for the next
// frame.
void SelectOnFocus(bool& focused, toolkit::TextField& editor, bool input_enabled,
                   const std::function<void()>& redraw);

// What both toolbars show alike: the field and the buttons on either, and
// where their clicks go.
struct ToolbarCommon {
  AddressFieldInput Field;
  Clickable* Computers = nullptr;
  Clickable* Shell = nullptr;
  Clickable* Full = nullptr;
  Clickable* Settings = nullptr;
  Clickable* Sync = nullptr;
  // None: the AI feature is unavailable (no AI button).
  Clickable* AI = nullptr;
  std::string SyncLabel;  // empty: no sync button
  bool SyncHighlighted = false;
  bool SettingsShown = false;
  bool AILoggedIn = false;
};

// What the connection toolbar shows and where its clicks go.
struct ConnectionToolbarInput : ToolbarCommon {
  Clickable* Connect = nullptr;
  Clickable* Recent = nullptr;
  bool Busy = false;
  bool ComputersWindow = false;
  // After Shell: the screen items and the Help button.
  ToolbarItems Extra;
};
// Fills `size` (px, at the cursor) with the background and lays the row out
// inside insets of 13 dp top and bottom and 20 dp left and right. Returns the
// row's size with the insets.
ImVec2 ConnectionToolbar(const toolkit::Metric& m, ImVec2 size, const ConnectionToolbarInput& in);
// The items of its row, in order (also for tests): the row's available
// width decides the brand.
ToolbarItems ConnectionToolbarItems(const toolkit::Metric& m, float row_width,
                                    const ConnectionToolbarInput& in);

// What the session toolbar shows and where its clicks go.
struct SessionToolbarInput : ToolbarCommon {
  bool Fullscreen = false;
  // The screen buttons and their 4 dp (empty with one screen); the player,
  // post-it, record and phone entries; the Help button.
  ToolbarItems ScreenItems;
  ToolbarItems SessionItems;
  ToolbarItems HelpItems;
};
// As ConnectionToolbar, scaled down to fit when the row is too wide.
ImVec2 SessionToolbar(const toolkit::Metric& m, ImVec2 size, const SessionToolbarInput& in);
// The items of its row, in order, the field first.
ToolbarItems SessionToolbarItems(const toolkit::Metric& m, const SessionToolbarInput& in);

// ---- The top band

// The full-screen bar stays this long after its last reveal.
inline constexpr std::chrono::seconds kRevealFor{3};

// What decides whether the toolbar (in full screen: the full-screen bar) is
// shown.
struct BandFacts {
  bool Fullscreen = false;
  bool SettingsOpen = false;
  bool AIOpen = false;
  bool Dialing = false;
  bool PlanWaiting = false;
  bool Pinned = false;
  bool Recording = false;
  base::SteadyTime LastReveal{};
  base::SteadyTime Now{};
};
// Always outside full screen; in full screen while a panel is open, the
// window is busy, the bar is pinned, a recording runs, or less than 3 s
// have passed since the last reveal.
bool ToolbarShown(const BandFacts& f);

}  // namespace quarn::remote_client
