// The session's hand-off of lossless tiles, reachable by the folder's tests
// and fuzz target.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/exact/grid.h"
#include "internal/exact/held.h"
#include "internal/proto/video_control.h"

namespace quarn::viewer::internal {

// Checks a tile against the current grid and the last tile sequence number
// (which it advances) and returns its op without pixels; "invalid exact
// tile" when the grid has no cells, the run leaves the grid on any side, it
// covers more than 32 cells or its Seq is not the next one.
base::Result<exact::Op> exactTileOp(const exact::Grid& grid, std::uint64_t& last_seq,
                                    const proto::ExactTile& tile);

// Decodes a checked tile into its op's pixels: the run's pixel rectangle,
// cut at the grid's right and bottom edges.
base::Status decodeExactTile(exact::Op& op, const proto::ExactTile& tile);

}  // namespace quarn::viewer::internal
