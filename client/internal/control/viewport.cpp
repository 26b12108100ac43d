#include "client/internal/control/viewport.h"

#include <algorithm>
#include <cstdint>

namespace quarn::control {

namespace {

// The pixel of an axis of n_to pixels starting at to_min whose area holds
// the centre of pixel `offset` of an axis of n_from pixels. 64-bit, as the
// products pass the int range for large pictures.
int scaleCentre(int offset, int n_from, int to_min, int n_to) {
  std::int64_t v = (std::int64_t{offset} * 2 + 1) * n_to / (std::int64_t{n_from} * 2);
  return to_min + static_cast<int>(std::min<std::int64_t>(v, n_to - 1));
}

bool onAny(const std::vector<Rect>& rects, Point p) {
  return std::any_of(rects.begin(), rects.end(), [&](const Rect& r) { return r.Contains(p); });
}

}  // namespace

bool Viewport::excluded(Point p) const { return onAny(Exclude, p); }

std::optional<Point> Viewport::Map(int x, int y, bool clamp) const {
  if (Display.Empty() || Source.Empty()) return std::nullopt;
  if (clamp) {
    x = std::clamp(x, Display.Min.X, Display.Max.X - 1);
    y = std::clamp(y, Display.Min.Y, Display.Max.Y - 1);
  } else if (!Display.Contains({x, y}) || excluded({x, y})) {
    return std::nullopt;
  }
  return Point{scaleCentre(x - Display.Min.X, Display.Dx(), Source.Min.X, Source.Dx()),
               scaleCentre(y - Display.Min.Y, Display.Dy(), Source.Min.Y, Source.Dy())};
}

std::optional<Point> Viewport::MapWheel(int x, int y, bool clamp) const {
  if (auto p = Map(x, y, clamp)) return p;
  if (excluded({x, y})) return std::nullopt;
  if (onAny(Bars, {x, y})) return Map(x, y, true);
  return std::nullopt;
}

std::optional<Point> Viewport::Unmap(int rx, int ry) const {
  if (Display.Empty() || Source.Empty() || !Source.Contains({rx, ry})) return std::nullopt;
  Point p{scaleCentre(rx - Source.Min.X, Source.Dx(), Display.Min.X, Display.Dx()),
          scaleCentre(ry - Source.Min.Y, Source.Dy(), Display.Min.Y, Display.Dy())};
  if (excluded(p)) return std::nullopt;
  return p;
}

}  // namespace quarn::control
