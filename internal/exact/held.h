// The receiving side's store of lossless cells: one flag a cell and, when
// asked to, the lossless pixels of the whole grid, drawn over the video.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/exact/cell_set.h"
#include "internal/exact/geometry.h"
#include "internal/exact/grid.h"

namespace quarn::exact {

inline const base::Error ErrTileOutside{"exact tile outside the picture"};
inline const base::Error ErrTileOtherSize{"exact tile of another size"};

// Where a grid's top-left pixel lies in the picture.
struct OpOrigin {
  std::uint32_t X = 0;
  std::uint32_t Y = 0;
};

// One step for a Held store: a reset (new grid), a clear (cells to drop) or a
// tile (the pixels of a run).
struct Op {
  std::uint64_t Generation = 0;
  std::uint64_t Source = 0;  // sequence number of the main picture it belongs to
  bool Reset = false;
  exact::Grid Grid;          // reset ops
  OpOrigin Origin;           // reset ops
  std::optional<Set> Clear;  // clear ops: cells to drop
  exact::Run Run;            // tile ops
  base::Bytes Pixels;        // blue, green, red, ignored; rows packed (as Decode gives)
};

// An RGBA picture to draw held cells into: Rect is the picture's own
// rectangle, Pix[0] its top-left pixel.
struct RGBAImage {
  std::span<std::uint8_t> Pix;
  int Stride = 0;
  exact::Rect Rect;
};

// What changed since the renderer last asked.
struct HeldChanges {
  exact::Rect Changed;  // pixels received, in grid coordinates
  bool CellsChanged = false;
  bool Reset = false;
};

class Held {
 public:
  // Set by the owner before first use: keep the pixels of held cells.
  bool Keep = false;

  // Adopts the grid and origin and drops every held cell; the generation
  // stays.
  void Reset(exact::Grid grid, Point origin);
  // Ops of another generation than the current one are ignored; the error
  // of a tile op leaves the store as it was.
  base::Status Apply(const Op& op);
  // Stores the pixels (blue, green, red, ignored; rows packed) of a run.
  base::Status Tile(const Run& run, base::ByteView pixels);
  // Copies the held cells' pixels into the picture, clipped to it.
  void Compose(const RGBAImage& picture) const;
  // Empties the store for another generation; false when it is the current
  // one.
  bool Follow(std::uint64_t generation);

  std::uint64_t Generation() const { return generation_; }
  const exact::Grid& Grid() const { return grid_; }
  Point Origin() const { return origin_; }
  std::int64_t Count() const { return count_; }
  // One byte a cell: 0 not held, 255 held.
  std::span<const std::uint8_t> Cells() const { return cells_; }
  // With Keep: Width x Height x 4 bytes of red, green, blue, 255.
  std::span<const std::uint8_t> Pixels() const { return pixels_; }
  // Returns and clears what changed.
  HeldChanges Changed();

 private:
  std::uint64_t generation_ = 0;
  exact::Grid grid_;
  Point origin_;
  base::Bytes cells_;
  std::int64_t count_ = 0;
  base::Bytes pixels_;
  Rect changed_;
  bool cells_changed_ = false;
  bool reset_ = false;
};

}  // namespace quarn::exact
