/*
 * Draws the toolkit's small widgets in ImGui's immediate mode. The drawing functions start at the
 * current window's cursor, scale their dp measures through the metric, add shapes to that window's
 * draw list and end up as an ImGui item of their size, so the caller's layout moves on past them.
 * Nothing is kept here between frames: a switch's value belongs to the caller, and clicks are
 * reported in the result. Card size, button colours and glyph geometry are worked out in separate
 * functions that make no ImGui drawing calls.
 */
#include "client/internal/toolkit/widgets.h"

#include <algorithm>
#include <string>

#include "client/internal/toolkit/fonts.h"

namespace quarn::toolkit {

// Each axis is decided on its own: content of 200 x 90 with a minimum of 360 x 0 gives 360 x 90.
ImVec2 PanelSize(ImVec2 content, ImVec2 minimum) {
  return ImVec2(std::max(content.x, minimum.x), std::max(content.y, minimum.y));
}

ImVec2 Panel(const Metric& metric, Color fill, Color border, float radius_dp, ImVec2 minimum,
             const Content& content) {
  return Panel(
      metric, fill, [border] { return border; }, radius_dp, minimum, content);
}

ImVec2 Panel(const Metric& metric, Color fill, const std::function<Color()>& border,
             float radius_dp, ImVec2 minimum, const Content& content) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Taken before the content runs, since the content moves the cursor.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // The fill is sized after the content but drawn behind it; a splitter of
  // our own keeps nested cards working.
  ImDrawListSplitter splitter;
  splitter.Split(draw, 2);
  splitter.SetCurrentChannel(draw, 1);
  // The size the content returns decides the card, not where it leaves the cursor. An empty
  // function counts as 0 x 0, so the card shrinks to its minimum.
  const ImVec2 size = PanelSize(content ? content() : ImVec2(0, 0), minimum);
  splitter.SetCurrentChannel(draw, 0);
  const float radius = static_cast<float>(metric.Dp(radius_dp));
  const ImVec2 end(origin.x + size.x, origin.y + size.y);
  draw->AddRectFilled(origin, end, ToImColor(fill), radius);
  splitter.Merge(draw);
  // Added after the merge, so the outline lies over the content, and `border` is asked only now,
  // when the content's hover state is known. The stroke stays at least one pixel wide.
  draw->AddRect(origin, end, ToImColor(border()), radius, 0,
                static_cast<float>(std::max(metric.Dp(1), 1)));
  // The content may have left the cursor anywhere; going back and claiming the whole card as one
  // item makes the next widget follow the card's edge.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(size);
  return size;
}

// A primary button keeps its accent colours even without input.
ButtonColors ActionButtonColors(const Palette& palette, bool primary, bool input_enabled) {
  if (primary) return {palette.Accent, palette.AccentText};
  return {palette.Surface, input_enabled ? palette.Text : palette.MutedText};
}

namespace {

// Hover and press shading over a fill: a little toward the text colour.
Color shade(Color fill, Color toward, int amount) {
  // Signed arithmetic lets a channel fall as well as rise: 200 toward 100 at 8 percent gives 192.
  // The division truncates, so a difference of 10 at 8 percent changes nothing.
  auto mix = [&](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(a + (static_cast<int>(b) - a) * amount / 100);
  };
  return Color{mix(fill.R, toward.R), mix(fill.G, toward.G), mix(fill.B, toward.B), fill.A};
}

}  // namespace

ButtonResult ActionButton(const Metric& metric, std::string_view id, std::string_view text,
                          bool primary, bool input_enabled, float min_width) {
  const ButtonColors colors = ActionButtonColors(CurrentPalette(), primary, input_enabled);
  // The leading "##" hides the label, leaving it to serve only as the ImGui ID.
  const std::string label = "##" + std::string(id);
  ImGui::PushFont(FontFor(FontRole::kSmall));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, static_cast<float>(metric.Dp(9)));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(static_cast<float>(metric.Dp(14)), static_cast<float>(metric.Dp(11))));
  // Without input the button only changes its label colour.
  ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Button, ToImVec4(colors.Background));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered,
                        ToImVec4(shade(colors.Background, colors.Label, input_enabled ? 8 : 0)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive,
                        ToImVec4(shade(colors.Background, colors.Label, input_enabled ? 16 : 0)));
  ImGui::PushStyleColor(ImGuiCol_Text, ToImVec4(colors.Label));
  ImGui::BeginDisabled(!input_enabled);
  ButtonResult result;
  // The text is drawn as it stands: as a label, ImGui would end it at "##".
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 text_size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  // At least `min_width` wide (a caller stretches it across its column).
  const float natural = text_size.x + 2 * style.FramePadding.x;
  // A text 60 px wide with 14 px padding needs 88 px; a `min_width` of 120 wins over that.
  result.Clicked = ImGui::Button(
      label.c_str(), ImVec2(std::max(min_width, natural), text_size.y + 2 * style.FramePadding.y));
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const ImVec2 inner(max.x - min.x - 2 * style.FramePadding.x,
                     max.y - min.y - 2 * style.FramePadding.y);
  // Spare room is shared out by the style's alignment: 120 px wide, the inner width is 92, so a 60
  // px text aligned at 0.5 moves 16 px past the padding.
  const ImVec2 at(min.x + style.FramePadding.x +
                      std::max(0.0f, (inner.x - text_size.x) * style.ButtonTextAlign.x),
                  min.y + style.FramePadding.y +
                      std::max(0.0f, (inner.y - text_size.y) * style.ButtonTextAlign.y));
  const ImVec4 clip(min.x, min.y, max.x, max.y);
  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at,
                                      ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                      text.data() + text.size(), 0, &clip);
  ImGui::EndDisabled();
  // Still the button's rectangle, because text added straight to the draw list is not an item.
  result.Size = ImGui::GetItemRectSize();
  // These counts must match the pushes above, or the styles of later widgets are upset.
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(3);
  ImGui::PopFont();
  return result;
}

