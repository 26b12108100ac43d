// The record button of the session toolbar and of the full-screen bar, and
// the texts of starting and stopping a recording. The recording itself
// (files, splitting) is the session engine's; this is the window's side.
// Main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/toolbar.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/viewer/recording.h"
#include "internal/base/clock.h"

namespace quarn::viewer {
class Connection;
}

namespace quarn::remote_client {

// The red of a running recording's button.
inline constexpr toolkit::Color kRecordingRed{214, 48, 49, 255};

// Starts or stops the connection's recording; the status text to show.
std::string ToggleRecording(viewer::Connection& connection);

// The text of a stopped recording: its error, the file saved, the number
// of files and the last one, or that nothing was recorded.
std::string RecordingSaved(const viewer::RecordingState& state);

// The button's label: "Record", or while recording the running time
// "● m:ss" ("● h:mm:ss" from an hour on), never below 0:00.
std::string RecordingLabel(const viewer::RecordingState& state, base::WallTime now);

// While recording, how long until the seconds shown next change; none
// otherwise.
std::optional<std::chrono::nanoseconds> RecordingTick(const viewer::RecordingState& state,
                                                      base::WallTime now);

// The record button: normal (session toolbar: at least 84 dp, 14 sp, radius
// 9 dp, 6 dp after it) or compact (full-screen bar: at least 64 dp, 12 sp,
// radius 6 dp, 10 dp before it); red with white text while recording. Empty
// without a clickable (no attached session).
ToolbarItem RecordToolbarButton(const toolkit::Metric& m, Clickable* clickable, bool compact,
                                const viewer::RecordingState& state, base::WallTime now);

}  // namespace quarn::remote_client
