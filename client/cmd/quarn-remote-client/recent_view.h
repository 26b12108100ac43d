// A computer's details panel on the Computers page (everything the viewer
// knows of it as plain text to select and copy, a snapshot taken when it
// opens), and the two pieces of the Computers window's recent computers:
// an entry's one-line label and the tip drawn over everything else.
//
// Threading: the window's task, inside its frame.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/internal/toolkit/geometry.h"
#include "internal/discovery/service.h"
#include "internal/preferences/window_store.h"

namespace quarn::remote_client {

// Opens the details panel of `s`: its store identity, its shown name and
// the details text of its note, listing and stored profile as they are now.
void ShowDetails(DiscoveryUI& page, const discovery::Service& s);

// The open panel filling `size` px from the cursor: the title with "Close
// details", and the details text, read-only, in the monospaced face; the
// focus moves into the text once per opening. Returns the size.
ImVec2 DetailsPanel(DiscoveryUI& page, const toolkit::Metric& m, ImVec2 size);

// A recent computer's label: its name, how it is reached ("Helvo", "Relay"
// or "LAN"), its IP and the short form of its key; never its address.
std::string RecentLabel(const preferences::RecentComputer& c);

// A tip card at `at` (px) drawn over everything else of the frame: `text`
// at 14 sp in a surface card framed in the accent colour, kept within
// `available` px (the window's width), 8 dp from its right edge, and at
// least 1 px wide. Nothing for an empty text.
void HoverTip(const toolkit::Metric& m, ImVec2 at, const std::string& text, float available);
// The tip's size within `max_width` px (at least 1 px wide).
ImVec2 HoverTipSize(const toolkit::Metric& m, const std::string& text, float max_width);

}  // namespace quarn::remote_client
