/*
 * Lays out, paints and hit-tests a window's title bar with ImGui. The geometry is computed first
 * from the width and the pixel metric; Layout then paints the background, separator and title,
 * runs the three buttons against that same geometry, and passes clicks to the window only when
 * drawing is finished. Glyphs are lists of strokes relative to their box, so one button routine
 * can draw them all. The bar stores nothing between frames: ImGui tracks a press under the
 * button's ID, and the caller says whether the window is maximised.
 */
#include "client/internal/toolkit/title_bar.h"

#include <algorithm>
#include <string>

#include <imgui_internal.h>

#include "client/internal/toolkit/fonts.h"

namespace quarn::toolkit {

// Buttons are placed from the right edge and the title area gets what is left. At scale 1, 800 px
// leave 800 - 3 * 46 = 662; 100 px leave -38, so there is no move handle, the title width is 0 and
// the minimise button starts left of the bar.
TitleBarGeometry LayTitleBar(int width, const Metric& metric) {
  TitleBarGeometry g;
  g.Height = metric.Dp(36);
  g.ButtonWidth = metric.Dp(46);
  g.ButtonHeight = g.Height - 1;
  g.TitleArea = width - 3 * g.ButtonWidth;
  if (g.TitleArea > 0) g.MoveHandle = Rect{0, 0, g.TitleArea, g.Height};
  g.TitleX = metric.Dp(16);
  g.TitleMaxWidth = std::max(g.TitleArea - metric.Dp(32), 0);
  g.MinimizeX = g.TitleArea;
  g.MaximizeX = width - 2 * g.ButtonWidth;
  g.CloseX = width - g.ButtonWidth;
  g.GlyphBox = 10 * metric.PxPerDp;
  return g;
}

std::vector<Stroke> MinimizeGlyph(float s) { return {{{{0, s / 2}, {s, s / 2}}, false}}; }

std::vector<Stroke> MaximizeGlyph(float s) { return {{{{0, 0}, {s, 0}, {s, s}, {0, s}}, true}}; }

// With s = 10, a is 2.5: the front square runs from (0, 2.5) to (7.5, 10), and the open path
// behind it ends at (7.5, 7.5), on the front square's right edge.
std::vector<Stroke> RestoreGlyph(float s) {
  const float a = s / 4;
  return {
      {{{0, a}, {s - a, a}, {s - a, s}, {0, s}}, true},       // the front window
      {{{a, 0}, {s, 0}, {s, s - a}, {s - a, s - a}}, false},  // the back one's visible edges
  };
}

std::vector<Stroke> CloseGlyph(float s) {
  return {{{{0, 0}, {s, s}}, false}, {{{s, 0}, {0, s}}, false}};
}

namespace {

using GlyphFn = std::vector<Stroke> (*)(float);

// One button; returns whether it was clicked in this frame.
bool titleButton(ImVec2 origin, int x, const TitleBarGeometry& g, const char* id, Color hover,
                 GlyphFn glyph, const Metric& metric) {
  const ImVec2 min(origin.x + static_cast<float>(x), origin.y);
  const ImVec2 max(min.x + static_cast<float>(g.ButtonWidth),
                   min.y + static_cast<float>(g.ButtonHeight));
  const ImRect box(min, max);
  const ImGuiID gid = ImGui::GetID(id);
  // False when the box is clipped away entirely: such a button is neither drawn nor clickable.
  if (!ImGui::ItemAdd(box, gid)) return false;
  bool hovered = false;
  bool held = false;
  // With the default flags a click counts on release over the box, after a press that began there.
  const bool clicked = ImGui::ButtonBehavior(box, gid, &hovered, &held);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (hovered || held) {
    draw->AddRectFilled(min, max, ToImColor(hover));
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  const float s = g.GlyphBox;
  const ImVec2 pen(min.x + (static_cast<float>(g.ButtonWidth) - s) * 0.5f,
                   min.y + (static_cast<float>(g.ButtonHeight) - s) * 0.5f);
  const ImU32 color = ToImColor(CurrentPalette().Text);
  for (const Stroke& stroke : glyph(s)) {
    for (const ImVec2& p : stroke.Points) draw->PathLineTo(ImVec2(pen.x + p.x, pen.y + p.y));
    // PathStroke also empties the path; otherwise the two lines of the close cross would be
    // joined.
    draw->PathStroke(color, stroke.Closed ? ImDrawFlags_Closed : 0, metric.PxPerDp);
  }
  return clicked;
}

}  // namespace

int TitleBar::Layout(WindowActions& window, std::string_view title, bool maximized, int width,
                     const Metric& metric) {
  const TitleBarGeometry g = LayTitleBar(width, metric);
  const Palette& palette = CurrentPalette();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(g.Height);

  draw->PushClipRect(o, ImVec2(o.x + w, o.y + h), true);
  draw->AddRectFilled(o, ImVec2(o.x + w, o.y + h), ToImColor(palette.Background));
  draw->AddRectFilled(ImVec2(o.x, o.y + h - 1), ImVec2(o.x + w, o.y + h), ToImColor(palette.Line));
  window.SetMoveHandle(g.MoveHandle);

  ImFont* font = FontFor(FontRole::kSmall);
  ImGui::PushFont(font);
  // One line: what follows a line break does not fit, like a too long text.
  std::string text(title.substr(0, title.find_first_of("\r\n")));
  // The text is shorter than the title only when a line break was cut off, so "a\nb" shows as
  // "a…". A title that is merely too wide is shortened by RenderTextEllipsis below.
  if (text.size() < title.size()) text += "\u2026";
  const ImVec2 full = ImGui::CalcTextSize(text.c_str());
  const float label_h = full.y;
  const float left = o.x + static_cast<float>(g.TitleX);
  const float right = left + static_cast<float>(g.TitleMaxWidth);
  // The inner cast drops the fraction to keep the offset in whole pixels: a 15 px label in a 36 px
  // bar starts at 10, not 10.5.
  const float top = o.y + static_cast<float>(static_cast<int>((h - label_h) / 2));
  if (g.TitleMaxWidth > 0) {
    ImGui::PushStyleColor(ImGuiCol_Text, ToImVec4(palette.MutedText));
    ImGui::RenderTextEllipsis(draw, ImVec2(left, top), ImVec2(right, top + label_h), right, right,
                              text.c_str(), text.c_str() + text.size(), &full);
    ImGui::PopStyleColor();
  }
  ImGui::PopFont();

  const bool minimize =
      titleButton(o, g.MinimizeX, g, "##title-minimize", palette.Surface, &MinimizeGlyph, metric);
  const bool maximize = titleButton(o, g.MaximizeX, g, "##title-maximize", palette.Surface,
                                    maximized ? &RestoreGlyph : &MaximizeGlyph, metric);
  const bool close = titleButton(o, g.CloseX, g, "##title-close", kCloseHover, &CloseGlyph, metric);
  draw->PopClipRect();
  // The buttons do not advance the layout cursor, so it is set here for whatever the caller draws
  // below the bar.
  ImGui::SetCursorScreenPos(ImVec2(o.x, o.y + h));

  if (minimize) window.Minimize();
  if (maximize) window.SetMaximized(!maximized);
  if (close) window.Close();
  return g.Height;
}

}  // namespace quarn::toolkit
