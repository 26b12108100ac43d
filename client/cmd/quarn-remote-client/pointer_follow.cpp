/*
 * Decides what remote cursor to draw and, once per frame, whether to warp the local pointer to it.
 * LinuxPointer carries the state between frames: Moved stamps the user's own motion, FollowPointer
 * waits for that to settle, and a warp that went out arms WarpEcho so Moved ignores the motion it
 * causes.
 */
#include "client/cmd/quarn-remote-client/pointer_follow.h"

#include <cstdlib>

namespace quarn::remote_client {
namespace {

bool near(int a, int b) {
  // Widened first, since the difference of two distant ints could overflow.
  return std::llabs(static_cast<long long>(a) - static_cast<long long>(b)) <= kWarpEchoPixels;
}

bool sameReport(const proto::CursorPos& a, const proto::CursorPos& b) {
  return a.TimestampUs == b.TimestampUs && a.Visible == b.Visible && a.X == b.X && a.Y == b.Y &&
         a.ShapeHash == b.ShapeHash;
}

}  // namespace

bool LinuxPointer::WarpEcho(picture::Point p, base::SteadyTime now) const {
  return now < WarpUntil && near(p.X, WarpPoint.X) && near(p.Y, WarpPoint.Y);
}

void LinuxPointer::Moved(picture::Point p, base::SteadyTime now) {
  if (!WarpEcho(p, now)) LastLocal = now;
}

proto::CursorPos PictureCursorFor(const proto::CursorPos& report, bool local_mode, bool captured,
                                  picture::Point pointer, const control::Viewport& viewport) {
  proto::CursorPos shown = report;
  if (!local_mode || !captured) return shown;
  if (const auto at = viewport.Map(pointer.X, pointer.Y, false)) {
    shown.X = at->X;
    shown.Y = at->Y;
  } else {
    shown.Visible = false;
  }
  return shown;
}

bool FollowPending(const LinuxPointer& pointer, const proto::CursorPos& report) {
  return !sameReport(pointer.Remote, report);
}

void FollowPointer(LinuxPointer& pointer, const FollowFacts& in) {
  if (!in.ShapeHash || in.Report == nullptr) return;
  const std::uint64_t previous = pointer.Shape;
  pointer.Shape = *in.ShapeHash;
  const proto::CursorPos& report = *in.Report;
  // A report that comes with a new shape is not followed: the shape change
  // usually means the remote program moved the cursor on purpose.
  const bool considered = in.LocalMode && in.Captured && in.Focused && in.Buttons == 0 &&
                          report.Visible && *in.ShapeHash == previous &&
                          FollowPending(pointer, report) && in.WarpSupported;
  if (considered) {
    // Considered again on a later frame, once the local pointer is still.
    if (in.Now - pointer.LastLocal < kFollowStill) return;
    const bool on_picture =
        in.Viewport != nullptr && in.Viewport->Map(in.Pointer.X, in.Pointer.Y, false).has_value();
    const bool own = in.SentNear && in.SentNear(report.X, report.Y, in.Now - kOwnPositionFor);
    if (on_picture && !own) {
      if (const auto to = in.Viewport->Unmap(report.X, report.Y)) {
        const float scale = in.PxPerDp > 0 ? in.PxPerDp : 1;
        // The echo window opens only if the warp went out; otherwise real motion near the target
        // would be ignored.
        if (in.Warp &&
            in.Warp(static_cast<double>(to->X) / scale, static_cast<double>(to->Y) / scale)) {
          pointer.WarpPoint = *to;
          pointer.WarpUntil = in.Now + kWarpEchoFor;
        }
      }
    }
  }
  // Reached whether or not a warp was made. A report passed over, say because a button was held,
  // is therefore not followed later.
  pointer.Remote = report;
}

}  // namespace quarn::remote_client
