// A saved window geometry.
#pragma once

namespace quarn::windowstate {

struct Placement {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  int DPI = 0;
  int WorkX = 0;  // origin of the work area the window was on
  int WorkY = 0;
  bool Maximized = false;

  bool operator==(const Placement&) const = default;
};

}  // namespace quarn::windowstate
