// Conversion between window pixels and remote-screen pixels for the picture
// placement of the session window.
#pragma once

#include <optional>
#include <vector>

#include "client/internal/picture/rect.h"

namespace quarn::control {

using picture::Point;
using picture::Rect;

struct Viewport {
  Rect Display;               // window rectangle in which the picture is shown
  Rect Source;                // remote pixels shown there
  std::vector<Rect> Exclude;  // window rectangles that take no input (toolbars)
  std::vector<Rect> Bars;     // window rectangles of the scroll bars

  // The remote pixel whose area holds the centre of window pixel (x, y).
  // Without clamp, none outside Display or over an Exclude rectangle; with
  // clamp the point is first moved into Display and Exclude is ignored.
  std::optional<Point> Map(int x, int y, bool clamp) const;
  // Map, and over a scroll bar the nearest edge of the picture: a wheel
  // turned over a bar still scrolls the remote.
  std::optional<Point> MapWheel(int x, int y, bool clamp) const;
  // The window pixel showing remote pixel (rx, ry); none outside Source or
  // when that pixel lies under an Exclude rectangle.
  std::optional<Point> Unmap(int rx, int ry) const;

 private:
  bool excluded(Point p) const;
};

}  // namespace quarn::control
