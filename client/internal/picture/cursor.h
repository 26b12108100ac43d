// The remote pointer composed over the picture, for the software picture
// path, which cannot draw the cursor's inverting formats with blending.
#pragma once

#include <optional>

#include "client/internal/picture/rect.h"
#include "internal/proto/core_messages.h"

namespace quarn::picture {

struct CursorPatch {
  RGBA Patch;  // Bounds (0, 0)-(width, height)
  Point At;    // the patch's top-left, relative to the picture's top-left
};

// The pointer of `shape` at `pos` composed over the picture pixels under it,
// cut to the picture. None when something is missing, the pointer is hidden,
// it lies wholly outside the picture, or the shape does not hold the rows
// its sizes name. Draw the patch with Overlay at At.
std::optional<CursorPatch> Cursor(const RGBA* picture, const proto::CursorPos* pos,
                                  const proto::CursorShape* shape);

}  // namespace quarn::picture
