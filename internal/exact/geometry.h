// Points, pixel rectangles and runs of cells.
#pragma once

namespace quarn::exact {

inline constexpr int kCellSize = 64;

struct Point {
  int X = 0;
  int Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A pixel rectangle [MinX, MaxX) x [MinY, MaxY).
struct Rect {
  int MinX = 0;
  int MinY = 0;
  int MaxX = 0;
  int MaxY = 0;

  int Dx() const { return MaxX - MinX; }
  int Dy() const { return MaxY - MinY; }
  bool Empty() const { return MinX >= MaxX || MinY >= MaxY; }
  // The smallest rectangle holding both; an empty operand adds nothing.
  Rect Union(const Rect& o) const;
  Rect Intersect(const Rect& o) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A rectangle of cells.
struct Run {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  friend bool operator==(const Run&, const Run&) = default;
};

}  // namespace quarn::exact
