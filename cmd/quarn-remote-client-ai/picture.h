// Pictures of a remote screen as the agent sends them: the size a PNG
// says it has, and the private files they are saved to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/base/blob.h"
#include "internal/base/error.h"

namespace quarn::remote_client_ai {

inline const base::Error ErrInvalidPNG{"the agent sent an invalid PNG"};

struct PNGSize {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
};

// The width and height of the PNG's header chunk, which must decode; the rest
// of the file is not looked at.
base::Result<PNGSize> ReadPNGSize(base::ByteView png);

// Writes `png` unchanged to a new file "frame-<frame>-<random>.png" in
// `folder` (which must exist), created exclusively with mode 0600; the file
// goes again when writing or closing fails. Returns the file's path.
base::Result<std::filesystem::path> WritePictureFile(const std::filesystem::path& folder,
                                                     std::uint64_t frame, base::ByteView png);

}  // namespace quarn::remote_client_ai
