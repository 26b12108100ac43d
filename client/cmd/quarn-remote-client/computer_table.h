// The Computers page's table view: a fixed header row of sortable column
// headers over a vertically scrolling list of section headings and one row
// per computer (compact actions and seven text columns), never narrower
// than its minimum width and scrolling sideways below it; a cut-off cell's
// full text as a tip at the bottom of the page; and the switch between
// cards and table, stored in the viewer preferences.
//
// Threading: the window's task, inside its frame.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "client/cmd/quarn-remote-client/computer_card.h"
#include "client/cmd/quarn-remote-client/computers_layout.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/internal/toolkit/geometry.h"
#include "internal/discovery/service.h"

namespace quarn::remote_client {

// The actions column is at least this wide; the table at least this much
// wider than its actions column.
inline constexpr float kTableActionsDp = 272;
inline constexpr float kTableTextDp = 960;
// The seven text columns' shares of the width left beside the actions
// column, left to right: name, note, system, processor, disk, user, agent.
inline constexpr std::array<std::int64_t, 7> kTableWeights{140, 153, 200, 135, 95, 135, 102};

// Switches between cards (false) and table (true) and stores the choice;
// choosing the view already shown does nothing. A switch brings the list
// back to its top. The choice is saved through page.Writes (at once
// without a lane); a failed save leaves the view switched and puts "Could
// not save the computer view." into the page's error.
void SetListMode(DiscoveryUI& page, bool list);

// The whole table in `size` px at the cursor, for the shown computers in
// page order (not empty). A row's Connect click that may connect writes the
// computer into `connect`; its Shell click into page.ShellSelected.
void ComputerTable(DiscoveryUI& page, const toolkit::Metric& m,
                   std::span<const discovery::Service> shown,
                   std::optional<discovery::Service>& connect, ImVec2 size);

// Draws page.HoverText, if any, over the page's area, on top of everything
// else of the frame: centred, 8 dp above the area's bottom, at most 880 dp
// and the area's width less 32 dp wide.
void ProfileTooltip(DiscoveryUI& page, const toolkit::Metric& m, const PageArea& area);

// How much wider (px, ≥ 0) the translated compact "Shell" and "Connect"
// are than the English ones together.
std::int64_t ListActionsExtra(const toolkit::Metric& m);

// The widths in px of a row `row_width` px wide whose actions column is
// `actions` px: the actions column, then the seven text columns sharing
// what is left (never less than 0) by their weights, whole pixels that add
// up to exactly that.
std::array<std::int64_t, 8> TableColumns(std::int64_t row_width, std::int64_t actions);

// One row at the cursor, c.Width px wide: the header row (`header` set, no
// actions, `s` unused) or a computer's row with its actions. Returns its
// size.
ImVec2 TableRow(DiscoveryUI& page, const CardContext& c, ComputerActions* actions, bool header,
                const discovery::Service& s);

// A column's header label: its name, with " ↑" or " ↓" on the sort column.
std::string SortLabel(const DiscoveryUI& page, int column);
// The header label of `column` at the cursor, cut to c.Width; a click is
// recorded on page.Headers (the page frame takes it). Returns its size.
ImVec2 SortHeader(DiscoveryUI& page, const CardContext& c, int column);

// The texts of a cell's pair (first at 14 sp, second at 13 sp) that are
// wider than `width` px, one per line; empty when both fit.
std::string CutOff(float width, const std::pair<std::string, std::string>& pair);

}  // namespace quarn::remote_client
