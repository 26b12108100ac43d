/*
 * Keeps the cells received so far for one grid and copies them over a picture. Apply is the entry
 * for operations: a reset starts a new grid and generation, operations of another generation are
 * dropped, and the rest clear cells or store a tile. cells_ marks which cells are held, count_ is
 * their number, and pixels_ has their colours when Keep is set. Compose reads that state, while
 * Changed reports what altered since its last call.
 */
#include "internal/exact/held.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

namespace quarn::exact {

namespace {

// A plain cast could turn a large value negative and move the origin to the other side of the
// picture.
int toInt(std::uint32_t v) {
  // Beyond the largest int lies outside every picture either way.
  return static_cast<int>(std::min<std::uint32_t>(v, std::numeric_limits<int>::max()));
}

}  // namespace

// Leaves generation_ alone; Apply and Follow set it right after. The changed area is emptied
// because it was measured on the old grid, and reset_ tells the reader of Changed to start over.
void Held::Reset(exact::Grid grid, Point origin) {
  grid_ = grid;
  origin_ = origin;
  count_ = 0;
  changed_ = {};
  cells_changed_ = true;
  reset_ = true;
  cells_.clear();
  pixels_.clear();
  try {
    cells_.assign(static_cast<std::size_t>(grid.Cells()), 0);
    // Without Keep only the marks in cells_ are maintained, and Compose then has nothing to copy.
    if (Keep && grid.Cells() > 0) {
      pixels_.assign(
          static_cast<std::size_t>(grid.Width) * static_cast<std::size_t>(grid.Height) * 4, 0);
    }
  } catch (const std::exception&) {
    // A grid too large to hold (no memory, or beyond what a vector may hold)
    // refines nothing: every tile for it is refused.
    grid_ = {};
    cells_.clear();
    pixels_.clear();
  }
}

base::Status Held::Apply(const Op& op) {
  if (op.Reset) {
    Reset(op.Grid, Point{toInt(op.Origin.X), toInt(op.Origin.Y)});
    generation_ = op.Generation;
    return base::Ok();
  }
  // An operation for another generation counts as success, not as an error: it refers to a grid
  // that is no longer, or not yet, the current one.
  if (op.Generation != generation_) return base::Ok();
  if (op.Clear) {
    const std::int64_t cells = grid_.Cells();
    // A set shorter than the grid is dropped as it comes.
    if (cells_.empty() || static_cast<std::int64_t>(op.Clear->Words().size()) * 64 < cells) {
      return base::Ok();
    }
    for (std::int64_t i = 0; i < cells; ++i) {
      auto& cell = cells_[static_cast<std::size_t>(i)];
      // Cell i is bit i % 64 of word i / 64, so cell 70 is bit 6 of word 1. Cells not held are
      // skipped, which keeps count_ equal to the number of nonzero marks. The pixels stay in
      // place, as Compose goes by the marks.
      if (cell != 0 && ((op.Clear->Words()[static_cast<std::size_t>(i / 64)] >> (i % 64)) & 1)) {
        cell = 0;
        --count_;
        cells_changed_ = true;
      }
    }
    return base::Ok();
  }
  return Tile(op.Run, op.Pixels);
}

base::Status Held::Tile(const Run& run, base::ByteView pixels) {
  // Both checks come before the first write, so a refused tile changes nothing. Fits also keeps
  // the indices into cells_ and pixels_ in range.
  if (!grid_.Fits(run)) return base::Fail(ErrTileOutside);
  const Rect r = grid_.Pixels(run);
  const std::size_t row_bytes = static_cast<std::size_t>(r.Dx()) * 4;
  if (pixels.size() != row_bytes * static_cast<std::size_t>(r.Dy())) {
    return base::Fail(ErrTileOtherSize);
  }
  if (Keep && !pixels_.empty()) {
    const std::size_t width = static_cast<std::size_t>(grid_.Width);
    for (int row = 0; row < r.Dy(); ++row) {
      const std::uint8_t* src = pixels.data() + static_cast<std::size_t>(row) * row_bytes;
      std::uint8_t* dst =
          pixels_.data() + ((static_cast<std::size_t>(r.MinY + row)) * width + r.MinX) * 4;
      // The tile has blue first and pixels_ has red first, so bytes 0 and 2 trade places; the
      // fourth byte is set to 255 whatever the tile holds.
      for (std::size_t i = 0; i < row_bytes; i += 4) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
        dst[i + 3] = 255;
      }
    }
  }
  const std::int64_t cols = grid_.Cols();
  for (int y = run.Y; y < run.Y + run.H; ++y) {
    for (int x = run.X; x < run.X + run.W; ++x) {
      auto& cell = cells_[static_cast<std::size_t>(y * cols + x)];
      // A cell that is sent again gets new pixels but is counted once.
      if (cell == 0) {
        cell = 255;
        ++count_;
      }
    }
  }
  changed_ = changed_.Union(r);
  cells_changed_ = true;
  return base::Ok();
}

