// The shared drawing functions of every panel: the card, the standard
// button, the on/off switch and the small monitor glyph.
#pragma once

#include <functional>
#include <string_view>

#include <imgui.h>

#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/palette.h"

namespace quarn::toolkit {

// What a widget lays out inside another: it draws at the cursor and returns
// its size in pixels.
using Content = std::function<ImVec2()>;

// The card's size: the content's, but never smaller than the caller's minimum.
ImVec2 PanelSize(ImVec2 content, ImVec2 minimum);

// Draws a card at the cursor: `content` over a rounded fill of `fill`, a 1 dp
// `border` outline with the same radius around it. Returns the card's size.
ImVec2 Panel(const Metric& metric, Color fill, Color border, float radius_dp, ImVec2 minimum,
             const Content& content);
// The same card with the border's colour chosen once the content is laid
// out (a card whose border follows the hover of its buttons).
ImVec2 Panel(const Metric& metric, Color fill, const std::function<Color()>& border,
             float radius_dp, ImVec2 minimum, const Content& content);

struct ButtonColors {
  Color Background;
  Color Label;
  friend bool operator==(const ButtonColors&, const ButtonColors&) = default;
};
// The standard button's colours: surface and text; accent and accent text
// when primary; a muted label when not primary and input is off.
ButtonColors ActionButtonColors(const Palette& palette, bool primary, bool input_enabled);

struct ButtonResult {
  bool Clicked = false;
  ImVec2 Size;
};
// The viewer's standard button at the cursor: a 14 sp label, radius 9 dp,
// inset 11 dp top and bottom and 14 dp left and right. `id` must be unique in
// the ImGui window (the label may repeat). Without input it takes no clicks.
ButtonResult ActionButton(const Metric& metric, std::string_view id, std::string_view text,
                          bool primary, bool input_enabled, float min_width = 0);

// The switch's track: 36 x 20 dp, fully rounded, with a 16 dp knob.
inline constexpr float kSwitchWidthDp = 36;
inline constexpr float kSwitchHeightDp = 20;
inline constexpr float kSwitchKnobDp = 16;

struct SwitchResult {
  bool Changed = false;  // a click flipped it in this frame
  ImVec2 Size;
};
// An on/off switch at the cursor; a click flips `on`. On, its track is
// `on_color`; off, track and knob keep ImGui's frame and text colours of the
// window's theme. `description` says what it switches: its hover tip (this
// toolkit's stand-in for an accessible description) and, with `id`, its
// ImGui ID.
SwitchResult Switch(const Metric& metric, std::string_view id, std::string_view description,
                    bool& on, Color on_color);

// The monitor glyph in a square of s px: a stroked screen, a stand and a foot.
struct MonitorIconShape {
  int Size = 0;
  Rect Screen;  // rounded outline, radius 4 dp, stroke 2 dp
  Rect Stand;
  Rect Foot;
};
MonitorIconShape MonitorIconGeometry(int s);

// Draws the monitor glyph at the cursor in `color`; returns its square's size.
ImVec2 MonitorIcon(const Metric& metric, Color color, float size_dp);

}  // namespace quarn::toolkit
