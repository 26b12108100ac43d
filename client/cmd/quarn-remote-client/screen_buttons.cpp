/*
 * Builds the toolbar's row of screen buttons and draws the notice card. The row works in two
 * steps: ScreenButtonsLayout measures the caption and buttons, then packs the results into a Draw
 * closure that later paints them through screenButton and turns a click into Click() on the
 * matching clickable. The card is drawn at once: ScreenNoticeLayout takes its place from
 * ScreenNoticePlacement, measures the wrapped text for the height and paints it line by line.
 * Measuring and drawing must use the same fonts and insets, or the sizes stop matching the
 * picture.
 */
#include "client/cmd/quarn-remote-client/screen_buttons.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

// A fill shaded a tenth of the way toward its ink: hover and press.
toolkit::Color shaded(toolkit::Color fill, toolkit::Color ink) {
  auto mix = [](std::uint8_t a, std::uint8_t b) {
    // The operands widen to int, so the sum (at most 2550) cannot overflow; 255 toward 0 gives
    // 2295 / 10 = 229.
    return static_cast<std::uint8_t>((a * 9 + b) / 10);
  };
  return toolkit::Color{mix(fill.R, ink.R), mix(fill.G, ink.G), mix(fill.B, ink.B), 255};
}

// One numbered screen button at the cursor; true when clicked.
bool screenButton(const toolkit::Metric& m, std::size_t i, const std::string& text, bool shown) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const toolkit::Color fill = shown ? palette.Accent : palette.Surface;
  const toolkit::Color ink = shown ? palette.AccentText : palette.Text;
  const toolkit::Color hover = shaded(fill, ink);
  // ImGui shows only what precedes ## but hashes the whole label, so the first button reads 1
  // while its id comes from 1##screen-0, apart from other widgets that read 1.
  const std::string label = text + "##screen-" + std::to_string(i);
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, m.Px(9));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(m.Px(11), m.Px(11)));
  ImGui::PushStyleColor(ImGuiCol_Button, toolkit::ToImVec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, toolkit::ToImVec4(hover));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, toolkit::ToImVec4(hover));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(ink));
  const bool clicked = ImGui::Button(label.c_str());
  // The pops must match the four colours, two style variables and one font pushed above, or the
  // style leaks into later widgets.
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  return clicked;
}

}  // namespace

ToolbarItem ScreenButtonsLayout(const toolkit::Metric& m, std::span<Clickable> buttons, int shown) {
  ToolbarItem item;
  if (buttons.empty()) return item;
  const std::string caption = i18n::T("Screen");
  const ImVec2 caption_size = toolkit::TextSize(toolkit::FontRole::kCaption, caption);
  std::vector<std::string> numbers;
  std::vector<ImVec2> sizes;
  float width = caption_size.x + m.Px(6);
  float height = caption_size.y;
  item.Label = caption;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    numbers.push_back(std::to_string(i + 1));
    const ImVec2 text = toolkit::TextSize(toolkit::FontRole::kSmall, numbers.back());
    sizes.emplace_back(text.x + 2 * m.Px(11), text.y + 2 * m.Px(11));
    // The gap after the last button counts too: at scale 1 a 40 px caption and two 30 px buttons
    // give 40 + 6 + 34 + 34 = 114.
    width += sizes.back().x + m.Px(4);
    height = std::max(height, sizes.back().y);
    item.Label += " " + numbers.back();
  }
  item.Size = ImVec2(width, height);
  // The measurements and strings are captured by value, but buttons is a span: the clickables
  // behind it must still exist whenever Draw runs.
  item.Draw = [m, buttons, shown, caption, caption_size, numbers = std::move(numbers),
               sizes = std::move(sizes), height](float) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const auto middle = [&](float h) { return at.y + std::floor((height - h) / 2); };
    ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kCaption));
    ImGui::SetCursorScreenPos(ImVec2(at.x, middle(caption_size.y)));
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(toolkit::CurrentPalette().MutedText));
    ImGui::TextUnformatted(caption.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    float x = at.x + caption_size.x + m.Px(6);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // Button moves ImGui's cursor to the next line, so each position is set explicitly from the
      // measured widths.
      ImGui::SetCursorScreenPos(ImVec2(x, middle(sizes[i].y)));
      if (screenButton(m, i, numbers[i], shown == static_cast<int>(i + 1))) buttons[i].Click();
      x += sizes[i].x + m.Px(4);
    }
    ImGui::SetCursorScreenPos(at);
  };
  return item;
}

