// Errors of the codec configuration records (avcC, hvcC, av1C) and the wire
// video form; the operations are folder-private (codec_config_internal.h).
#pragma once

#include "internal/base/error.h"

namespace quarn::mkv {

inline const base::Error ErrInvalidConfig{"mkv: invalid codec configuration"};
inline const base::Error ErrMissingAV1Sequence{"mkv: missing AV1 sequence header"};

}  // namespace quarn::mkv
