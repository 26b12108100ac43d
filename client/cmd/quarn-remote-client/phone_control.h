// Phone control: while the remote computer is a phone that lets itself be
// controlled, the window drives it by touch. A held button is a finger, the
// wheel swipes, a dozen editing keys become key presses, typed text goes as
// text, and four buttons send the phone's system actions.
//
// Pure logic here; the window's glue is in window_phone.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/pointer_input.h"
#include "client/internal/control/viewport.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/toolkit.h"
#include "client/internal/waylandinput/input.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {

// The phone's control modes that have texts of their own.
inline constexpr int kPhoneWaiting = 2;
inline constexpr int kPhoneControlling = 3;
inline constexpr int kPhonePaused = 4;

inline constexpr std::string_view kViewOnlyHint = i18n::Mark("View only");
inline constexpr std::string_view kControllingPhoneHint = i18n::Mark(
    "Controlling phone · click or drag to touch, scroll to swipe, type into focused fields");
inline constexpr std::string_view kWaitingForPhone =
    i18n::Mark("Waiting for control permission on the phone…");
inline constexpr std::string_view kPhonePausedText =
    i18n::Mark("Zirare control is paused on the phone");

// The phone's system actions in button order; the index is the action sent.
struct PhoneAction {
  std::string_view Label;  // a catalogue key
  proto::RemoteActionKind Action;
};
inline constexpr std::array<PhoneAction, 4> kPhoneActions{{
    {i18n::Mark("Back"), proto::RemoteActionKind::kBack},
    {i18n::Mark("Home"), proto::RemoteActionKind::kHome},
    {i18n::Mark("Recents"), proto::RemoteActionKind::kRecents},
    {i18n::Mark("Notify"), proto::RemoteActionKind::kNotify},
}};

// The message of a click on action button `index`: only while phone control
// is active and for an index of the table.
std::optional<proto::RemoteAction> PhoneActionMessage(int index, bool phone_control);

// The Windows virtual key of a phone key (evdev code): Return and keypad
// Enter 13, Backspace 8, Delete 46, Tab 9, Escape 27, Home 36, End 35, the
// arrows 37..40. None for any other key.
std::optional<std::uint16_t> PhoneVirtualKey(std::uint32_t evdev_code);

// What a native key event gives the phone: a press of a table key with none
// of Ctrl, Alt and Super sends one Key press; nothing follows its release.
struct PhoneKeyResult {
  bool Used = false;  // a table key: the window keeps it (press or release)
  std::optional<proto::Key> Send;
};
PhoneKeyResult PhoneKey(const waylandinput::Event& event);

// Typed characters (code points, in order) as Text messages: control
// characters and invalid code points are left out, and a long run is split
// on character boundaries so each message stays within Text's limit. Empty
// input gives nothing.
std::vector<proto::Text> PhoneText(std::span<const std::uint32_t> code_points);

// What the input status box shows while the agent has reported a control
// state.
struct PhoneStatusInput {
  int Mode = 0;
  std::string ControlText;
  std::string InputMessage;  // the agent's, while fresh; empty otherwise
  bool ShowHints = true;
  bool PointingAvailable = false;  // the agent allows pointing and not view-only
  bool ViewOnly = false;
};
std::string MobileStatusHint(const PhoneStatusInput& in);

// ---- Touch (the window's RemoteMouse holds the buttons, the wheel
// remainders and the pointer position shared by every route)

// What one event does besides its messages.
struct TouchStep {
  std::vector<proto::MessagePtr> Send;
  // A press that mapped: the picture takes the phone's keyboard focus.
  bool Pressed = false;
};

// One event of the touch route: a held button is a finger (press, moves
// while held, release, all with the video generation), the wheel swipes,
// moves with no button down only move the touch cursor. A further press off
// the picture while a button is held, and a cancel, reset the phone's
// input so that no touch stays stuck. `wheel_pixels` is the pixel count of
// 48 dp: that much scrolling is one notch (120 units).
TouchStep PhoneTouch(RemoteMouse& state, const toolkit::PointerEvent& event,
                     const control::Viewport& vp, std::uint64_t generation, int wheel_pixels);

// Wheel units accumulated from a scroll: 120 per `wheel_pixels`, the
// vertical sign inverted (scrolling down is a negative DeltaY); whole units
// are taken out, clamped to ±32767, and parts of a unit stay in the
// remainders.
struct WheelDelta {
  std::int16_t X = 0;
  std::int16_t Y = 0;
};
WheelDelta TakeWheel(float& wheel_x, float& wheel_y, float scroll_x, float scroll_y,
                     int wheel_pixels);

// Rounding of a window position to a pixel: halves away from zero.
int RoundPixel(float v);
// Truncation of a window position toward zero, kept to int range.
int TruncPixel(float v);

// ---- Touch cursor

// The touch cursor's side in pixels at a scale: half again 32 dp, even,
// 48..256.
int TouchCursorSide(const toolkit::Metric& metric);
// Whether the touch cursor is drawn: touch-like input is active (phone
// control, the agent's point state, or the assist route) and the pointer lies
// on the picture, except while the assist tool draws its own overlay.
bool TouchCursorShown(picture::Point pointer, const picture::Rect& display, bool phone_control,
                      bool point_state, bool assist_route, bool assist_excluded);
// The cursor's square in window pixels for a side, centred on the pointer
// (integer halves).
picture::Rect TouchCursorRect(picture::Point pointer, int side);

}  // namespace quarn::remote_client
