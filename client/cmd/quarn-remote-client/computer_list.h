// The rules of the merged computer list: the marks its entries carry (outside
// the home group, this very computer), whether the page offers Connect for an
// entry and why not, whether direct LAN connections are allowed now, and the
// page's one-line status. Pure functions of what they are given; the
// application and the page feed them their current state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/discovery/service.h"

namespace quarn::lanaccess {
class Gate;
}
namespace quarn::relay {
class Links;
}

namespace quarn::remote_client {

// The merged list: LAN entries first, then relay entries; and the LAN
// browser's error (none while it runs or without a browser), shown by the
// page while the list is still built from what there is.
struct ComputerList {
  std::vector<discovery::Service> Services;
  std::optional<base::Error> Err;
};

// With a home group (its ID non-empty): a LAN entry that no relay lists is
// outside the group unless it advertises that group; every other entry is
// not. Without one the marks stay as they are.
void MarkOutsideHome(std::vector<discovery::Service>& entries, std::string_view home_group);

// Sets ThisComputer on every entry whose host name, normalised as
// LocalHostname does, is this computer's; an empty name on either side
// matches nothing. Names are not consulted.
void MarkThisComputer(std::vector<discovery::Service>& entries, std::string_view hostname);

// Direct LAN connections are allowed now: relay 1 logged in and online with
// LAN access, or, when relay 1 is logged in but offline or there are no
// relay tabs, the gate unlocked by the offline administrator password.
bool LANAllowed(const relay::Links* relays, const lanaccess::Gate* gate);
// Empty when allowed; else the gate's start-up error (translated when it is
// a catalogue text), else the sign-in hint.
std::string LanStatusText(bool allowed, std::string_view lan_error);

// Whether the page offers Connect for an entry: it speaks this viewer's
// protocol (Service::Compatible), is not this computer, and is a relay entry
// or LAN connections are allowed.
bool CanConnect(const discovery::Service& s, bool can_lan);
// Empty when the entry can be connected; else "This computer", the LAN
// status, or the version notice (with `own` as this viewer's release).
std::string UnavailableReason(const discovery::Service& s, bool can_lan,
                              std::string_view lan_status, std::string_view own);

// The page's status line: the notes store error, else the window's status
// unless it is one of the idle texts, else the LAN status, else the note
// that the list updates live and how connections are protected.
std::string ComputersStatus(std::string_view status, std::string_view store_error,
                            std::string_view lan_status, bool debug_no_tls);

}  // namespace quarn::remote_client
