/*
 * Draws the cursor by calculation, as rings around the centre, without a stored image. The side is
 * clamped first, then fixes the ring radii once for the whole picture, and each pixel blends the
 * shades found at its samples' distances from the centre.
 */
#include "client/internal/control/touch_cursor.h"

#include <algorithm>
#include <cmath>

namespace quarn::control {

namespace {

struct Shade {
  double R, G, B, Weight;
};

struct Radii {
  double Dot, DotRing, InnerDisc, Disc, Outline, Shadow;
};

// Radii scale with the side but have minimum widths, so thin rings survive in small pictures. They
// must keep growing from Dot to Shadow, because shadeAt takes the first that fits; pressed at side
// 16, DotRing is 3.1, InnerDisc 3.4 and Disc 5.6.
Radii radiiFor(double n, bool pressed) {
  Radii r{};
  r.Dot = std::max(2.1, 0.048 * n);
  r.DotRing = r.Dot + std::max(1.0, 0.022 * n);
  r.Disc = (pressed ? 0.35 : 0.41) * n;
  r.InnerDisc = r.Disc - std::max(2.2, 0.052 * n);
  r.Outline = r.Disc + std::max(1.2, 0.025 * n);
  r.Shadow = r.Outline + std::max(2.2, 0.048 * n);
  return r;
}

// The colour and weight of a sample at distance d from the centre.
Shade shadeAt(double d, const Radii& r, bool pressed) {
  if (d <= r.Dot) return {255, 255, 255, pressed ? 0.98 : 0.94};
  if (d <= r.DotRing) return {12, 22, 36, 0.72};
  if (d <= r.InnerDisc) return {94, 234, 192, pressed ? 0.44 : 0.24};
  if (d <= r.Disc) {
    return pressed ? Shade{175, 255, 226, 0.98} : Shade{248, 253, 255, 0.94};
  }
  if (d <= r.Outline) return {12, 22, 36, 0.78};
  if (d <= r.Shadow) {
    // Fades from 1 at the outline to 0 at the shadow's rim; halfway the weight is 0.38 * 0.25 =
    // 0.095.
    double f = 1 - (d - r.Outline) / (r.Shadow - r.Outline);
    return {12, 22, 36, 0.38 * f * f};
  }
  return {0, 0, 0, 0};
}

std::uint8_t toByte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

// Each pixel is sampled 4 x 4 times; colours are averaged by weight and the
// coverage becomes alpha.
picture::RGBA renderTouchCursor(int n, bool pressed) {
  picture::RGBA img = picture::RGBA::New(n, n);
  const Radii radii = radiiFor(n, pressed);
  const double centre = n / 2.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double r = 0, g = 0, b = 0, weight = 0;
      for (int k = 0; k < 4; ++k) {
        for (int l = 0; l < 4; ++l) {
          double x = j + (l + 0.5) * 0.25 - centre;
          double y = i + (k + 0.5) * 0.25 - centre;
          Shade s = shadeAt(std::hypot(x, y), radii, pressed);
          r += s.R * s.Weight;
          g += s.G * s.Weight;
          b += s.B * s.Weight;
          weight += s.Weight;
        }
      }
      const double coverage = weight / 16;
      // Also keeps the divisions below from dividing by a zero weight.
      if (coverage < 0.004) continue;  // stays fully transparent
      std::uint8_t* px = &img.Pix[img.Offset(j, i)];
      px[0] = toByte(r / weight);
      px[1] = toByte(g / weight);
      px[2] = toByte(b / weight);
      px[3] = toByte(coverage * 255);
    }
  }
  return img;
}

}  // namespace

int TouchCursorSize(int base) {
  if (base < 1) base = 32;
  auto s = static_cast<long>(std::lround(base * 1.5));
  s = std::clamp(s, 48L, 256L);
  // Rounds odd sides up: base 35 gives 53, then 54. The limit 256 is even, so it is not exceeded.
  return static_cast<int>(s + s % 2);
}

picture::RGBA TouchCursorImage(int side, bool pressed) {
  return renderTouchCursor(std::clamp(side, 16, 256), pressed);
}

}  // namespace quarn::control
