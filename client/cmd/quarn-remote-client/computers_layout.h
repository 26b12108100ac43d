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

#include <optional>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/internal/toolkit/geometry.h"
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

}  // namespace quarn::remote_client
