// The format and size of a PNG or JPEG picture, read from its header
// without decoding any pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::presentation {

struct PictureHeader {
  std::string Format;  // "png" or "jpeg"
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
};

// Reads at least one byte into the buffer, or returns 0 at the end.
using ReadFunc = std::function<base::Result<std::size_t>(std::span<std::uint8_t>)>;

inline const base::Error ErrUnknownPicture{"picture: unknown format"};
inline const base::Error ErrInvalidPicture{"picture: invalid header"};
inline const base::Error ErrUnsupportedPicture{"picture: unsupported JPEG"};

// Reads only as far as the size: the PNG's first chunk, or a JPEG's markers
// up to its frame header. Read errors pass through.
base::Result<PictureHeader> ReadPictureHeader(const ReadFunc& read);
base::Result<PictureHeader> ReadPictureHeader(base::ByteView data);

}  // namespace quarn::presentation
