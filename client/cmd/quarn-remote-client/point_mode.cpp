/*
 * Turns toolkit pointer events into the Points to send, collected in a PointStep that is often
 * empty. Both routes map positions through the viewport and leave the meaning of hovers, clears
 * and cancels to the PointTracker. RemoteMouse.Buttons holds the buttons as of the last event
 * taken in, and presses and releases are found by comparing with it, so events must arrive in
 * order. The assist route also keeps Inside and InkDown in AssistPointer and hands marker ink to
 * AssistInput.
 */
#include "client/cmd/quarn-remote-client/point_mode.h"

namespace quarn::remote_client {

namespace {

constexpr std::uint8_t kPrimary = 1;
constexpr std::uint8_t kSecondary = 2;

void add(PointStep& step, std::optional<proto::Point> p) {
  if (p) step.Send.push_back(*p);
}

// One event can yield several points: the move that turns a press into a drag gives both the
// drag's start and its first position.
void add(PointStep& step, std::vector<proto::Point> points) {
  for (proto::Point& p : points) step.Send.push_back(p);
}

}  // namespace

std::string PointingHint(bool show_hints, bool pointing_available, std::string_view pointing_text) {
  std::string text;
  if (show_hints) text = i18n::Known(pointing_available ? kPointingHint : kViewOnlyHint);
  if (pointing_available || pointing_text.empty()) return text;
  // The line break only separates two texts. With hints off, "Not allowed" stands alone without an
  // empty line above it.
  if (!text.empty()) text += "\n";
  text += pointing_text;
  return text;
}

PointStep PointingEvent(RemoteMouse& state, control::PointTracker& tracker,
                        const toolkit::PointerEvent& event, const control::Viewport& vp,
                        bool pointing) {
  PointStep step;
  const int x = RoundPixel(event.X);
  const int y = RoundPixel(event.Y);
  // Stays above the pointing check, so the touch cursor follows the pointer even when nothing may
  // be sent.
  if (event.Kind == toolkit::PointerKind::kMove || event.Kind == toolkit::PointerKind::kDrag) {
    state.Position = {TruncPixel(event.X), TruncPixel(event.Y)};
  }
  if (!pointing) return step;

  switch (event.Kind) {
    case toolkit::PointerKind::kCancel:
      state.Buttons = 0;
      add(step, tracker.Cancel());
      break;
    case toolkit::PointerKind::kPress:
    case toolkit::PointerKind::kRelease: {
      const std::uint8_t now = event.Buttons & kForwardedButtons;
      // XOR leaves just the buttons that differ. With primary held (1), pressing secondary gives
      // now 3 and changed 2, so the primary branch is not entered a second time.
      const std::uint8_t changed = state.Buttons ^ now;
      state.Buttons = now;
      if ((changed & kPrimary) != 0) {
        if ((now & kPrimary) == 0) {
          add(step, tracker.LeftUp(x, y, vp));
        } else {
          // Off the picture the press is not recorded: its release sends
          // nothing.
          (void)tracker.LeftDown(x, y, vp);
        }
      }
      // Only the release acts; a secondary press is merely remembered in state.Buttons.
      if ((changed & kSecondary) != 0 && (now & kSecondary) == 0)
        add(step, tracker.RightUp(x, y, vp));
      break;
    }
    case toolkit::PointerKind::kMove:
    case toolkit::PointerKind::kDrag:
      add(step, tracker.Move(x, y, vp));
      break;
    case toolkit::PointerKind::kScroll:
      break;
  }
  return step;
}

PointStep AssistEvent(RemoteMouse& state, AssistPointer& assist, control::PointTracker& tracker,
                      AssistInput& tool, const toolkit::PointerEvent& event,
                      const control::Viewport& vp, bool shift) {
  PointStep step;
  const int x = RoundPixel(event.X);
  const int y = RoundPixel(event.Y);
  switch (event.Kind) {
    case toolkit::PointerKind::kCancel:
      assist.Inside = false;
      add(step, tracker.Cancel());
      // A cancelled pointer never brings its release here: end a stroke
      // under way rather than leave it open.
      state.Buttons = 0;
      if (assist.InkDown) {
        tool.EndInk();
        assist.InkDown = false;
      }
      break;
    case toolkit::PointerKind::kPress:
      // state.Buttons still holds the buttons from before this event, so a second button pressed
      // while primary is down starts no new stroke. The tracker is not told of the press, which is
      // why later drags still go out as hovers.
      if (tool.InkMode() && (state.Buttons & kPrimary) == 0 && (event.Buttons & kPrimary) != 0) {
        if (const auto at = vp.Map(x, y, false)) {
          assist.InkDown = true;
          tool.AddInk(*at, shift);
        }
      }
      state.Buttons = event.Buttons & kForwardedButtons;
      break;
    case toolkit::PointerKind::kRelease: {
      const std::uint8_t b = event.Buttons;
      if ((state.Buttons & kSecondary) != 0 && (b & kSecondary) == 0) {
        // RightUp gives nothing when the release is not on the picture, and the tool then keeps
        // its bubble and text.
        if (auto clear = tracker.RightUp(x, y, vp)) {
          step.Send.push_back(*clear);
          tool.Cleared();
        }
      }
      // Tests InkDown and not InkMode, so a stroke also ends properly if the tool left Marker mode
      // midway.
      if ((state.Buttons & kPrimary) != 0 && (b & kPrimary) == 0 && assist.InkDown) {
        if (const auto at = vp.Map(x, y, true)) tool.AddInk(*at, shift);
        // The stroke ends even with no picture left to clamp to, so the
        // tool never waits for a release that already came.
        tool.EndInk();
        assist.InkDown = false;
      }
      state.Buttons = b & kForwardedButtons;
      break;
    }
    case toolkit::PointerKind::kMove:
    case toolkit::PointerKind::kDrag:
      state.Position = {TruncPixel(event.X), TruncPixel(event.Y)};
      // Mapping without clamping makes excluded areas count as outside. The stroke below clamps
      // instead, so its ink continues along the edge.
      assist.Inside = vp.Map(x, y, false).has_value();
      assist.At = {x, y};
      add(step, tracker.Move(x, y, vp));
      if (assist.InkDown) {
        if (const auto at = vp.Map(x, y, true)) tool.AddInk(*at, shift);
      }
      break;
    case toolkit::PointerKind::kScroll:
      break;
  }
  return step;
}

PointStep AssistLeave(AssistPointer& assist, control::PointTracker& tracker) {
  PointStep step;
  // Inside lets one leave through: a second call finds it false and sends nothing.
  if (!assist.Inside) return step;
  assist.Inside = false;
  add(step, tracker.Cancel());
  return step;
}

}  // namespace quarn::remote_client
