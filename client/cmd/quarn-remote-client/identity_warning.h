// The card of an identity change on the Computers page: a computer that
// presented another key than the pinned one, or one met outside the home
// group for the first time. Trusting re-pins the received key in the
// "fingerprints" folder of the state directory (through the pin store's
// own file exclusion, so other windows and the shell program stay safe)
// and asks the window to reconnect; Cancel drops the warning.
//
// Threading: the window's task, inside its frame; the pin files are
// written during the frame (a few small file operations).
#pragma once

#include <imgui.h>

#include <string>

#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/internal/toolkit/geometry.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {

// The card's title, body and trust button for a change: the first-use
// texts with the received fingerprint, else the changed-key texts with the
// previous and the new one.
struct WarningTexts {
  std::string Title;
  std::string Body;
  std::string Trust;
};
WarningTexts IdentityWarningTexts(const transport::IdentityChangedError& change);

// Takes the warning's clicks, Cancel first: Cancel drops the warning and
// the page's error; a trust of the change still held pins the received key
// and on success sets TrustAccepted, SelectedAddress (the address that was
// dialled) and SelectedIdentity, and drops the warning and the error; on
// failure the error's text stays in the page's error and the warning
// stays. So Cancel and Trust in one frame trust nothing.
void UpdateIdentityWarning(DiscoveryUI& page);

// The card at the cursor, `width` px wide, with 18 dp below it; nothing
// and no room without a pending change.
ImVec2 IdentityWarning(DiscoveryUI& page, const toolkit::Metric& m, float width);

}  // namespace quarn::remote_client
