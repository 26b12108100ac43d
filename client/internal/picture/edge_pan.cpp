/*
 * Turns a pointer resting near an edge of the view into scroll movement. Step asks Velocity for a
 * speed on each axis, multiplies it by the time since the previous step and returns the new
 * offset. The time and the fractions of a pixel live in the object between steps, so one object
 * should follow one pan, and Stop clears both.
 */
#include "client/internal/picture/edge_pan.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quarn::picture {

namespace {

// The speed at `depth` pixels from an edge; 0 outside the zone.
double edgeSpeed(int zone, double speed, int depth) {
  if (depth >= zone) return 0;
  // Depth 4 in a zone of 16 gives t = 0.75, so a speed of 900 becomes 506.25.
  double t = static_cast<double>(zone - depth) / zone;
  return speed * t * t;
}

// Towards the near edge when it has room, else towards the far edge.
double axisVelocity(int zone, double speed, int from_near, int from_far, int room_near,
                    int room_far) {
  double v = edgeSpeed(zone, speed, from_near);
  if (v > 0 && room_near > 0) return -v;
  v = edgeSpeed(zone, speed, from_far);
  return v > 0 && room_far >= 1 ? v : 0;
}

}  // namespace

PanVelocity EdgePan::Velocity(Point pointer, const Rect& view, int room_left, int room_up,
                              int room_right, int room_down, std::span<const Rect> excluded) const {
  if (Zone < 1 || !view.Contains(pointer)) return {};
  for (const Rect& r : excluded) {
    if (r.Contains(pointer)) return {};
  }
  // Max is exclusive, so the last pixel inside the view has depth 0 and gets the full speed.
  return PanVelocity{axisVelocity(Zone, Speed, pointer.X - view.Min.X, view.Max.X - 1 - pointer.X,
                                  room_left, room_right),
                     axisVelocity(Zone, Speed, pointer.Y - view.Min.Y, view.Max.Y - 1 - pointer.Y,
                                  room_up, room_down)};
}

PanStep EdgePan::Step(base::SteadyTime now, Point offset, Point maximum, Point pointer,
                      const Rect& view, std::span<const Rect> excluded) {
  PanVelocity v = Velocity(pointer, view, offset.X, offset.Y, maximum.X - offset.X,
                           maximum.Y - offset.Y, excluded);
  if (v.X == 0 && v.Y == 0) {
    Stop();
    return PanStep{offset, false};
  }
  double dt = 1.0 / 60;
  if (last_) {
    dt = std::min(std::chrono::duration<double>(now - *last_).count(), 0.05);
  }
  last_ = now;
  auto move = [&](double velocity, double& rest) {
    double e = velocity * dt + rest;
    // Truncating towards zero leaves the rest with the sign of the movement: -8.4375 moves -8 and
    // carries -0.4375.
    double whole = std::trunc(e);
    rest = e - whole;
    return static_cast<int>(whole);
  };
  int mx = move(v.X, rest_[0]);
  int my = move(v.Y, rest_[1]);
  // The lower bound is applied last, so a negative maximum still yields 0.
  Point next{std::max(std::min(offset.X + mx, maximum.X), 0),
             std::max(std::min(offset.Y + my, maximum.Y), 0)};
  return PanStep{next, true};
}

void EdgePan::Stop() {
  last_.reset();
  rest_ = {};
}

}  // namespace quarn::picture
