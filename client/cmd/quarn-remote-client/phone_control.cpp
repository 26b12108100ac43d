/*
 * Turns pointer events, key events, typed characters and action clicks into messages for a phone,
 * and works out the status text and the touch cursor's place. Nothing is sent here: the functions
 * return messages for the caller to send in the order given. The touch route keeps its state in
 * the caller's RemoteMouse, whose held buttons decide what the next event means, so events must be
 * passed in the order they happen. Keys and text share out the keyboard: Return, for example, is
 * dropped from text and goes as a key press.
 */
#include "client/cmd/quarn-remote-client/phone_control.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "client/cmd/quarn-remote-client/picture_area.h"
#include "client/cmd/quarn-remote-client/point_mode.h"
#include "client/cmd/quarn-remote-client/pointer_input.h"
#include "client/internal/control/touch_cursor.h"

namespace quarn::remote_client {

namespace {

// One wheel notch in wheel units.
constexpr float kNotch = kWheelNotchUnits;
// The touch cursor's base size; TouchCursorSize makes it half again larger.
constexpr float kTouchCursorBaseDp = 32;

struct KeyRow {
  std::uint32_t Code;  // evdev
  std::uint16_t VirtualKey;
};
constexpr std::array<KeyRow, 12> kPhoneKeys{{
    {28, 13},   // Return
    {96, 13},   // keypad Enter
    {14, 8},    // Backspace
    {111, 46},  // Delete
    {15, 9},    // Tab
    {1, 27},    // Escape
    {102, 36},  // Home
    {107, 35},  // End
    {105, 37},  // Left
    {103, 38},  // Up
    {106, 39},  // Right
    {108, 40},  // Down
}};

// Does not check the value, so typable must have let the code point through first. 0x20AC takes
// the three-byte branch and gives E2 82 AC.
void appendUTF8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool typable(std::uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;  // control characters
  if (c >= 0xD800 && c < 0xE000) return false;            // lone surrogates
  // The toolkit's stand-in for a character it could not take.
  if (c == 0xFFFD) return false;
  return c <= 0x10FFFF;
}

// A float kept to int range before conversion; not-a-number counts as 0.
int toInt(float v) {
  // Comes before the clamp, which would let not-a-number through to a conversion that is undefined
  // for it.
  if (std::isnan(v)) return 0;
  constexpr auto kMin = static_cast<float>(std::numeric_limits<int>::min());
  // The largest float below 2^31.
  constexpr float kMax = 2147483520.0f;
  // The int maximum would round up to 2^31 as a float and overflow in this cast, hence the lower
  // limit.
  return static_cast<int>(std::clamp(v, kMin, kMax));
}

}  // namespace

std::optional<proto::RemoteAction> PhoneActionMessage(int index, bool phone_control) {
  if (!phone_control || index < 0 || index >= static_cast<int>(kPhoneActions.size())) {
    return std::nullopt;
  }
  proto::RemoteAction m;
  m.Action = kPhoneActions[static_cast<std::size_t>(index)].Action;
  return m;
}

std::optional<std::uint16_t> PhoneVirtualKey(std::uint32_t evdev_code) {
  for (const KeyRow& row : kPhoneKeys) {
    if (row.Code == evdev_code) return row.VirtualKey;
  }
  return std::nullopt;
}

PhoneKeyResult PhoneKey(const waylandinput::Event& event) {
  PhoneKeyResult out;
  if (event.Kind != waylandinput::kEventKey) return out;
  const auto vk = PhoneVirtualKey(event.Code);
  if (!vk) return out;
  // Set ahead of the checks below, so a release or a chord of a table key is still reported as
  // used although it sends nothing.
  out.Used = true;
  constexpr std::uint32_t kChord =
      waylandinput::kModControl | waylandinput::kModAlt | waylandinput::kModSuper;
  // Shift is not part of the chord mask, so Shift+Left still sends a plain Left (37).
  if (!event.Down || (event.Modifiers & kChord) != 0) return out;
  proto::Key key;
  key.VirtualKey = *vk;
  key.Down = true;
  out.Send = key;
  return out;
}

std::vector<proto::Text> PhoneText(std::span<const std::uint32_t> code_points) {
  std::vector<proto::Text> out;
  std::string run;
  for (std::uint32_t c : code_points) {
    if (!typable(c)) continue;
    std::string one;
    appendUTF8(one, c);
    // Flushes before the character that would not fit, counting all its bytes, so no character is
    // cut in two.
    if (run.size() + one.size() > proto::Text::kMaxBytes) {
      out.push_back(proto::Text{});
      out.back().Text = std::exchange(run, {});
    }
    run += one;
  }
  if (!run.empty()) {
    out.push_back(proto::Text{});
    out.back().Text = std::move(run);
  }
  return out;
}

std::string MobileStatusHint(const PhoneStatusInput& in) {
  std::string text;
  const auto or_default = [&](std::string_view fallback) {
    std::string t = in.ControlText.empty() ? i18n::Known(fallback) : in.ControlText;
    if (in.PointingAvailable && in.ShowHints) t += "\n" + i18n::Known(kPointingHint);
    return t;
  };
  // View-only is tested first and so outranks the mode. The waiting and paused texts appear even
  // with hints off; the controlling text does not, and that branch ignores the agent's control
  // text.
  if (in.ViewOnly) {
    if (in.ShowHints) text = i18n::Known(kViewOnlyHint);
  } else if (in.Mode == kPhoneControlling) {
    if (in.ShowHints) text = i18n::Known(kControllingPhoneHint);
  } else if (in.Mode == kPhoneWaiting) {
    text = or_default(kWaitingForPhone);
  } else if (in.Mode == kPhonePaused) {
    text = or_default(kPhonePausedText);
  } else {
    text = PointingHint(in.ShowHints, in.PointingAvailable, in.ControlText);
  }
  // Compared with the whole text so far, so a message that merely repeats it is not shown twice.
  if (!in.InputMessage.empty() && in.InputMessage != text) {
    if (!text.empty()) text += "\n";
    text += in.InputMessage;
  }
  return text;
}

int RoundPixel(float v) { return toInt(std::round(v)); }

int TruncPixel(float v) { return toInt(std::trunc(v)); }

WheelDelta TakeWheel(float& wheel_x, float& wheel_y, float scroll_x, float scroll_y,
                     int wheel_pixels) {
  // At 48 px a notch this is 2.5 units per pixel: 4.8 px down gives -12, while 0.2 px leaves -0.5
  // in the remainder. A pixel count of 0 or less is taken as 1, which avoids dividing by zero.
  const float f = kNotch / static_cast<float>(std::max(wheel_pixels, 1));
  wheel_x += scroll_x * f;
  wheel_y -= scroll_y * f;
  WheelDelta d;
  d.X = TakeWheelUnits(wheel_x);
  d.Y = TakeWheelUnits(wheel_y);
  return d;
}

TouchStep PhoneTouch(RemoteMouse& state, const toolkit::PointerEvent& event,
                     const control::Viewport& vp, std::uint64_t generation, int wheel_pixels) {
  using Kind = toolkit::PointerKind;
  TouchStep step;
  const auto reset = [&] {
    // With the held buttons forgotten, a later release of them finds no change and sends nothing
    // more.
    state.Buttons = 0;
    step.Send.push_back(std::make_unique<proto::InputReset>());
  };
  const bool move = event.Kind == Kind::kMove || event.Kind == Kind::kDrag;
  // Handled before any mapping, so a cancel resets the phone wherever it lies, even with no button
  // held.
  if (event.Kind == Kind::kCancel) {
    reset();
    return step;
  }
  if (move) {
    // Stored before the mapping can fail, so the position follows the pointer off the picture too.
    // It is truncated while messages use the rounded position: 120.7 is stored as 120 but mapped
    // as 121.
    state.Position = {TruncPixel(event.X), TruncPixel(event.Y)};
  }

  const int x = RoundPixel(event.X);
  const int y = RoundPixel(event.Y);
  const bool press = event.Kind == Kind::kPress;
  // A held finger dragged off the picture stays at its edge. A new press must not be pulled in
  // like that, so it goes unclamped and may fail to map.
  const bool clamp = state.Buttons != 0 && !press;
  const auto at = event.Kind == Kind::kScroll ? vp.MapWheel(x, y, clamp) : vp.Map(x, y, clamp);
  if (!at) {
    // A finger that can no longer be placed is lifted all the same: a press
    // off the picture, or a release with no picture left to clamp to.
    if ((press || event.Kind == Kind::kRelease) && state.Buttons != 0) reset();
    return step;
  }

  const auto pointer = [&](proto::PointerAction action, proto::PointerButton button,
                           std::uint8_t buttons) {
    auto m = std::make_unique<proto::Pointer>();
    m->Action = action;
    m->Button = button;
    m->X = at->X;
    m->Y = at->Y;
    m->Buttons = buttons;
    m->Generation = generation;
    step.Send.push_back(std::move(m));
  };

  if (press || event.Kind == Kind::kRelease) {
    const std::uint8_t now = event.Buttons & kForwardedButtons;
    for (const PointerButtonRow& row : kPointerButtons) {
      // The exclusive or picks the changed buttons. Going from 9 to 16 gives 25: releases for bits
      // 1 and 8 and a press for 16, each carrying the final mask 16 rather than a step between.
      // The old mask must therefore stay in the state until the loop ends.
      if (((state.Buttons ^ now) & row.Bit) == 0) continue;
      pointer((event.Buttons & row.Bit) != 0 ? proto::PointerAction::kPress
                                             : proto::PointerAction::kRelease,
              row.Button, now);
    }
    state.Buttons = now;
    step.Pressed = press;
  } else if (move) {
    if (state.Buttons != 0) {
      pointer(proto::PointerAction::kMove, proto::PointerButton::kNone, state.Buttons);
    }
  } else if (event.Kind == Kind::kScroll) {
    const WheelDelta d =
        TakeWheel(state.WheelX, state.WheelY, event.ScrollX, event.ScrollY, wheel_pixels);
    if (d.X != 0 || d.Y != 0) {
      auto m = std::make_unique<proto::Wheel>();
      m->X = at->X;
      m->Y = at->Y;
      m->DeltaX = d.X;
      m->DeltaY = d.Y;
      m->Generation = generation;
      step.Send.push_back(std::move(m));
    }
  }
  return step;
}

int TouchCursorSide(const toolkit::Metric& metric) {
  return control::TouchCursorSize(metric.Dp(kTouchCursorBaseDp));
}

bool TouchCursorShown(picture::Point pointer, const picture::Rect& display, bool phone_control,
                      bool point_state, bool assist_route, bool assist_excluded) {
  if (assist_route && assist_excluded) return false;
  return OwnCursor(pointer, display, phone_control, point_state, assist_route);
}

picture::Rect TouchCursorRect(picture::Point pointer, int side) {
  // The half is cut to an integer: side 48 at X 100 runs from 76 to 124, and an odd side would put
  // its extra pixel to the right and below.
  const picture::Point min{pointer.X - side / 2, pointer.Y - side / 2};
  return picture::Rect{min, {min.X + side, min.Y + side}};
}

}  // namespace quarn::remote_client