SwitchResult Switch(const Metric& metric, std::string_view id, std::string_view description,
                    bool& on, Color on_color) {
  const ImVec2 size(metric.Px(kSwitchWidthDp), metric.Px(kSwitchHeightDp));
  const ImVec2 o = ImGui::GetCursorScreenPos();
  // ImGui hashes the whole string, so changing the description while the switch is held down gives
  // it a new ID and loses the press.
  const std::string label = std::string(description) + "##" + std::string(id);
  SwitchResult result;
  result.Size = size;
  // Flipped before the drawing below, so the new position shows in the same frame.
  if (ImGui::InvisibleButton(label.c_str(), size)) {
    on = !on;
    result.Changed = true;
  }
  const bool hovered = ImGui::IsItemHovered();
  if (hovered && !description.empty()) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(description.data(), description.data() + description.size());
    ImGui::EndTooltip();
  }
  const ImGuiStyle& style = ImGui::GetStyle();
  ImU32 track = ToImColor(on_color);
  if (!on) {
    track = ImGui::GetColorU32(style.Colors[hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg]);
  }
  const ImU32 knob = ImGui::GetColorU32(style.Colors[ImGuiCol_Text]);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float radius = size.y / 2;
  draw->AddRectFilled(o, ImVec2(o.x + size.x, o.y + size.y), track, radius);
  const float knob_radius = metric.Px(kSwitchKnobDp) / 2;
  // The knob's centre sits one track radius from the end: on a 36 x 20 px track that is x 26 when
  // on and 10 when off, with a 2 px gap around the 16 px knob.
  const float cx = on ? o.x + size.x - radius : o.x + radius;
  draw->AddCircleFilled(ImVec2(cx, o.y + radius), knob_radius, knob);
  return result;
}

// The parts share edges so that they touch. For s = 24 the screen spans (1, 1) to (23, 18), the
// stand (11, 18) to (13, 21) and the foot (6, 21) to (18, 23).
MonitorIconShape MonitorIconGeometry(int s) {
  MonitorIconShape shape;
  shape.Size = s;
  shape.Screen = Normalized(1, 1, s - 1, 3 * s / 4);
  shape.Stand = Normalized(s / 2 - 1, 3 * s / 4, s / 2 + 1, s - 3);
  shape.Foot = Normalized(s / 4, s - 3, 3 * s / 4, s - 1);
  return shape;
}

ImVec2 MonitorIcon(const Metric& metric, Color color, float size_dp) {
  const MonitorIconShape shape = MonitorIconGeometry(metric.Dp(size_dp));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const ImU32 c = ToImColor(color);
  auto at = [&](int x, int y) {
    return ImVec2(o.x + static_cast<float>(x), o.y + static_cast<float>(y));
  };
  // The outline is stroked on the screen rectangle's edge itself, so its
  // bottom edge meets the stand. (AddRect would move the path half a pixel
  // inward, leaving a gap.)
  draw->PathRect(at(shape.Screen.X0, shape.Screen.Y0), at(shape.Screen.X1, shape.Screen.Y1),
                 static_cast<float>(metric.Dp(4)));
  // Stroking also clears the path, so nothing carries over into the next shape.
  draw->PathStroke(c, ImDrawFlags_Closed, static_cast<float>(metric.Dp(2)));
  draw->AddRectFilled(at(shape.Stand.X0, shape.Stand.Y0), at(shape.Stand.X1, shape.Stand.Y1), c);
  draw->AddRectFilled(at(shape.Foot.X0, shape.Foot.Y0), at(shape.Foot.X1, shape.Foot.Y1), c);
  const ImVec2 size(static_cast<float>(shape.Size), static_cast<float>(shape.Size));
  ImGui::Dummy(size);
  return size;
}

}  // namespace quarn::toolkit
