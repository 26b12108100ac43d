#include "client/internal/control/point_tracker.h"

#include <cstdlib>

namespace quarn::control {

namespace {
// Window pixels the pointer must move from the press to start a drag.
constexpr int kDragThreshold = 4;
}  // namespace

proto::Point PointTracker::point(proto::PointAction action, Point at) const {
  proto::Point p;
  p.Action = action;
  p.Generation = gen_;
  p.X = at.X;
  p.Y = at.Y;
  return p;
}

void PointTracker::SetGeneration(std::uint64_t generation) {
  if (generation == gen_) return;
  gen_ = generation;
  down_ = false;
  dragged_ = false;
}

std::vector<proto::Point> PointTracker::Move(int x, int y, const Viewport& vp) {
  std::vector<proto::Point> out;
  auto mapped = vp.Map(x, y, down_);
  if (!mapped) {
    if (!down_ && hover_) {
      hover_ = false;
      out.push_back(point(proto::PointAction::kLeave, Point{}));
    }
    return out;
  }
  if (!down_) {
    hover_ = true;
    out.push_back(point(proto::PointAction::kHover, *mapped));
  } else if (dragged_) {
    out.push_back(point(proto::PointAction::kDragMove, *mapped));
  } else if (std::abs(std::int64_t{x} - down_raw_.X) >= kDragThreshold ||
             std::abs(std::int64_t{y} - down_raw_.Y) >= kDragThreshold) {
    dragged_ = true;
    out.push_back(point(proto::PointAction::kDragStart, down_remote_));
    out.push_back(point(proto::PointAction::kDragMove, *mapped));
  }
  return out;
}

bool PointTracker::LeftDown(int x, int y, const Viewport& vp) {
  auto mapped = vp.Map(x, y, false);
  if (!mapped) return false;
  down_ = true;
  dragged_ = false;
  down_raw_ = Point{x, y};
  down_remote_ = *mapped;
  return true;
}

std::optional<proto::Point> PointTracker::LeftUp(int x, int y, const Viewport& vp) {
  if (!down_) return std::nullopt;
  // Clamped after a drag only: a click released off the picture is no click.
  const bool was_drag = dragged_;
  auto mapped = vp.Map(x, y, was_drag);
  down_ = false;
  dragged_ = false;
  if (was_drag) {
    // A drag always ends, so the remote closes its stroke; with no picture
    // left to map onto it ends where it began rather than at the origin.
    return point(proto::PointAction::kDragEnd, mapped.value_or(down_remote_));
  }
  if (!mapped) return std::nullopt;
  return point(proto::PointAction::kClick, down_remote_);
}

std::optional<proto::Point> PointTracker::RightUp(int x, int y, const Viewport& vp) const {
  if (!vp.Map(x, y, false)) return std::nullopt;
  return point(proto::PointAction::kClear, Point{});
}

std::optional<proto::Point> PointTracker::Cancel() {
  const bool active = hover_ || down_ || dragged_;
  hover_ = false;
  down_ = false;
  dragged_ = false;
  if (!active) return std::nullopt;
  return point(proto::PointAction::kLeave, Point{});
}

}  // namespace quarn::control
