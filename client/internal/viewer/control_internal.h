// Checks of the control reader, reachable by the folder's tests.
#pragma once

#include "internal/base/error.h"
#include "internal/proto/core_messages.h"

namespace quarn::viewer::internal {

// Accepts a cursor shape with data, or returns the first rule it breaks:
// "invalid cursor shape/hash", "invalid colour cursor pitch", "invalid masked
// cursor alpha", "invalid monochrome cursor masks", "unsupported cursor
// format" or "cursor hotspot outside image".
base::Status validateShape(const proto::CursorShape& shape);

}  // namespace quarn::viewer::internal
