// Drawings kept for the end of the frame, and layouts into a recording that
// is thrown away.
//
// A deferred drawing (a pop-up menu with its dismiss layer, a tip) runs
// after the frame's layout, in a layer of its own above the window, so it
// lies over everything the frame drew and, when it takes input, takes the
// pointer wherever it covers the window. A measuring pass lays widgets out
// only to learn their size: what they draw is thrown away, their IDs live
// in a scope of their own, nothing in it can be hovered or clicked, and a
// deferred drawing asked for during it is dropped.
//
// Main thread, inside a frame of the current ImGui context.
#pragma once

#include <functional>
#include <string_view>

#include <imgui.h>

#include "client/internal/toolkit/widgets.h"

namespace quarn::toolkit {

// Keeps `draw` for the end of the frame: it then draws in screen
// coordinates into a layer over the whole window, which takes the pointer
// when `takes_input` is set and lets it through otherwise. `layer` names
// the layer: the same drawing keeps its name from frame to frame, since
// ImGui finds the layer under the pointer from the frame before. Dropped
// during a measuring pass.
void Defer(std::string_view layer, std::function<void()> draw, bool takes_input);

// Runs the frame's deferred drawings in the order they were asked for, each
// above the ones before; a drawing may defer another. The window's frame
// calls it once its layout has ended, before the frame is rendered.
void RunDeferred();

// Lays `content` out at the cursor into a discarded recording and returns
// the size it reported. The cursor, the window's extent and the last item
// are as they were before.
ImVec2 Measure(const Content& content);

// True inside Measure.
bool Measuring();

}  // namespace quarn::toolkit