ScreenNoticePlace ScreenNoticePlacement(const toolkit::Metric& m, int width, int bottom, int top) {
  ScreenNoticePlace place;
  // A 300 px window at scale 1 gives 268; a 20 px one would give -12, which the floor raises to 1.
  place.Width = std::max(std::min(m.Dp(360), width - 32), 1);
  place.X = (width - place.Width) / 2;
  // At scale 1 with top 60, a bottom of 600 gives (600 - 56) / 2 = 272. With bottom 150 and top
  // 100 the middle would be 47, so top + 16 = 116 wins.
  place.Y = std::max(top + 16, (bottom - m.Dp(56)) / 2);
  // The floor of 1 also keeps the bounds of the std::clamp in ScreenNoticeLayout in order when the
  // band is very low.
  place.MaxHeight = std::max(bottom - top - 32, 1);
  return place;
}

toolkit::Rect ScreenNoticeLayout(const toolkit::Metric& m, int width, int bottom, int top,
                                 std::string_view text) {
  const ScreenNoticePlace place = ScreenNoticePlacement(m, width, bottom, top);
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float inset = m.Px(14);
  // ImGui takes a wrap width of 0 as no wrapping, so a very narrow card still gets a positive one.
  const float wrap = std::max(static_cast<float>(place.Width) - 2 * inset, 1.0f);
  const ImVec2 restore = ImGui::GetCursorScreenPos();

  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kBody));
  ImFont* font = ImGui::GetFont();
  const float font_size = ImGui::GetFontSize();
  const char* begin = text.data();
  const char* end = begin + text.size();
  const ImVec2 text_size = font->CalcTextSizeA(font_size, FLT_MAX, wrap, begin, end);
  const int height =
      std::clamp(static_cast<int>(std::ceil(text_size.y + 2 * inset)), 1, place.MaxHeight);
  const toolkit::Rect card{place.X, place.Y, place.X + place.Width, place.Y + height};
  const ImVec2 min(static_cast<float>(card.X0), static_cast<float>(card.Y0));
  const ImVec2 max(static_cast<float>(card.X1), static_cast<float>(card.Y1));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float radius = m.Px(12);
  draw->AddRectFilled(min, max, toolkit::ToImColor(toolkit::UiOverlay()), radius);
  draw->AddRect(min, max, toolkit::ToImColor(palette.Line), radius, 0,
                static_cast<float>(std::max(m.Dp(1), 1)));
  // Each wrapped line centred on its own; what does not fit is cut off.
  draw->PushClipRect(min, max, true);
  float y = min.y + inset;
  const char* p = begin;
  while (p < end) {
    const char* line_end = font->CalcWordWrapPositionA(1.0f, p, end, wrap);
    // Each pass must move p forward or the loop would never end. Bytes of the form 10xxxxxx
    // continue a UTF-8 character, so they stay with its first byte.
    if (line_end == p) {
      // A glyph wider than the card: one whole character per line.
      line_end = p + 1;
      while (line_end < end && (static_cast<unsigned char>(*line_end) & 0xC0) == 0x80) ++line_end;
    }
    const char* newline = std::find(p, line_end, '\n');
    if (newline != line_end) line_end = newline + 1;
    // Trailing spaces and newlines are left out of the measured width, which would otherwise push
    // the line off centre; line_end still lies past them, so the next line starts after them.
    const char* cut = line_end;
    while (cut > p && (cut[-1] == ' ' || cut[-1] == '\n')) --cut;
    const float w = font->CalcTextSizeA(font_size, FLT_MAX, 0, p, cut).x;
    draw->AddText(font, font_size, ImVec2(min.x + (static_cast<float>(place.Width) - w) / 2, y),
                  toolkit::ToImColor(palette.Text), p, cut);
    y += font_size;
    p = line_end;
    while (p < end && *p == ' ') ++p;
  }
  draw->PopClipRect();
  ImGui::PopFont();
  ImGui::SetCursorScreenPos(restore);
  return card;
}

}  // namespace quarn::remote_client
