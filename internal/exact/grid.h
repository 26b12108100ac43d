// The cell grid of the lossless layer: the picture cut into 64 x 64 cells,
// with cells on the right and bottom edges cut to the picture.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/exact/cell_set.h"
#include "internal/exact/geometry.h"
#include "internal/exact/tile.h"

namespace quarn::exact {

inline const base::Error ErrRunShape{"exact: a run is one row of the picture"};
inline const base::Error ErrRunPixels{"exact: the pixels do not cover the run"};

struct Grid {
  int Width = 0;
  int Height = 0;

  int Cols() const { return Width > 0 ? Width / kCellSize + (Width % kCellSize != 0) : 0; }
  int Rows() const { return Height > 0 ? Height / kCellSize + (Height % kCellSize != 0) : 0; }
  std::int64_t Cells() const { return std::int64_t{Cols()} * Rows(); }

  // An empty set, and a set of every cell, of this grid's size.
  Set Empty() const { return Set(Cells()); }
  Set Full() const;

  // Whether the run lies inside the grid, each side checked on its own.
  bool Fits(const Run& run) const;
  // The pixels a run covers, cut at the picture's edges. The run must fit.
  Rect Pixels(const Run& run) const;

  // The set's cells as horizontal runs of at most 8 cells, rows top to
  // bottom and left to right within a row.
  std::vector<Run> Runs(const Set& set) const;
  // The smallest rectangle of cells holding every set cell; false when the
  // set is empty.
  std::pair<Run, bool> Bounds(const Set& set) const;

  // Encodes the pixels of one run (H 1) as PNG or JPEG tiles, left to right.
  // `pixels` holds a picture area whose top-left pixel is (origin_x, origin_y),
  // `stride` bytes a row, 4 bytes a pixel (blue, green, red, ignored); it must
  // cover the run's pixels. Safe to call from several threads at once.
  base::Result<std::vector<Tile>> EncodeRun(base::ByteView pixels, int stride, int origin_x,
                                            int origin_y, Run run) const;

  friend bool operator==(const Grid&, const Grid&) = default;
};

}  // namespace quarn::exact
