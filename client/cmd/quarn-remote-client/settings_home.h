// The home-group section of a settings page: joining a group from its home
// group file and leaving it, with the membership's state line; and the
// watch of the state directory that reloads the application's membership
// when its file changes on disk (another viewer process joined or left).
//
// Threading: UpdateHome and HomeLayout run in the page's window frame on
// the main thread; a join or a leave runs there too (a small file, one
// signature, one atomic write), under the application's home lock. The
// watch runs one thread of its own until its stop function returns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "client/cmd/quarn-remote-client/route.h"
#include "client/cmd/quarn-remote-client/viewer_settings.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/text_field.h"

namespace quarn::remote_client {

class ViewerApplication;

// The path of a typed home group file: white space removed from both ends,
// then double quotes from both ends; inner spaces and quotes stay.
std::string HomeFilePath(std::string_view typed);

// The section's state line for a loaded membership (null: none loaded yet).
std::string HomeStateText(const ViewerHome* home);

// "Load home group file" takes clicks: the typed path is not blank.
bool HomeLoadEnabled(std::string_view typed);
// "Leave" is offered: a membership, or a saved one needing repair.
bool HomeLeaveShown(const ViewerHome* home);

// One frame of the section's buttons: the join first, then the leave
// unless the join failed. Nothing without an application.
void UpdateHome(HomeSettings& home);

// Draws the section at the cursor, `width` px wide; `path` is the drawn
// path editor, kept in step with the section's text. Nothing without an
// application.
ImVec2 HomeLayout(HomeSettings& home, toolkit::TextField& path, const toolkit::Metric& m,
                  float width);

// Reads the watcher's events (read(2) when empty; a test fails it).
using HomeWatchReader = std::function<ssize_t(int fd, void* buf, std::size_t size)>;

// Loads the application's membership once and watches `directory` itself
// (not its subdirectories) for changes of the membership file, reloading
// on each and on every watcher error (a lost event queue, a failed wait or
// read), after which it goes on watching. Returns the stop function, which
// ends and joins the watch; where no watch can start it does nothing.
std::function<void()> WatchHome(ViewerApplication& app, const std::filesystem::path& directory,
                                HomeWatchReader read = {});

}  // namespace quarn::remote_client
