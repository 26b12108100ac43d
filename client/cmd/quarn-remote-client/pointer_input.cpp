/*
 * Turns toolkit pointer events into remote mouse messages and decides whose events they are.
 * PictureEvents filters the window's events down to those of the picture, and RemoteMouse::Handle
 * maps each one to a remote point, captures on a press, then hands over to buttons or wheel or
 * sends a move itself. The state that matters is Buttons, the held bits as last forwarded: it
 * decides whether positions are clamped and which edges are sent. Held keys go through the host's
 * keyboard before a click or wheel message, so the order of those calls matters.
 */
#include "client/cmd/quarn-remote-client/pointer_input.h"

#include "client/internal/waylandinput/keys.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace quarn::remote_client {
namespace {

// Window coordinates far beyond any screen are held to this, so the
// integer conversions below stay defined.
constexpr float kCoordinateLimit = 1e9f;

// NaN and infinities become 0 before the clamp, because std::clamp would pass a NaN through to the
// integer casts.
float bounded(float v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -kCoordinateLimit, kCoordinateLimit);
}

// Truncated toward zero.
picture::Point truncated(const toolkit::PointerEvent& e) {
  return {static_cast<int>(bounded(e.X)), static_cast<int>(bounded(e.Y))};
}

// Rounded to the nearest integer, halves away from zero.
picture::Point rounded(const toolkit::PointerEvent& e) {
  return {static_cast<int>(std::lround(bounded(e.X))), static_cast<int>(std::lround(bounded(e.Y)))};
}

bool isMove(const toolkit::PointerEvent& e) {
  return e.Kind == toolkit::PointerKind::kMove || e.Kind == toolkit::PointerKind::kDrag;
}

}  // namespace

// For example 12.5 returns 12 and leaves 0.5, while -0.5 returns 0 and stays whole for the next
// call. The clamp comes before the cast, so the cast always fits; units beyond the limit stay in
// the remainder.
std::int16_t TakeWheelUnits(float& remainder) {
  if (!std::isfinite(remainder)) remainder = 0;
  const float whole = std::clamp(std::trunc(remainder), -32767.0f, 32767.0f);
  remainder -= whole;
  return static_cast<std::int16_t>(whole);
}

PointerRoute ChoosePointerRoute(const FrameFacts& f) {
  // Stats may be null here; the Point test is then skipped.
  if (MobileControlActive(f)) return PointerRoute::kPhone;
  if (f.Stats != nullptr && f.Stats->PointStateReceived) return PointerRoute::kPointing;
  if (AssistActive(f)) return PointerRoute::kAssist;
  return PointerRoute::kRemote;
}

bool PictureEvents::Takes(const toolkit::PointerEvent& e, const control::Viewport& viewport) {
  const picture::Point at = truncated(e);
  const bool over = viewport.Display.Contains(at);
  switch (e.Kind) {
    case toolkit::PointerKind::kPress:
      // Only the first press picks the owner. A second button pressed during a drag keeps it,
      // wherever the pointer is by then.
      if (state_ == Press::kNone) state_ = over ? Press::kHere : Press::kElsewhere;
      return state_ == Press::kHere;
    case toolkit::PointerKind::kRelease: {
      // Read before the reset, so the release that lifts the last button still goes to the press's
      // owner. With e.Buttons going 3, 2, 0 the hold survives the 2 and ends at the 0.
      const bool here = state_ == Press::kHere;
      if ((e.Buttons & kForwardedButtons) == 0) state_ = Press::kNone;
      return here;
    }
    case toolkit::PointerKind::kMove:
    case toolkit::PointerKind::kDrag:
      if (state_ != Press::kNone) return state_ == Press::kHere;
      return over;
    case toolkit::PointerKind::kScroll:
      // A scroll neither consults nor changes the press state.
      return over || std::ranges::any_of(viewport.Bars,
                                         [&](const picture::Rect& r) { return r.Contains(at); });
    case toolkit::PointerKind::kCancel: {
      const bool here = state_ == Press::kHere;
      state_ = Press::kNone;
      return here;
    }
  }
  return false;
}

bool AltAlone(const waylandinput::Keyboard& keyboard) {
  const bool alt =
      keyboard.Held(waylandinput::kCodeLeftAlt) || keyboard.Held(waylandinput::kCodeRightAlt);
  if (!alt) return false;
  for (const std::uint32_t other : {waylandinput::kCodeLeftCtrl, waylandinput::kCodeRightCtrl,
                                    waylandinput::kCodeLeftShift, waylandinput::kCodeRightShift,
                                    waylandinput::kCodeLeftSuper, waylandinput::kCodeRightSuper}) {
    if (keyboard.Held(other)) return false;
  }
  return true;
}

void RemoteMouse::Reset() {
  Buttons = 0;
  WheelX = 0;
  WheelY = 0;
}

