// The tile encoder: a run of cells as one PNG when that is small, else cell by
// cell as PNG or JPEG, with neighbours of one kind merged again while small.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/exact/codec.h"
#include "internal/exact/grid.h"
#include "internal/exact/png_writer.h"
#include "internal/exact/pool.h"

namespace quarn::exact {

namespace {

// A tile that covers more than one cell is never larger than this.
constexpr std::size_t kMergedLimit = 16384;
// A PNG is taken as good when it needs less than half a byte a pixel: this
// is the largest such size for r.
std::size_t smallPNGMax(const Rect& r) {
  return static_cast<std::size_t>((std::int64_t{r.Dx()} * r.Dy() - 1) / 2);
}

// Reusable work record of one EncodeRun call. PNG trials run in steps: a
// trial stops once its PNG is known to be too long for the use it is tried
// for, and goes on only when a later rule needs more of it.
struct TileEncoder {
  codec::JpegHandle JPEG{true};
  codec::PngWriter Whole;  // the whole run
  codec::PngWriter Part;   // a cell or a group
  base::Bytes WholeOut, PartOut, JpegOut;
};

Pool<TileEncoder>& encoders() {
  static Pool<TileEncoder> pool;
  return pool;
}

struct CellTile {
  exact::Kind Kind;
  base::Bytes Data;
};

class RunCoder {
 public:
  RunCoder(TileEncoder& enc, base::ByteView pixels, int stride, int origin_x, int origin_y)
      : enc_(enc), pixels_(pixels), stride_(stride), origin_x_(origin_x), origin_y_(origin_y) {}

  // Starts the whole run's PNG and goes on while it may still be small.
  base::Result<bool> StartWhole(const Rect& r, std::size_t limit) {
    QUARN_RETURN_IF_ERROR(enc_.Whole.Start(image(r), enc_.WholeOut));
    return enc_.Whole.Continue(limit);
  }
  base::Result<bool> ContinueWhole(std::size_t limit) { return enc_.Whole.Continue(limit); }
  base::Bytes& WholeOut() { return enc_.WholeOut; }

  // One cell: PNG unless JPEG is at most a third of it.
  base::Result<CellTile> Cell(const Rect& r) {
    QUARN_RETURN_IF_ERROR(enc_.Part.Start(image(r), enc_.PartOut));
    QUARN_ASSIGN_OR_RETURN(bool png, enc_.Part.Continue(smallPNGMax(r)));
    if (!png) {
      QUARN_RETURN_IF_ERROR(codec::EncodeJPEG(enc_.JPEG, image(r), enc_.JpegOut));
      // The PNG stays when shorter than three times the JPEG.
      const std::size_t thrice = 3 * enc_.JpegOut.size();
      if (thrice > 0) {
        QUARN_ASSIGN_OR_RETURN(png, enc_.Part.Continue(thrice - 1));
      }
      if (!png) return CellTile{Kind::kJPEG, enc_.JpegOut};
    }
    return CellTile{Kind::kPNG, enc_.PartOut};
  }

  // A group of cells of one kind as one image; false when longer than limit.
  base::Result<bool> Group(Kind kind, const Rect& r, std::size_t limit) {
    if (kind == Kind::kPNG) {
      QUARN_RETURN_IF_ERROR(enc_.Part.Start(image(r), enc_.PartOut));
      return enc_.Part.Continue(limit);
    }
    QUARN_RETURN_IF_ERROR(codec::EncodeJPEG(enc_.JPEG, image(r), enc_.JpegOut));
    return enc_.JpegOut.size() <= limit;
  }
  const base::Bytes& GroupOut(Kind kind) const {
    return kind == Kind::kPNG ? enc_.PartOut : enc_.JpegOut;
  }

 private:
  codec::Image image(const Rect& r) const {
    // Differences in 64 bits: an origin far out must not wrap.
    return {pixels_.data() + (std::ptrdiff_t{r.MinY} - origin_y_) * stride_ +
                (std::ptrdiff_t{r.MinX} - origin_x_) * 4,
            stride_, r.Dx(), r.Dy()};
  }

