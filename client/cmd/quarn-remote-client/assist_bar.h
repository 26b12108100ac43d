// The small drawing pieces of the assist bar that the player panel and the
// playlist reuse: the compact tool button, the text label and the helper's
// name tag. The bar and the marks themselves are AssistTool::Bar and
// AssistTool::Draw (assist_bar.cpp).
//
// Main thread, inside an ImGui frame.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/palette.h"

namespace quarn::remote_client {

// The fixed colours of the helper's marks.
inline constexpr toolkit::Color kMarkOutline{0x10, 0x1C, 0x2C, 235};
inline constexpr toolkit::Color kArrowOutline{0x10, 0x1C, 0x2C, 230};
inline constexpr toolkit::Color kBubbleText = toolkit::Hex(0x1C1C1C);
inline constexpr toolkit::Color kValueBoxFill = toolkit::Hex(0xF1F4F6);
inline constexpr toolkit::Color kClipboardNote = toolkit::Hex(0x55606A);
inline constexpr toolkit::Color kWhite = toolkit::Hex(0xFFFFFF);

// The compact tool button's look: 13 sp, radius 8 dp, insets 7 dp top and
// bottom and 12 dp left and right; surface and text, or accent and accent
// text when selected.
struct ToolButtonStyle {
  toolkit::FontRole Font = toolkit::FontRole::kCaption;
  float RadiusDp = 8;
  float TopDp = 7;
  float BottomDp = 7;
  float LeftDp = 12;
  float RightDp = 12;
  toolkit::Color Background;
  toolkit::Color Text;
};
ToolButtonStyle ToolButtonStyleFor(const toolkit::Palette& palette, bool selected);

// A tool button at the cursor; a click goes to `clickable`. Returns its size.
ImVec2 ToolButton(const toolkit::Metric& m, std::string_view id, std::string_view text,
                  const ToolButtonStyle& style, Clickable& clickable);

// A text at most `max_width` px wide (wrapped), drawn by the callback at a
// top-left corner.
struct Label {
  ImVec2 Size;
  std::function<void(ImVec2 at)> Draw;
};
Label MakeLabel(toolkit::FontRole font, std::string_view text, toolkit::Color colour,
                float max_width);

// The helper's name tag: its size and how to draw it into a rectangle.
struct NameTagShape {
  ImVec2 Size;
  std::function<void(ImVec2 min, ImVec2 max)> Draw;
};
NameTagShape NameTag(const toolkit::Metric& m, std::string_view name, toolkit::Color colour);

// The helper's round pointer mark centred on `p`.
void DrawPointer(const toolkit::Metric& m, ImVec2 p, toolkit::Color colour);

}  // namespace quarn::remote_client
