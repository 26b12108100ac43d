// Errors of the codec configuration records (avcC, hvcC, av1C) and the wire
// video form, and the unpacking of container samples; the other operations
// are folder-private (codec_config_internal.h).
#pragma once

#include <functional>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/proto/core_messages.h"

namespace quarn::mkv {

inline const base::Error ErrInvalidConfig{"mkv: invalid codec configuration"};
inline const base::Error ErrMissingAV1Sequence{"mkv: missing AV1 sequence header"};

// Turns one container sample (the keyframe flag as the container gives it)
// into wire form. Safe to call from any thread.
using UnpackFunc = std::function<base::Result<base::Bytes>(base::ByteView sample, bool keyframe)>;

// The unpacking of samples stored under a configuration record (avcC, hvcC
// or av1C); a record over 262,144 bytes is refused before it is read.
base::Result<UnpackFunc> PacketUnpacker(proto::Codec codec, base::ByteView record);

}  // namespace quarn::mkv
