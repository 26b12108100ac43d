// The end of the toolkit's connection to the desktop, without the toolkit's
// heavy headers: the application tells it apart from other window errors.
#pragma once

#include "internal/base/error.h"

namespace quarn::toolkit {

// The compositor ended or the display socket failed: no window can draw
// again, and every window ends with this error.
inline const base::Error ErrDisplayLost{"the desktop connection was lost"};

}  // namespace quarn::toolkit
