// Points, pixel rectangles and RGBA pictures of the session window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base/stream.h"

namespace quarn::picture {

// A position or a size in pixels.
struct Point {
  int X = 0;
  int Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A pixel rectangle [Min.X, Max.X) x [Min.Y, Max.Y): the left and top edges
// belong to it, the right and bottom edges do not.
struct Rect {
  Point Min;
  Point Max;

  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  bool Contains(Point p) const {
    return p.X >= Min.X && p.X < Max.X && p.Y >= Min.Y && p.Y < Max.Y;
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline Rect MakeRect(int x0, int y0, int x1, int y1) { return Rect{{x0, y0}, {x1, y1}}; }

// A picture of 4 bytes a pixel: red, green, blue and alpha, not
// premultiplied. Pix[0] is the pixel at Bounds' top-left.
struct RGBA {
  Rect Bounds;
  int Stride = 0;  // bytes from one row to the next
  base::Bytes Pix;

  // A transparent black picture with Bounds (0, 0)-(width, height); sizes
  // below 0 count as 0.
  static RGBA New(int width, int height);

  // Pix holds every row of Bounds at Stride (a picture from elsewhere is
  // checked with this before its pixels are read).
  bool Valid() const;
  // The offset in Pix of pixel (x, y), which lies inside Bounds.
  std::size_t Offset(int x, int y) const {
    return static_cast<std::size_t>(y - Bounds.Min.Y) * static_cast<std::size_t>(Stride) +
           static_cast<std::size_t>(x - Bounds.Min.X) * 4;
  }
};

}  // namespace quarn::picture