void RemoteMouse::Handle(const toolkit::PointerEvent& e, const control::Viewport& viewport,
                         int notch_px, RemoteMouseHost& host) {
  // Recorded before the mapping and capture tests, so moves that are never sent still update the
  // position.
  if (isMove(e)) {
    Position = truncated(e);
    host.Moved(Position);
  }
  if (e.Kind == toolkit::PointerKind::kCancel) {
    host.Release();
    return;
  }
  const picture::Point p = rounded(e);
  // Buttons still holds the state before this event, so the release of the last button is clamped
  // like the drag before it. A press is not clamped, otherwise one off the picture would map to
  // its edge.
  const bool clamp = Buttons != 0 && e.Kind != toolkit::PointerKind::kPress;
  const auto mapped = e.Kind == toolkit::PointerKind::kScroll ? viewport.MapWheel(p.X, p.Y, clamp)
                                                              : viewport.Map(p.X, p.Y, clamp);
  const bool press = e.Kind == toolkit::PointerKind::kPress;
  if (!mapped) {
    // A press off the picture (an excluded area over it) gives the input
    // back to the desktop.
    if (press && host.Captured()) host.Release();
    return;
  }
  if (press && !host.Captured()) host.Capture();
  // Asked again because Capture may have been refused. When it succeeds, the same press goes on to
  // the remote.
  if (!host.Captured() || !host.Connected()) return;

  switch (e.Kind) {
    case toolkit::PointerKind::kPress:
    case toolkit::PointerKind::kRelease:
      buttons(e, *mapped, host);
      return;
    case toolkit::PointerKind::kMove:
    case toolkit::PointerKind::kDrag: {
      if (host.WarpEcho(truncated(e))) return;
      auto move = std::make_unique<proto::Pointer>();
      move->Action = proto::PointerAction::kMove;
      move->X = mapped->X;
      move->Y = mapped->Y;
      move->Buttons = Buttons;
      host.Send(std::move(move));
      return;
    }
    case toolkit::PointerKind::kScroll:
      wheel(e, *mapped, notch_px, host);
      return;
    case toolkit::PointerKind::kCancel:
      return;
  }
}

void RemoteMouse::buttons(const toolkit::PointerEvent& e, picture::Point at,
                          RemoteMouseHost& host) {
  const std::uint8_t now = e.Buttons & kForwardedButtons;
  const auto send = [&host](proto::MessagePtr m) { host.Send(std::move(m)); };
  // The primary release that ends a held click goes nowhere.
  if (HeldUp && (e.Buttons & toolkit::kPrimaryButton) == 0 &&
      (Buttons & toolkit::kPrimaryButton) != 0) {
    // The remote got no press for this click, so the new bits are stored without sending; the loop
    // below would otherwise report a release.
    HeldUp = false;
    Buttons = now;
    return;
  }
  // Alt+primary with the agent's assist state: the person at the remote
  // computer is asked to click there; nothing is clicked from here.
  if (e.Kind == toolkit::PointerKind::kPress && now == toolkit::kPrimaryButton && Buttons == 0 &&
      host.HeldClickAllowed() && AltAlone(host.Keys())) {
    host.Keys().TakeShortcut(send);
    host.HeldClick(at);
    HeldUp = true;
    Buttons = now;
    return;
  }
  // Lets the keyboard send a modifier it has held back, so that it arrives ahead of the click.
  host.Keys().MouseEdge(send);
  for (const PointerButtonRow& row : kPointerButtons) {
    // The XOR leaves the changed bits: going from 9 to 25 gives 16, one press. Direction comes
    // from the bit and not from the event kind.
    if (((Buttons ^ now) & row.Bit) == 0) continue;
    auto m = std::make_unique<proto::Pointer>();
    m->Action =
        (e.Buttons & row.Bit) != 0 ? proto::PointerAction::kPress : proto::PointerAction::kRelease;
    m->Button = row.Button;
    m->X = at.X;
    m->Y = at.Y;
    m->Buttons = now;
    host.Send(std::move(m));
  }
  Buttons = now;
}

void RemoteMouse::wheel(const toolkit::PointerEvent& e, picture::Point at, int notch_px,
                        RemoteMouseHost& host) {
  // With 48 pixels a notch this is 2.5 units a pixel. The max avoids a division by zero.
  const float f = static_cast<float>(kWheelNotchUnits) / static_cast<float>(std::max(notch_px, 1));
  // Down is positive here and negative on the wire; right is right on both.
  WheelX += bounded(e.ScrollX) * f;
  WheelY -= bounded(e.ScrollY) * f;
  const std::int16_t dx = TakeWheelUnits(WheelX);
  const std::int16_t dy = TakeWheelUnits(WheelY);
  // Returning before MouseEdge keeps a scroll of less than one unit from touching the held keys.
  if (dx == 0 && dy == 0) return;
  host.Keys().MouseEdge([&host](proto::MessagePtr m) { host.Send(std::move(m)); });
  auto w = std::make_unique<proto::Wheel>();
  w->X = at.X;
  w->Y = at.Y;
  w->DeltaX = dx;
  w->DeltaY = dy;
  host.Send(std::move(w));
}

}  // namespace quarn::remote_client
