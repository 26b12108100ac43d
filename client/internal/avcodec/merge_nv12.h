// CPU merge of a main NV12 picture with its auxiliary chroma picture into one
// full-colour RGBA image.
#pragma once

#include <optional>

#include "client/internal/avcodec/decoder.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::avcodec {

// Converts `main` (NV12, width x height) to RGBA with the BT.709 limited-range
// matrix. Without `aux` each chroma pair serves its 2 x 2 block; with it every
// pixel gets its own chroma: the aux luma's quadrants hold (U, V) of the odd
// pixels of each block's top row (top-left U, top-right V) and of its even
// pixel below (bottom-left U, bottom-right V); the aux chroma plane holds the
// odd-odd pixel's pair. The picture is written into `into` when that holds
// exactly width x height x 4 bytes (a buffer of an earlier picture: every
// byte is overwritten), else into new memory. Pure; safe from any thread.
base::Result<RGBAImage> MergeNV12(base::ByteView main, std::optional<base::ByteView> aux, int width,
                                  int height, base::Bytes into = {});

}  // namespace quarn::avcodec
