// One frame of the Computers page: the list of every computer the viewer
// knows, gathered, narrowed, sorted and cut into sections, under the page's
// header with its counts, filter chips and view buttons, as cards or as a
// table, above the status line; in a session window only the
// identity-change warning. It hands back the computer whose Connect was
// pressed; the window reads ShellSelected, TrustAccepted, SelectedAddress
// and IdentityChange of the page record after the call.
//
// Threading: the window's task, inside its frame.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/computer_filters.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/discovery/service.h"

namespace quarn::remote_client {

// The page's area in the window, px, in the window's cursor coordinates.
struct PageArea {
  float X = 0;
  float Y = 0;
  float Width = 1;
  float Height = 1;
};

// One frame of the page in `area`. `status` is the window's status line,
// already translated; `search` the address field's text while it serves as
// the search field, else empty. Returns a copy of the computer whose Connect
// was pressed this frame and may be connected (the last one handled when
// several were); none when only the warning or the details panel was drawn.
std::optional<discovery::Service> Layout(DiscoveryUI& page, const toolkit::Metric& m,
                                         const PageArea& area, const std::string& status,
                                         std::string_view search);

// How many cards stand side by side in a computers area `area_width` px
// wide when a card's action row needs `actions_short` px more than a card
// has: ((area in dp − 16) + 12) ÷ (372 + the excess in dp + 12), in single
// precision, cut toward zero, at least 1.
int CardsPerRow(const toolkit::Metric& m, float area_width, std::int64_t actions_short);

// The widgets left to right at the cursor, `gap_x_dp` apart, starting a
// new line `gap_y_dp` below the tallest of the line when the next would
// pass `width` px (never for the first of a line). Returns the block's
// size: its widest line (at most `width`) by its lines.
ImVec2 Flow(const toolkit::Metric& m, float gap_x_dp, float gap_y_dp,
            std::span<const toolkit::Content> widgets, float width);

// The chips at the cursor within `width` px: clickable labels with " ·"
// after all but the last, the active one bold in the text colour, the
// others muted. A click is recorded on page.FilterButtons under the chip's
// key; a pointed chip's tip becomes page.HoverText.
ImVec2 FilterLine(DiscoveryUI& page, const toolkit::Metric& m,
                  std::span<const ComputerFilter> chips, std::string_view active, float width);

// A section's title at the cursor: one line at the text size in the text
// colour, 6 dp of room above it, 12 dp below and 2 dp on its left.
ImVec2 SectionHeading(const toolkit::Metric& m, std::string_view title);

}  // namespace quarn::remote_client