void Held::Compose(const RGBAImage& picture) const {
  if (count_ == 0 || pixels_.empty()) return;
  const Rect& pr = picture.Rect;
  if (pr.Empty()) return;
  // A picture whose buffer does not hold its own rectangle gets nothing.
  const std::int64_t picture_row = std::int64_t{pr.Dx()} * 4;
  if (picture.Stride < picture_row || (std::int64_t{pr.Dy()} - 1) * picture.Stride + picture_row >
                                          static_cast<std::int64_t>(picture.Pix.size())) {
    return;
  }
  const int cols = grid_.Cols();
  const std::size_t width = static_cast<std::size_t>(grid_.Width);
  for (int y = 0; y < grid_.Rows(); ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * cols;
    for (int x = 0; x < cols;) {
      if (cells_[row + x] == 0) {
        ++x;
        continue;
      }
      // Joins held neighbours without the limit of 8 that Runs has, so that each pixel row of the
      // stretch is copied in one piece.
      int w = 1;
      while (x + w < cols && cells_[row + x + w] != 0) ++w;
      const Rect src = grid_.Pixels(Run{x, y, w, 1});
      x += w;
      // Picture coordinates in 64 bits: the origin may lie far out.
      const std::int64_t x0 = std::max<std::int64_t>(std::int64_t{src.MinX} + origin_.X, pr.MinX);
      // Clips the stretch to the picture. With an origin at 100, grid columns 64 to 128 lie at 164
      // to 228; a picture covering 200 to 300 gets 200 to 228, read from grid column 100 on.
      const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{src.MaxX} + origin_.X, pr.MaxX);
      const std::int64_t y0 = std::max<std::int64_t>(std::int64_t{src.MinY} + origin_.Y, pr.MinY);
      const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{src.MaxY} + origin_.Y, pr.MaxY);
      if (x0 >= x1 || y0 >= y1) continue;
      for (std::int64_t py = y0; py < y1; ++py) {
        const std::size_t from = (static_cast<std::size_t>(py - origin_.Y) * width +
                                  static_cast<std::size_t>(x0 - origin_.X)) *
                                 4;
        const std::size_t to = static_cast<std::size_t>(py - pr.MinY) * picture.Stride +
                               static_cast<std::size_t>(x0 - pr.MinX) * 4;
        std::memcpy(picture.Pix.data() + to, pixels_.data() + from,
                    static_cast<std::size_t>(x1 - x0) * 4);
      }
    }
  }
}

// Moves to another generation before its reset operation has arrived. The empty grid holds nothing
// and refuses every tile until Apply receives a reset.
bool Held::Follow(std::uint64_t generation) {
  if (generation == generation_) return false;
  Reset(exact::Grid{}, Point{});
  generation_ = generation;
  return true;
}

// Reading clears the record, so each change is reported once and a second reader would miss it.
HeldChanges Held::Changed() {
  HeldChanges c{changed_, cells_changed_, reset_};
  changed_ = {};
  cells_changed_ = false;
  reset_ = false;
  return c;
}

}  // namespace quarn::exact
