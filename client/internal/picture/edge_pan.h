// Panning of a scrolled picture while the local pointer rests near an edge
// of the view.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "client/internal/picture/rect.h"
#include "internal/base/context.h"

namespace quarn::picture {

// The session window's pan: a zone of 16 dp along each edge and a speed of
// 900 dp per second at the very edge, converted to pixels by the window; it
// pans only one to one and stops the pan in the other modes.
inline constexpr int kPanZoneDp = 16;
inline constexpr double kPanSpeedDp = 900;

struct PanVelocity {
  double X = 0;  // pixels per second
  double Y = 0;
  friend bool operator==(const PanVelocity&, const PanVelocity&) = default;
};

struct PanStep {
  Point Offset;
  bool Panning = false;
};

class EdgePan {
 public:
  int Zone = 0;      // width of the sensitive border in pixels
  double Speed = 0;  // pixels per second at the very edge

  // The pan speed for the pointer: quadratic in how deep it is in the zone,
  // towards the nearer edge that still has room to scroll. Zero outside the
  // view, over an excluded rectangle, or with a Zone below 1.
  PanVelocity Velocity(Point pointer, const Rect& view, int room_left, int room_up, int room_right,
                       int room_down, std::span<const Rect> excluded) const;

  // One step at `now`: the scroll offset moved by the velocity over the time
  // since the previous step (at most 50 ms; 1/60 s for the first), the
  // fractions carried to the next step, the result kept to 0..maximum.
  // Panning is true for every step with a velocity, even one that moved less
  // than a pixel; without a velocity the pan stops.
  PanStep Step(base::SteadyTime now, Point offset, Point maximum, Point pointer, const Rect& view,
               std::span<const Rect> excluded);

  // Forgets the previous step and the carried fractions.
  void Stop();

 private:
  std::optional<base::SteadyTime> last_;
  std::array<double, 2> rest_{};
};

}  // namespace quarn::picture
