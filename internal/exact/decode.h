// Decoding of tiles received from a peer.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::exact {

inline const base::Error ErrUnknownKind{"exact: unknown kind of tile"};
inline const base::Error ErrTileSize{"exact: tile of another size"};
inline const base::Error ErrPhotoNotColour{"exact: photo tile is not colour"};
inline const base::Error ErrNotColour{"exact: tile is not 8-bit colour without alpha"};
// Far fewer bytes than any image of the tile's size needs.
inline const base::Error ErrTileData{"exact: tile data too short for its size"};

// Decodes one tile of `kind` (the byte from the wire: 0 PNG, 1 JPEG) whose
// pixel rectangle is width x height into width x height x 4 bytes, rows
// packed, each pixel blue, green, red, 255. Any fault of the data is an
// error, never a partial result.
base::Result<base::Bytes> Decode(base::ByteView data, std::uint8_t kind, int width, int height);
// As Decode, straight into `out`, which must be exactly width x height x 4
// bytes (ErrTileSize otherwise) and is written over without being cleared
// first. After an error `out` holds no picture to use.
base::Status DecodeInto(base::ByteView data, std::uint8_t kind, int width, int height,
                        std::span<std::uint8_t> out);

}  // namespace quarn::exact
