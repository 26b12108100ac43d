// The pointer mode of a session window: the local pointer shown and drawn
// with on the remote screen (hover, click to mark, drag to draw) without
// controlling it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "client/internal/control/viewport.h"
#include "internal/proto/input_messages.h"

namespace quarn::control {

// Idle, hovering, pressed or dragging. A press inside the picture becomes a
// drag once the pointer has moved 4 window pixels or more from it on either
// axis; the release ends either.
class PointTracker {
 public:
  // Written into every Point; the window brings it to the video's
  // generation before each frame's events, so the remote can tell old marks
  // from new. A changed generation forgets a press and its drag: their
  // points belong to the old picture.
  void SetGeneration(std::uint64_t generation);

  // The Points for a pointer move to window (x, y): hover, drag start and
  // move, or leave when the pointer left the picture while hovering.
  std::vector<proto::Point> Move(int x, int y, const Viewport& vp);
  // A left press at (x, y); false, and nothing changes, outside the picture.
  bool LeftDown(int x, int y, const Viewport& vp);
  // The left release: drag end where it was released (clamped to the
  // picture) after a drag, else a click where the press was when the
  // release lies on the picture; none without a press.
  std::optional<proto::Point> LeftUp(int x, int y, const Viewport& vp);
  // The right release: a clear when (x, y) lies on the picture.
  std::optional<proto::Point> RightUp(int x, int y, const Viewport& vp) const;
  // Ends whatever the pointer was doing: a leave when it was hovering,
  // pressed or dragging, and the tracker is idle again.
  std::optional<proto::Point> Cancel();
  bool Down() const { return down_; }
  std::uint64_t Generation() const { return gen_; }

 private:
  proto::Point point(proto::PointAction action, Point at) const;

  std::uint64_t gen_ = 0;
  bool hover_ = false;
  bool down_ = false;
  bool dragged_ = false;
  Point down_raw_;
  Point down_remote_;
};

}  // namespace quarn::control
