// Pointer and wheel input on the picture: which route takes a frame's
// pointer events, which of the window's events belong to the picture, and
// the ordinary remote mouse (capture on click, buttons, moves, the held
// click, the wheel). Pure decisions; the window supplies what they act on
// through RemoteMouseHost.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "client/cmd/quarn-remote-client/frame_layout.h"
#include "client/internal/control/viewport.h"
#include "client/internal/toolkit/toolkit.h"
#include "client/internal/waylandinput/keyboard.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/message.h"

namespace quarn::remote_client {

// The toolkit buttons a session forwards.
inline constexpr std::uint8_t kForwardedButtons = 0x1F;
// Toolkit button bit to the session's button, walked in this order when
// the held buttons change.
struct PointerButtonRow {
  std::uint8_t Bit;
  proto::PointerButton Button;
};
inline constexpr std::array<PointerButtonRow, 5> kPointerButtons{{
    {toolkit::kPrimaryButton, proto::PointerButton::kPrimary},
    {toolkit::kSecondaryButton, proto::PointerButton::kSecondary},
    {toolkit::kTertiaryButton, proto::PointerButton::kMiddle},
    {toolkit::kBackButton, proto::PointerButton::kFourth},
    {toolkit::kForwardButton, proto::PointerButton::kFifth},
}};
// Wheel units of one notch.
inline constexpr int kWheelNotchUnits = 120;

// Who takes the picture's pointer events this frame; the first that
// applies wins: phone control, Point mode (the agent reported its point
// state), the assist tool, else the ordinary remote mouse.
enum class PointerRoute { kPhone, kPointing, kAssist, kRemote };
PointerRoute ChoosePointerRoute(const FrameFacts& f);

// Takes the whole wheel units of a remainder, at most a signed 16-bit value;
// the remainder keeps the rest (a non-finite one becomes 0).
std::int16_t TakeWheelUnits(float& remainder);

// Which of the window's pointer events go to the picture: a press over the
// picture's display, and then every event of that press until its buttons
// are all up (a drag that leaves the picture keeps arriving); moves over
// the display while nothing is pressed; scrolls over the display or its
// scroll bars. A press elsewhere keeps its drag away from the picture.
class PictureEvents {
 public:
  // Whether `e` goes to the picture whose last mapping is `viewport`.
  bool Takes(const toolkit::PointerEvent& e, const control::Viewport& viewport);
  // The picture holds a press.
  bool Holding() const { return state_ == Press::kHere; }

 private:
  enum class Press { kNone, kHere, kElsewhere };
  Press state_ = Press::kNone;
};

// The Alt key held alone (left or right Alt; no Ctrl, Shift or Super).
bool AltAlone(const waylandinput::Keyboard& keyboard);

// What the ordinary remote mouse does to its window.
class RemoteMouseHost {
 public:
  virtual ~RemoteMouseHost() = default;
  virtual bool Captured() const = 0;
  // A session is attached.
  virtual bool Connected() const = 0;
  // Captures when allowed, then takes the keyboard focus from every widget.
  virtual void Capture() = 0;
  virtual void Release() = 0;
  // Queues a message on the session's sender; dropped without one.
  virtual void Send(proto::MessagePtr msg) = 0;
  virtual waylandinput::Keyboard& Keys() = 0;
  // The agent's assist state allows a held click: assist available, the
  // window not view-only, no phone control.
  virtual bool HeldClickAllowed() const = 0;
  // A held click at this remote point: the assist tool asks the person
  // there to click; the window redraws.
  virtual void HeldClick(picture::Point remote) = 0;
  // The local pointer's warp echo test and its record of a genuine move.
  virtual bool WarpEcho(picture::Point window) = 0;
  virtual void Moved(picture::Point window) = 0;
};

// The ordinary remote mouse's state, kept in the window record.
struct RemoteMouse {
  // The button bits as last forwarded.
  std::uint8_t Buttons = 0;
  // A held click was started and its primary release has not come yet.
  bool HeldUp = false;
  // Wheel units accumulated and not sent yet.
  float WheelX = 0;
  float WheelY = 0;
  // The last pointer position over the picture, window pixels.
  picture::Point Position{-1, -1};

  // One picture event, mapped through the previous frame's `viewport`;
  // `notch_px` is the toolkit's pixel count of one notch (48 dp).
  void Handle(const toolkit::PointerEvent& e, const control::Viewport& viewport, int notch_px,
              RemoteMouseHost& host);
  // What release clears: the buttons and the wheel remainders.
  void Reset();

 private:
  void buttons(const toolkit::PointerEvent& e, picture::Point at, RemoteMouseHost& host);
  void wheel(const toolkit::PointerEvent& e, picture::Point at, int notch_px,
             RemoteMouseHost& host);
};

}  // namespace quarn::remote_client
