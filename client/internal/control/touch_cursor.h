// The round pointer the session window draws over the picture while it is
// operated by touch or pointing.
#pragma once

#include "client/internal/picture/rect.h"

namespace quarn::control {

// The side in pixels of the touch cursor for a base size in pixels (the
// window passes 32 dp): one and a half times the base, 48 to 256, even.
// A base below 1 counts as 32.
int TouchCursorSize(int base);

// The cursor as a square non-premultiplied RGBA picture; the side is kept to
// 16..256. The pressed look has a smaller, greener disc.
picture::RGBA TouchCursorImage(int side, bool pressed);

}  // namespace quarn::control
