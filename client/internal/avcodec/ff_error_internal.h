// FFmpeg result codes as errors.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace quarn::avcodec {

// The decoder has no frame ready for the packets given so far.
inline const base::Error ErrNeedMoreInput{"decoder needs more input"};

// Maps an FFmpeg result code: try-again gives ErrNeedMoreInput, end of file
// gives base::ErrEOF, anything else "<operation>: <FFmpeg's text>".
base::Error ffError(std::string_view operation, int code);

}  // namespace quarn::avcodec
