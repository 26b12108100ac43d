// Local pointer following: in the "local" pointer mode a window that has
// captured the input draws the remote cursor at the local pointer, and
// when the remote cursor moves by itself it warps the local pointer there
// and then recognises the motion its own warp causes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "client/internal/control/viewport.h"
#include "internal/base/clock.h"
#include "internal/proto/core_messages.h"

namespace quarn::remote_client {

// A warp waits until the local pointer has been still this long.
inline constexpr std::chrono::milliseconds kFollowStill{50};
// A remote position the window itself sent this recently is not followed.
inline constexpr std::chrono::milliseconds kOwnPositionFor{500};
// Motion near the warp target this long after a warp is its echo.
inline constexpr std::chrono::milliseconds kWarpEchoFor{250};
// How near, in window pixels on each axis.
inline constexpr int kWarpEchoPixels = 2;

// The local pointer of a window (cleared at each session start).
struct LinuxPointer {
  // When the user last moved the local pointer.
  base::SteadyTime LastLocal{};
  // The remote cursor report last taken into account.
  proto::CursorPos Remote;
  // The remote cursor shape's hash of the previous frame.
  std::uint64_t Shape = 0;
  // Where the last warp put the pointer, and until when motion near it is
  // the warp's echo.
  picture::Point WarpPoint;
  base::SteadyTime WarpUntil{};

  bool WarpEcho(picture::Point p, base::SteadyTime now) const;
  // A move or drag event: records a genuine local move unless it is an echo.
  void Moved(picture::Point p, base::SteadyTime now);
};

// The remote cursor to draw: in the local mode while captured, the report
// at the local pointer mapped through `viewport` (hidden when it does not
// map); otherwise the report as it is.
proto::CursorPos PictureCursorFor(const proto::CursorPos& report, bool local_mode, bool captured,
                                  picture::Point pointer, const control::Viewport& viewport);

// What one frame's follow reads of the window.
struct FollowFacts {
  const proto::CursorPos* Report = nullptr;
  // The current shape's hash; none: no shape yet, nothing happens.
  std::optional<std::uint64_t> ShapeHash;
  bool LocalMode = false;
  bool Captured = false;
  bool Focused = false;
  std::uint8_t Buttons = 0;  // held on the picture
  bool WarpSupported = false;
  picture::Point Pointer;  // window pixels
  const control::Viewport* Viewport = nullptr;
  float PxPerDp = 1;
  base::SteadyTime Now{};
  // The sender's record of its own pointer positions; null without a sender.
  std::function<bool(int x, int y, base::SteadyTime since)> SentNear;
  // Asks for a warp to surface coordinates (dp); true when it went out.
  std::function<bool(double x, double y)> Warp;
};

// The once-per-frame follow: warps the local pointer to a new remote cursor
// position once the local pointer has been still for 50 ms.
void FollowPointer(LinuxPointer& pointer, const FollowFacts& in);

// Whether a remote report waits to be followed (for the wake-up plan).
bool FollowPending(const LinuxPointer& pointer, const proto::CursorPos& report);

}  // namespace quarn::remote_client
