// The tile encoder: a run of cells as one PNG when that is small, else cell by
// cell as PNG or JPEG, with neighbours of one kind merged again while small.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/exact/codec.h"
#include "internal/exact/grid.h"
#include "internal/exact/pool.h"

namespace quarn::exact {

namespace {

// A tile that covers more than one cell is never larger than this.
constexpr std::size_t kMergedLimit = 16384;
// A PNG is taken as good when it needs less than half a byte a pixel.
bool smallPNG(std::size_t size, const Rect& r) {
  return 0.5 * r.Dx() * r.Dy() > static_cast<double>(size);
}

// Reusable work record of one EncodeRun call.
struct TileEncoder {
  codec::JpegHandle JPEG{true};
  base::Bytes Out;  // emptied before each image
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

  // Encodes the rectangle into the encoder's output buffer.
  base::Status Encode(Kind kind, const Rect& r) {
    return kind == Kind::kPNG ? codec::EncodePNG(image(r), enc_.Out)
                              : codec::EncodeJPEG(enc_.JPEG, image(r), enc_.Out);
  }
  base::Result<bool> EncodePNGWithin(const Rect& r, std::size_t limit) {
    return codec::EncodePNGWithin(image(r), limit, enc_.Out);
  }
  const base::Bytes& Out() const { return enc_.Out; }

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

  // Several cells as one PNG are used only within the merge limit, so that
  // encode stops once past it; a single cell's PNG is wanted whole.
  bool whole_fits = true;
  if (run.W == 1) {
    QUARN_RETURN_IF_ERROR(coder.Encode(Kind::kPNG, whole));
  } else {
    QUARN_ASSIGN_OR_RETURN(whole_fits, coder.EncodePNGWithin(whole, kMergedLimit));
  }
  if (whole_fits && smallPNG(coder.Out().size(), whole)) {
    return std::vector<Tile>{Tile{run, Kind::kPNG, coder.Out()}};
  }
  // Kept: a merge of every cell as PNG is these very bytes again.
  base::Bytes whole_png;
  if (whole_fits) whole_png = coder.Out();

  auto cell_rect = [&](int from, int count) { return Pixels(Run{run.X + from, run.Y, count, 1}); };

  // Each cell on its own: PNG unless JPEG is at most a third of it.
  std::vector<CellTile> cells;
  cells.reserve(static_cast<std::size_t>(run.W));
  for (int c = 0; c < run.W; ++c) {
    const Rect r = cell_rect(c, 1);
    if (run.W > 1) QUARN_RETURN_IF_ERROR(coder.Encode(Kind::kPNG, r));  // else: done above
    CellTile cell{Kind::kPNG, coder.Out()};
    if (!smallPNG(cell.Data.size(), r)) {
      QUARN_RETURN_IF_ERROR(coder.Encode(Kind::kJPEG, r));
      if (cell.Data.size() >= 3 * coder.Out().size()) cell = CellTile{Kind::kJPEG, coder.Out()};
    }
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
      if (whole_fits) {
        tiles.push_back(Tile{run, Kind::kPNG, std::move(whole_png)});
        merged = true;
      }
    } else if (count > 1) {
      const Rect group = cell_rect(first, count);
      bool fits = true;
      if (cells[j].Kind == Kind::kPNG) {
        QUARN_ASSIGN_OR_RETURN(fits, coder.EncodePNGWithin(group, kMergedLimit));
      } else {
        QUARN_RETURN_IF_ERROR(coder.Encode(Kind::kJPEG, group));
      }
      if (fits && coder.Out().size() <= kMergedLimit) {
        tiles.push_back(Tile{Run{run.X + first, run.Y, count, 1}, cells[j].Kind, coder.Out()});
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
