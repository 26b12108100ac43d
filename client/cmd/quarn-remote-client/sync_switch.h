// Folder sync's switch per computer: stored in the computers store under
// "sync:" and the computer's id (its host name, which the service matches
// with the host name of the computer's hello, ignoring case), read when a
// session attaches and when a Computers page entry first shows it, and
// applied at once to the attached sessions of that computer when the user
// flips it. A computer without a stored switch is off.
//
// Threading: SyncSwitch runs in the frame of the window that shows the
// Computers page; the store is written on the application's workers.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/internal/toolkit/geometry.h"
#include "internal/discovery/service.h"

namespace quarn::remote_client {

// The settings scope of a computer's switch: "sync:" and the id trimmed of
// surrounding white space and lower-cased.
std::string SyncKey(std::string_view id);
// The setting's name in that scope; 1 is on.
inline constexpr std::string_view kSyncSetting = "on";

// The id of a listed computer: its host name as discovered, else its name.
std::string SyncID(const discovery::Service& entry);

// The label "Sync" (14 sp, 12 sp when compact; the text colour when on,
// muted when off), 6 dp and the switch (the accent when on), in one row
// centred vertically at the cursor, for a computer card (compact off) or a
// table row (compact on). The switch is read from the store once per
// `actions` record; a click stores and applies the change. Laid out
// without `input` it looks the same but takes no click. Without a sync
// service it draws nothing and takes no space.
ImVec2 SyncSwitch(DiscoveryUI& page, ComputerActions& actions, bool compact,
                  const toolkit::Metric& m, const discovery::Service& entry, bool input = true);

}  // namespace quarn::remote_client
