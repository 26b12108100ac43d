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

#include <optional>
#include <span>

#include "client/cmd/quarn-remote-client/computers_layout.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/internal/toolkit/geometry.h"
#include "internal/discovery/service.h"

namespace quarn::remote_client {

// Switches between cards (false) and table (true) and stores the choice;
// choosing the view already shown does nothing.
void SetListMode(DiscoveryUI& page, bool list);

// The whole table in `size` px at the cursor, for the shown computers in
// page order (not empty). A row's Connect click that may connect writes the
// computer into `connect`; its Shell click into page.ShellSelected.
void ComputerTable(DiscoveryUI& page, const toolkit::Metric& m,
                   std::span<const discovery::Service> shown,
                   std::optional<discovery::Service>& connect, ImVec2 size);

// Draws page.HoverText, if any, over the page's area, on top of everything
// else of the frame.
void ProfileTooltip(DiscoveryUI& page, const toolkit::Metric& m, const PageArea& area);

}  // namespace quarn::remote_client
