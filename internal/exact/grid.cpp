/*
 * Does the arithmetic between cells, pixels and cell sets. Cells are numbered row by row as y *
 * Cols() + x; Runs and Bounds turn those numbers back into cell rectangles, and Pixels turns a
 * cell rectangle into pixels cut to the picture. Pixels does no checking of its own and needs a
 * run that Fits accepts.
 */
#include "internal/exact/grid.h"

#include <algorithm>
#include <bit>

namespace quarn::exact {

Rect Rect::Union(const Rect& o) const {
  if (o.Empty()) return *this;
  if (Empty()) return o;
  return {std::min(MinX, o.MinX), std::min(MinY, o.MinY), std::max(MaxX, o.MaxX),
          std::max(MaxY, o.MaxY)};
}

Rect Rect::Intersect(const Rect& o) const {
  Rect r{std::max(MinX, o.MinX), std::max(MinY, o.MinY), std::min(MaxX, o.MaxX),
         std::min(MaxY, o.MaxY)};
  // Rectangles that do not meet would give a minimum beyond the maximum; they all become the same
  // zero Rect instead.
  return r.Empty() ? Rect{} : r;
}

Set Grid::Full() const {
  Set s(Cells());
  s.Fill();
  return s;
}

// X equal to Cols() passes its own test, but then leaves no room for a W of at least 1.
bool Grid::Fits(const Run& run) const {
  // Each side on its own, so that no sum can overflow.
  return run.W >= 1 && run.H >= 1 && run.X >= 0 && run.Y >= 0 && run.X <= Cols() &&
         run.Y <= Rows() && run.W <= Cols() - run.X && run.H <= Rows() - run.Y;
}

Rect Grid::Pixels(const Run& run) const {
  // 64-bit sums: a cell on the edge may reach past the largest int.
  auto end = [](int first, int count, int limit) {
    return static_cast<int>(
        std::min<std::int64_t>((std::int64_t{first} + count) * kCellSize, limit));
  };
  return {run.X * kCellSize, run.Y * kCellSize, end(run.X, run.W, Width),
          end(run.Y, run.H, Height)};
}

std::vector<Run> Grid::Runs(const Set& set) const {
  std::vector<Run> runs;
  // A set made for a grid of another size gives no runs, since its cell numbers would mean other
  // places.
  if (set.Size() != Cells() || !set.Any()) return runs;
  const int cols = Cols();
  for (int y = 0; y < Rows(); ++y) {
    const std::int64_t row = std::int64_t{y} * cols;
    for (int x = 0; x < cols;) {
      if (!set.Has(row + x)) {
        ++x;
        continue;
      }
      int w = 1;
      while (x + w < cols && w < 8 && set.Has(row + x + w)) ++w;
      runs.push_back({x, y, w, 1});
      x += w;
    }
  }
  return runs;
}

std::pair<Run, bool> Grid::Bounds(const Set& set) const {
  const int cols = Cols();
  if (set.Size() != Cells() || cols == 0) return {Run{}, false};
  int min_x = cols, min_y = Rows(), max_x = -1, max_y = -1;
  const auto words = set.Words();
  for (std::size_t w = 0; w < words.size(); ++w) {
    // Visits only the set bits: bits & (bits - 1) drops the lowest one. Bit 2 of word 1 is cell
    // 66.
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      const std::int64_t i = static_cast<std::int64_t>(w) * 64 + std::countr_zero(bits);
      const int x = static_cast<int>(i % cols), y = static_cast<int>(i / cols);
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  if (max_x < 0) return {Run{}, false};
  return {Run{min_x, min_y, max_x - min_x + 1, max_y - min_y + 1}, true};
}

}  // namespace quarn::exact
