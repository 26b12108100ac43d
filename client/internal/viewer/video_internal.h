// Checks of the video reader, reachable by the folder's tests.
#pragma once

#include "internal/base/error.h"
#include "internal/proto/video_control.h"

namespace quarn::viewer::internal {

// The first failing group of rules of an agent's stream configuration:
// "invalid HQ packing configuration" or "invalid agent video configuration"
// (codec, even sides up to 16384 and at most 33,554,432 pixels, a visible
// rectangle inside the picture, 1 to 240 frames per second).
base::Status validConfig(const proto::VideoConfig& c);

}  // namespace quarn::viewer::internal