  TileEncoder& enc_;
  base::ByteView pixels_;
  int stride_;
  int origin_x_;
  int origin_y_;
};

// Whether the picture area given to EncodeRun holds every pixel of r.
bool covers(base::ByteView pixels, int stride, int origin_x, int origin_y, const Rect& r) {
  if (r.MinX < origin_x || r.MinY < origin_y || stride < 0) return false;
  const std::int64_t row_bytes = (std::int64_t{r.MaxX} - origin_x) * 4;
  if (row_bytes > stride) return false;
  const std::int64_t end = (std::int64_t{r.MaxY} - 1 - origin_y) * stride + row_bytes;
  return end <= static_cast<std::int64_t>(pixels.size());
}

}  // namespace

base::Result<std::vector<Tile>> Grid::EncodeRun(base::ByteView pixels, int stride, int origin_x,
                                                int origin_y, Run run) const {
  if (run.H != 1 || !Fits(run)) return base::Fail(ErrRunShape);
  const Rect whole = Pixels(run);
  if (!covers(pixels, stride, origin_x, origin_y, whole)) return base::Fail(ErrRunPixels);

  auto enc = encoders().Take();
  RunCoder coder(*enc, pixels, stride, origin_x, origin_y);

  // A single cell is a cell like any other.
  if (run.W == 1) {
    QUARN_ASSIGN_OR_RETURN(CellTile cell, coder.Cell(whole));
    return std::vector<Tile>{Tile{run, cell.Kind, std::move(cell.Data)}};
  }
  // Several cells as one PNG when that is small. Past that its PNG is used
  // only as the merge of every cell, within the merge limit, so the trial
  // pauses here and goes on only if that merge comes up.
  QUARN_ASSIGN_OR_RETURN(const bool whole_small,
                         coder.StartWhole(whole, std::min(smallPNGMax(whole), kMergedLimit)));
  if (whole_small) return std::vector<Tile>{Tile{run, Kind::kPNG, coder.WholeOut()}};

  auto cell_rect = [&](int from, int count) { return Pixels(Run{run.X + from, run.Y, count, 1}); };

  std::vector<CellTile> cells;
  cells.reserve(static_cast<std::size_t>(run.W));
  for (int c = 0; c < run.W; ++c) {
    QUARN_ASSIGN_OR_RETURN(CellTile cell, coder.Cell(cell_rect(c, 1)));
    cells.push_back(std::move(cell));
  }

  // Neighbours of one kind merge while the group stays within the limit.
  std::vector<Tile> tiles;
  for (std::size_t j = 0; j < cells.size();) {
    std::size_t end = j + 1;
    std::size_t sum = cells[j].Data.size();
    while (end < cells.size() && cells[end].Kind == cells[j].Kind &&
           sum + cells[end].Data.size() <= kMergedLimit) {
      sum += cells[end].Data.size();
      ++end;
    }
    const int first = static_cast<int>(j), count = static_cast<int>(end - j);
    bool merged = false;
    if (count > 1 && count == run.W && cells[j].Kind == Kind::kPNG) {
      QUARN_ASSIGN_OR_RETURN(const bool fits, coder.ContinueWhole(kMergedLimit));
      if (fits) {
        tiles.push_back(Tile{run, Kind::kPNG, std::move(coder.WholeOut())});
        merged = true;
      }
    } else if (count > 1) {
      QUARN_ASSIGN_OR_RETURN(const bool fits,
                             coder.Group(cells[j].Kind, cell_rect(first, count), kMergedLimit));
      if (fits) {
        tiles.push_back(Tile{Run{run.X + first, run.Y, count, 1}, cells[j].Kind,
                             coder.GroupOut(cells[j].Kind)});
        merged = true;
      }
    }
    if (!merged) {
      for (std::size_t k = j; k < end; ++k) {
        tiles.push_back(Tile{Run{run.X + static_cast<int>(k), run.Y, 1, 1}, cells[k].Kind,
                             std::move(cells[k].Data)});
      }
    }
    j = end;
  }
  return tiles;
}

}  // namespace quarn::exact
