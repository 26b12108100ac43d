// The post-it entry of the session toolbar and the full-screen bar: a click
// asks the agent to show the remote computer's shared note when it is hidden
// and to hide it when it is shown. The entry's marked look follows only the
// agent's post-it states, never the click.
#pragma once

#include <functional>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/toolbar.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/viewer/connection.h"

namespace quarn::remote_client {

// Asks the session to show (true) or hide the note; its answer is not used.
using PostitShower = std::function<void(bool shown)>;

// Calls `show` with the opposite of the note's state, when the session is
// not view-only, the agent has reported its post-it and the note is
// writable; otherwise does nothing.
void TogglePostit(const PostitShower& show, bool view_only, const viewer::Postit& postit);

// The entry for the bar being built: empty without a clickable. In the
// session toolbar the action button "Post-it" (primary while marked) and
// 6 dp after it; in the full-screen bar the compact button, 10 dp after the
// entry before it.
ToolbarItem PostitToolbarButton(const toolkit::Metric& m, Clickable* clickable, bool marked,
                                bool fullscreen);

}  // namespace quarn::remote_client
