// Units of the window interface: sizes in dp and text in sp become whole
// device pixels with the window's scale.
#pragma once

#include <cmath>
#include <cstdint>

#include <imgui.h>

#include "client/internal/toolkit/palette.h"

namespace quarn::toolkit {

// Pixels per dp and per sp of one frame.
struct Metric {
  float PxPerDp = 1;
  float PxPerSp = 1;

  int Dp(float dp) const { return static_cast<int>(std::lround(dp * PxPerDp)); }
  // Dp as a float, for ImGui's coordinates.
  float Px(float dp) const { return static_cast<float>(Dp(dp)); }
  int Sp(float sp) const { return static_cast<int>(std::lround(sp * PxPerSp)); }
};

// A rectangle in device pixels from (X0, Y0) inclusive to (X1, Y1) exclusive.
struct Rect {
  int X0 = 0;
  int Y0 = 0;
  int X1 = 0;
  int Y1 = 0;

  bool Contains(int x, int y) const { return x >= X0 && x < X1 && y >= Y0 && y < Y1; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The rectangle spanned by two corners, whatever their order.
inline Rect Normalized(int x0, int y0, int x1, int y1) {
  return Rect{x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1, x0 < x1 ? x1 : x0, y0 < y1 ? y1 : y0};
}

inline ImU32 ToImColor(Color c) { return IM_COL32(c.R, c.G, c.B, c.A); }
inline ImVec4 ToImVec4(Color c) {
  return ImVec4(c.R / 255.0f, c.G / 255.0f, c.B / 255.0f, c.A / 255.0f);
}

}  // namespace quarn::toolkit
