/*
 * Draws the assist tool in ImGui's immediate mode: a bar with tool buttons, a bubble editor, check
 * boxes and a status line, and the marks over the remote picture. Shapes whose size decides the
 * layout are measured first, as a Label or NameTagShape that holds a size and a closure painting
 * it later, so the bar's card and the bubbles get their place before a pixel is drawn. Clicks and
 * editor events are only recorded here in the tool's members. Mode, own bubble, pins and status
 * are read anew each frame. The drawing functions must run inside an ImGui frame, as they paint
 * into the current window's draw list.
 */
#include "client/cmd/quarn-remote-client/assist_bar.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/assist_tool.h"
#include "client/cmd/quarn-remote-client/help_panel.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/proto/assist.h"

namespace quarn::remote_client {

namespace {

ImU32 assistIm(toolkit::Color c) { return toolkit::ToImColor(c); }

toolkit::Color withAlpha(toolkit::Color c, std::uint8_t a) {
  c.A = a;
  return c;
}

ImVec2 assistAt(picture::Point p) {
  return ImVec2(static_cast<float>(p.X), static_cast<float>(p.Y));
}

// A ring from radius a to b: one circle between them, stroked b - a wide.
void assistRing(ImDrawList* draw, ImVec2 p, float a, float b, toolkit::Color c) {
  // ImGui centres a stroke on its path, hence the middle radius. Rounding it can shift the ring by
  // up to half a pixel: a = 9 and b = 11.5 give radius 10 and width 2.5, so the ring covers 8.75
  // to 11.25.
  draw->AddCircle(p, std::round((a + b) / 2), assistIm(c), 0, b - a);
}

// The bar's check box: 6 dp of space, the 26 dp box in the accent colour and
// its 13 sp label.
ImVec2 assistCheckBoxSize(const toolkit::Metric& m, std::string_view text) {
  // These widths must match the offsets assistCheckBox paints at, because bar() subtracts this
  // size from the row before the box is drawn. At 1 px per dp a 40 px label gives 6 + 26 + 4 + 40
  // = 76 px.
  const ImVec2 label = toolkit::TextSize(toolkit::FontRole::kCaption, text);
  return ImVec2(m.Px(6) + m.Px(26) + m.Px(4) + label.x, std::max(m.Px(26), label.y));
}

// An invisible button takes the input over the full row height, label and leading space included,
// and the box is painted by hand on top. A click is only noted in sw.Toggle; sw.On is read here
// and not flipped.
void assistCheckBox(const toolkit::Metric& m, std::string_view id, std::string_view text,
                    AssistSwitch& sw, float row_height) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const ImVec2 size = assistCheckBoxSize(m, text);
  const ImVec2 o = ImGui::GetCursorScreenPos();
  // ImGui shows nothing after "##" but still hashes it into the item's ID, so the id has to be
  // unique within its window.
  const std::string button = "##" + std::string(id);
  if (ImGui::InvisibleButton(button.c_str(), ImVec2(size.x, row_height))) sw.Toggle.Click();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float box = m.Px(26);
  const ImVec2 b0(o.x + m.Px(6), o.y + std::floor((row_height - box) / 2));
  const ImVec2 b1(b0.x + box, b0.y + box);
  // The box's own glyph inside its 26 dp: a rounded square of 18 dp.
  const float inset = m.Px(4);
  const ImVec2 s0(b0.x + inset, b0.y + inset);
  const ImVec2 s1(b1.x - inset, b1.y - inset);
  if (sw.On) {
    draw->AddRectFilled(s0, s1, assistIm(palette.Accent), m.Px(3));
    // The tick's corners are fractions of the square's side, so it scales with it: a side of 18 px
    // puts them near (4, 9.4), (7.6, 13) and (14, 5.4).
    const float w = s1.x - s0.x;
    draw->PathLineTo(ImVec2(s0.x + w * 0.22f, s0.y + w * 0.52f));
    draw->PathLineTo(ImVec2(s0.x + w * 0.42f, s0.y + w * 0.72f));
    draw->PathLineTo(ImVec2(s0.x + w * 0.78f, s0.y + w * 0.30f));
    draw->PathStroke(assistIm(palette.AccentText), 0, std::max(m.Px(2), 1.0f));
  } else {
    draw->AddRect(s0, s1, assistIm(palette.Accent), m.Px(3), 0, std::max(m.Px(2), 1.0f));
  }
  const ImVec2 label = toolkit::TextSize(toolkit::FontRole::kCaption, text);
  // Both ends of the text are passed because a string_view need not end in a null character.
  draw->AddText(toolkit::FontFor(toolkit::FontRole::kCaption),
                toolkit::FontFor(toolkit::FontRole::kCaption)->FontSize,
                ImVec2(b1.x + m.Px(4), o.y + std::floor((row_height - label.y) / 2)),
                assistIm(palette.Text), text.data(), text.data() + text.size());
}

// The clipboard glyph of the copy note, drawn: no font of the system's
// carries it.
void assistClipboardGlyph(ImDrawList* draw, ImVec2 at, float h, toolkit::Color c) {
  // Every measure derives from the height h. For h = 20 the glyph is 15 wide with strokes of 2,
  // the board spans 3 to 19 below the top, and the three text lines fall at 9, 12 and 15.
  // drawBubble reserves the same 0.75 share of the font size for it, so the two factors have to
  // change together.
  const float w = std::round(h * 0.75f);
  const float t = std::max(1.0f, std::round(h / 12));
  const ImVec2 b0(at.x + 1, at.y + std::round(h * 0.15f));
  const ImVec2 b1(at.x + w - 1, at.y + h - 1);
  draw->AddRect(b0, b1, assistIm(c), t, 0, t);
  // The clip fills the middle 30% to 70% of the width and reaches two strokes below the board's
  // upper edge, which joins it to the outline.
  draw->AddRectFilled(ImVec2(at.x + std::round(w * 0.3f), at.y + 1),
                      ImVec2(at.x + std::round(w * 0.7f), b0.y + t * 2), assistIm(c), t);
  for (int i = 0; i < 3; ++i) {
    const float y = b0.y + std::round((b1.y - b0.y) * (0.38f + 0.18f * static_cast<float>(i)));
    draw->AddLine(ImVec2(b0.x + t * 2, y), ImVec2(b1.x - t * 2, y), assistIm(c), t);
  }
}

}  // namespace

// Sets the colours only. Font, paddings and radius keep the struct's defaults, which callers may
// override before they draw.
ToolButtonStyle ToolButtonStyleFor(const toolkit::Palette& palette, bool selected) {
  ToolButtonStyle style;
  style.Background = selected ? palette.Accent : palette.Surface;
  style.Text = selected ? palette.AccentText : palette.Text;
  return style;
}

// Draws at the ImGui cursor and returns the size taken, so the caller can place the next button. A
// click is recorded in clickable.
ImVec2 ToolButton(const toolkit::Metric& m, std::string_view id, std::string_view text,
                  const ToolButtonStyle& style, Clickable& clickable) {
  const ImVec2 label = toolkit::TextSize(style.Font, text);
  const ImVec2 size(m.Px(style.LeftDp) + label.x + m.Px(style.RightDp),
                    m.Px(style.TopDp) + label.y + m.Px(style.BottomDp));
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const std::string button = "##" + std::string(id);
  if (ImGui::InvisibleButton(button.c_str(), size)) clickable.Click();
  toolkit::Color fill = style.Background;
  // IsItemHovered asks about the last item submitted, so no other item may come between it and the
  // invisible button. The blend is nine parts fill to one part text: 200 toward 0 gives 180. The
  // sums are computed as int and cannot overflow a byte before the division.
  if (ImGui::IsItemHovered()) {
    // A little toward the text colour under the pointer.
    fill.R = static_cast<std::uint8_t>((fill.R * 9 + style.Text.R) / 10);
    fill.G = static_cast<std::uint8_t>((fill.G * 9 + style.Text.G) / 10);
    fill.B = static_cast<std::uint8_t>((fill.B * 9 + style.Text.B) / 10);
  }
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(o, ImVec2(o.x + size.x, o.y + size.y), assistIm(fill), m.Px(style.RadiusDp));
  ImFont* font = toolkit::FontFor(style.Font);
  draw->AddText(font, font->FontSize, ImVec2(o.x + m.Px(style.LeftDp), o.y + m.Px(style.TopDp)),
                assistIm(style.Text), text.data(), text.data() + text.size());
  return size;
}

// Measures at once and paints when Draw is called. The closure owns a copy of the text, so the
// caller's view may end earlier, but it takes the draw list of whichever window is current at that
// later moment.
Label MakeLabel(toolkit::FontRole role, std::string_view text, toolkit::Color colour,
                float max_width) {
  ImFont* font = toolkit::FontFor(role);
  const float size = font->FontSize;
  const std::string s(text);
  // The wrap width here and in the closure must be the same, or the lines would break differently
  // from what was measured. ImGui takes a wrap width of 0 as no wrapping, so callers pass a
  // positive one.
  const ImVec2 measured = font->CalcTextSizeA(size, FLT_MAX, max_width, s.c_str());
  Label label;
  label.Size = ImVec2(std::ceil(std::min(measured.x, max_width)), std::ceil(measured.y));
  label.Draw = [font, size, s, colour, max_width](ImVec2 at) {
    ImGui::GetWindowDrawList()->AddText(font, size, at, assistIm(colour), s.c_str(), nullptr,
                                        max_width);
  };
  return label;
}

// At 1 px per dp a label of 50 by 14 gives a tag of 50 + 18 + 7 + 6 = 81 by 20: paddings, dot and
// gap are added to the width. The closure captures by value, metric and label included, so the tag
// can be drawn after this call returns.
NameTagShape NameTag(const toolkit::Metric& m, std::string_view name, toolkit::Color colour) {
  const Label label = MakeLabel(toolkit::FontRole::kTag, name, kWhite, m.Px(300));
  const float pad = m.Px(9);
  const float dot = m.Px(3.5f);
  const float gap = m.Px(6);
  NameTagShape tag;
  tag.Size = ImVec2(label.Size.x + 2 * pad + 2 * dot + gap, label.Size.y + m.Px(6));
  tag.Draw = [=](ImVec2 min, ImVec2 max) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float h = max.y - min.y;
    const float b = std::max(m.Px(1.2f), 1.0f);
    // The border is what the second, inset fill leaves uncovered. Half the height as radius makes
    // round ends, and taking b off the inner radius keeps the border evenly thick around them.
    draw->AddRectFilled(min, max, assistIm(withAlpha(colour, 204)), h / 2);
    draw->AddRectFilled(ImVec2(min.x + b, min.y + b), ImVec2(max.x - b, max.y - b),
                        assistIm(kMarkOutline), h / 2 - b);
    const float cy = min.y + h / 2;
    draw->AddCircleFilled(ImVec2(min.x + pad + dot, cy), dot, assistIm(colour));
    label.Draw(ImVec2(min.x + pad + 2 * dot + gap, std::round(cy - label.Size.y / 2)));
  };
  return tag;
}

// From the outside in: an outline ring from 9 to 11.5 dp, a ring in the user's colour at 102 of
// 255 opacity, so the picture shows through, and a white dot of 2.6 dp. drawBubble and Draw derive
// their distance from the pointer from the same 9 and 2.5 dp.
void DrawPointer(const toolkit::Metric& m, ImVec2 p, toolkit::Color colour) {
  const float r = m.Px(9);
  const float w = m.Px(2.5f);
  const float c = m.Px(2.6f);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  assistRing(draw, p, r, r + w, kMarkOutline);
  assistRing(draw, p, c, r, withAlpha(colour, 102));
  draw->AddCircleFilled(p, c, assistIm(kWhite));
}

// ---------------------------------------------------------------- the bar

toolkit::Rect AssistTool::toolButtons(const toolkit::Metric& m) {
  // Lays the buttons out from the cursor to the right. The returned right edge includes the 6 dp
  // gap after the last button, so the editor, which bar() puts 8 dp further, starts 14 dp past it.
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  float x = o.x;
  float h = 0;
  struct Entry {
    const char* ID;
    std::string Text;
    bool Selected;
    Clickable* Click;
  };
  const Entry entries[] = {
      {"assist-point", i18n::T("Point"), mode_ == AssistMode::kPoint, &point_},
      {"assist-marker", i18n::T("Marker"), mode_ == AssistMode::kMarker, &marker_},
      {"assist-clear", i18n::T("Clear"), false, &clear_all_},
  };
  for (const Entry& e : entries) {
    ToolButtonStyle style = ToolButtonStyleFor(palette, e.Selected);
    // The wider left padding makes room for the swatch: centred at 15 dp with a radius of 6, it
    // covers 9 to 21 dp and leaves 7 before the text at 28. The circle one pixel larger beneath it
    // sets it off from the button's fill.
    const bool marker = e.Click == &marker_;
    if (marker) style.LeftDp = 28;
    // ImGui moves its cursor to a new line after an item, so each button's position is set
    // explicitly.
    ImGui::SetCursorScreenPos(ImVec2(x, o.y));
    const ImVec2 size = ToolButton(m, e.ID, e.Text, style, *e.Click);
    if (marker) {
      // The swatch of the colour new strokes take.
      const ImVec2 centre(x + m.Px(15), o.y + std::floor(size.y / 2));
      ImDrawList* draw = ImGui::GetWindowDrawList();
      draw->AddCircleFilled(centre, m.Px(6) + 1, assistIm(palette.Background));
      draw->AddCircleFilled(centre, m.Px(6), assistIm(MarkerColour(marker_colour_)));
    }
    x += size.x + m.Px(6);
    h = std::max(h, size.y);
  }
  return toolkit::Rect{static_cast<int>(o.x), static_cast<int>(o.y), static_cast<int>(x),
                       static_cast<int>(o.y + h)};
}

toolkit::Rect AssistTool::Bar(const toolkit::Metric& m, int width, int height) {
  // Stored on every call, also when bar() returns early, so no rectangle of an earlier frame stays
  // behind once the bar is hidden.
  bar_rect_ = bar(m, width, height);
  return bar_rect_;
}

toolkit::Rect AssistTool::bar(const toolkit::Metric& m, int width, int height) {
  if (!on_) return {};
  // 1.
  const int w = std::min(m.Dp(900), width - 16);
  // At 1 px per dp an area 1000 wide gives a card of 900, one of 600 gives 584 with 8 px free on
  // either side, and one of 210 gives 194, which is too narrow to draw.
  if (w < m.Dp(200)) return {};
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const std::string wait_text = i18n::T("Wait for Space");
  const std::string pin_text = i18n::T("Pin");
  const std::string remove_text = i18n::T("Remove bubble");
  const std::string hint = i18n::T("Bubble text · Enter shows it · Shift+Enter: second line");
  const std::string status =
      status_.empty()
          ? LocalKeys(i18n::T(
                "< > arrow · # copies · Shift straight · Right-click clears · Win+Shift+A off · "
                "F1 help"))
          : i18n::Known(status_);

  // The rows' heights, known before the card is placed.
  const float pad = m.Px(10);
  ImFont* caption = toolkit::FontFor(toolkit::FontRole::kCaption);
  ImFont* small = toolkit::FontFor(toolkit::FontRole::kSmall);
  ImFont* tiny = toolkit::FontFor(toolkit::FontRole::kTiny);
  const float button_h = m.Px(7) + caption->FontSize + m.Px(7);
  const float editor_h = 2 * small->FontSize;
  const float editor_card_h = m.Px(8) + editor_h + m.Px(8);
  const ImVec2 wait_size = assistCheckBoxSize(m, wait_text);
  const ImVec2 pin_size = assistCheckBoxSize(m, pin_text);
  // The tallest element sets the row, and the others are centred in it. At 1 px per dp, with a 13
  // px caption and a 14 px small font, the buttons need 27, the boxes 26 and the editor card 8 +
  // 28 + 8 = 44.
  const float row1 = std::max({button_h, editor_card_h, wait_size.y, pin_size.y});
  const ImVec2 remove_label = toolkit::TextSize(toolkit::FontRole::kTiny, remove_text);
  const float remove_h = m.Px(5) + remove_label.y + m.Px(5);
  const float row2 = mine_ ? std::max(remove_h, tiny->FontSize) : tiny->FontSize;
  const int card_h = static_cast<int>(pad + row1 + m.Px(6) + row2 + pad);

  // 4. Centred, its bottom 44 dp above the area's.
  const int x = (width - w) / 2;
  // Measured up from the bottom, so a card that grows, as when the remove button makes row 2
  // taller, moves its top edge and not its bottom. No origin is added: x and y assume an area that
  // starts at screen position 0, 0.
  const int y = height - m.Dp(44) - card_h;
  ImGui::SetCursorScreenPos(ImVec2(static_cast<float>(x), static_cast<float>(y)));
  toolkit::Panel(
      m, palette.Background, palette.Accent, 12,
      ImVec2(static_cast<float>(w), static_cast<float>(card_h)), [&] {
        const float x0 = static_cast<float>(x) + pad;
        const float x1 = static_cast<float>(x + w) - pad;
        const float y0 = static_cast<float>(y) + pad;
        // Row 1.
        const float tools_y = y0 + std::floor((row1 - button_h) / 2);
        ImGui::SetCursorScreenPos(ImVec2(x0, tools_y));
        const toolkit::Rect tools = toolButtons(m);
        const float editor_x = static_cast<float>(tools.X1) + m.Px(8);
        const float checks_w = wait_size.x + pin_size.x;
        // The editor gets what the tools and check boxes leave. The floor of 0 holds on a narrow
        // bar, and the text field inside has its own floor of 1 px once its paddings are taken
        // off.
        const float editor_w = std::max(0.0f, x1 - checks_w - editor_x);
        ImGui::SetCursorScreenPos(ImVec2(editor_x, y0 + std::floor((row1 - editor_card_h) / 2)));
        // 3. The focus goes to the editor once asked for.
        if (std::exchange(focus_, false)) editor_.TakeFocus();
        toolkit::Panel(m, palette.Surface, palette.Line, 8, ImVec2(editor_w, editor_card_h), [&] {
          const ImVec2 at = ImGui::GetCursorScreenPos();
          ImGui::SetCursorScreenPos(ImVec2(at.x + m.Px(10), at.y + m.Px(8)));
          const auto events = editor_.DrawLines(
              "assist-bubble", ImVec2(std::max(1.0f, editor_w - 2 * m.Px(10)), editor_h), hint,
              true);
          // Flags are added and not overwritten, so an event stays set through later frames
          // without one. keepTwoLines runs before the submitted text is copied, so a change and a
          // submission in the same frame submit the text it left.
          editor_events_.Changed |= events.Changed;
          if (events.Changed) keepTwoLines();
          if (events.Submitted) {
            editor_events_.Submitted = true;
            submitted_ = editor_.Text();
          }
          return ImVec2(editor_w, editor_card_h);
        });
        float cx = editor_x + editor_w;
        ImGui::SetCursorScreenPos(ImVec2(cx, y0));
        // The box centres itself in the height it is given, so the cursor goes to the top of the
        // row and not to a centred position.
        assistCheckBox(m, "assist-wait", wait_text, wait_, row1);
        cx += wait_size.x;
        ImGui::SetCursorScreenPos(ImVec2(cx, y0));
        assistCheckBox(m, "assist-pin", pin_text, pin_, row1);
        // Row 2, 6 dp below.
        const float r2 = y0 + row1 + m.Px(6);
        float status_w = x1 - x0;
        if (mine_) {
          ToolButtonStyle style = ToolButtonStyleFor(palette, false);
          style.Font = toolkit::FontRole::kTiny;
          style.RadiusDp = 7;
          style.TopDp = style.BottomDp = 5;
          style.LeftDp = style.RightDp = 10;
          // The button is aligned right, so its width is needed before it is drawn. It has to use
          // the same 10 dp paddings and tiny font as the style above, or the button would miss the
          // card's inner edge.
          const float remove_w = m.Px(10) + remove_label.x + m.Px(10);
          status_w -= remove_w;
          ImGui::SetCursorScreenPos(ImVec2(x1 - remove_w, r2 + std::floor((row2 - remove_h) / 2)));
          ToolButton(m, "assist-remove", remove_text, style, remove_);
        }
        const Label line =
            MakeLabel(toolkit::FontRole::kTiny, status,
                      status_.empty() ? palette.MutedText : palette.Text, std::max(1.0f, status_w));
        line.Draw(ImVec2(x0, r2 + std::floor((row2 - tiny->FontSize) / 2)));
        return ImVec2(static_cast<float>(w), static_cast<float>(card_h));
      });
  return toolkit::Rect{x, y, x + w, y + card_h};
}

// ---------------------------------------------------------------- the marks

void AssistTool::drawStroke(const LocalStroke& stroke, const Unmap& unmap, float scale,
                            base::SteadyTime now) {
  // The stroke's opacity depends on the time passed in, and one that has reached zero is skipped
  // before any point is mapped.
  const float alpha = stroke.Alpha(now);
  if (alpha <= 0 || stroke.Points.empty()) return;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  int n = 0;
  for (const picture::Point& p : stroke.Points) {
    // A point that unmap has no place for is left out, and the points around it are joined
    // directly: with B missing, A, B, C becomes one line from A to C.
    if (const auto at = unmap(p)) {
      draw->PathLineTo(assistAt(*at));
      ++n;
    }
  }
  if (n == 0) return;
  // The width follows the picture's scale but never falls below a pixel: scale 0.5 gives 14, and
  // 0.02 would give 0.56 and is raised to 1.
  const float width = std::max(28 * scale, 1.0f);
  const toolkit::Color c =
      withAlpha(MarkerColour(stroke.Colour), static_cast<std::uint8_t>(std::trunc(255 * alpha)));
  if (n == 1) {
    // A single point is a dot of the stroke's width.
    const ImVec2 p = draw->_Path[0];
    // The path belongs to the whole draw list, and a stroke needs two points, so the single one is
    // taken out by hand. Left there, it would become the first point of the next shape drawn
    // through the path.
    draw->PathClear();
    draw->AddCircleFilled(p, width / 2, assistIm(c));
    return;
  }
  draw->PathStroke(assistIm(c), 0, width);
}

// Measures all parts, then chooses the place, then paints from top to bottom. The anchor is
// already in screen coordinates, and the returned rectangle lets Draw keep the name tag off pinned
// bubbles.
toolkit::Rect AssistTool::drawBubble(const toolkit::Metric& m, toolkit::Color colour,
                                     const AssistBubble& bubble, picture::Point anchor,
                                     const picture::Rect& picture) {
  // The pointer's outer radius of 11.5 dp plus 5 dp of air, 16.5 in all, keeps the bubble and the
  // arrow clear of the ring.
  const float o = m.Px(9) + m.Px(2.5f) + m.Px(5);
  const float margin = m.Px(9);
  const ImVec2 p = assistAt(anchor);
  // 1.
  const proto::ParsedBubble parsed = proto::ParseBubble(bubble.Text);
  // 2.
  const NameTagShape tag = NameTag(m, name_, colour);
  const Label text = MakeLabel(toolkit::FontRole::kSmall, parsed.Text, kBubbleText, m.Px(320));
  std::optional<Label> hint;
  if (bubble.Wait) {
    hint = MakeLabel(toolkit::FontRole::kTag, "Space ›", colour, m.Px(200));
  }
  std::optional<Label> value;
  ImVec2 box{};
  std::optional<Label> note;
  float note_glyph = 0;
  if (!parsed.Value.empty()) {
    value = MakeLabel(toolkit::FontRole::kMono, parsed.Value, kBubbleText, m.Px(320));
    box = ImVec2(value->Size.x + m.Px(12), value->Size.y + m.Px(6));
    if (bubble.Copied) {
      note = MakeLabel(toolkit::FontRole::kNote, "in clipboard", kClipboardNote, m.Px(200));
      // The glyph's width plus a gap, each rounded as in the glyph's own drawing: a 10 px font
      // gives 8 + 3 = 11. It is added to the note's size for the layout, but the label's closure
      // still paints text only, so the text is shifted by it when drawn.
      note_glyph = std::round(toolkit::FontFor(toolkit::FontRole::kNote)->FontSize * 0.75f) +
                   std::round(toolkit::FontFor(toolkit::FontRole::kNote)->FontSize * 0.3f);
      note->Size.x += note_glyph;
    }
  }
  // 3.
  float inner = std::max(tag.Size.x, text.Size.x);
  if (hint) inner = std::max(inner, hint->Size.x);
  if (value) inner = std::max(inner, box.x + (note ? m.Px(8) + note->Size.x : 0));
  const float bw = 2 * margin + inner;
  // At 1 px per dp a tag of 81 by 20 over a text of 120 by 16 makes a bubble 18 + 120 = 138 wide
  // and 18 + 20 + 5 + 16 = 59 high.
  float bh = 2 * margin + tag.Size.y + m.Px(5) + text.Size.y;
  if (value) bh += m.Px(6) + box.y;
  if (hint) bh += m.Px(4) + hint->Size.y;
  // 4.
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float pl = static_cast<float>(picture.Min.X);
  const float pt = static_cast<float>(picture.Min.Y);
  const float pr = static_cast<float>(picture.Max.X);
  const float pb = static_cast<float>(picture.Max.Y);
  float left = 0;
  float top = 0;
  if (parsed.Direction != 0) {
    // The bubble sits behind the arrow, which points at the anchor. For ">" with p.x = 500 at 1 px
    // per dp, the tip is at 483.5, the arms at 476.5 and the bubble's right edge at 468.5; "<"
    // mirrors this.
    const float side = static_cast<float>(parsed.Direction);  // -1 "<", +1 ">"
    const float tip = p.x - side * o;
    const float arms = tip - side * m.Px(7);
    left = parsed.Direction > 0 ? arms - m.Px(8) - bw : arms + m.Px(8);
    top = p.y - bh / 2;
    const float reach = m.Px(11);
    // The wider outline has to be stroked first, so that 1.3 dp of it shows on either side of the
    // coloured line.
    for (const auto& [c, w] :
         {std::pair{kArrowOutline, m.Px(6.4f)}, std::pair{colour, m.Px(3.8f)}}) {
      draw->PathLineTo(ImVec2(arms, p.y - reach));
      draw->PathLineTo(ImVec2(tip, p.y));
      draw->PathLineTo(ImVec2(arms, p.y + reach));
      draw->PathStroke(assistIm(c), 0, w);
    }
  } else {
    left = p.x + o;
    top = p.y + o;
    // Each axis flips by itself when the bubble would leave the picture. With p.y = 700, a height
    // of 59 and the picture's bottom at 720, 716.5 + 59 is too low, so the top becomes 700 - 16.5
    // - 59 = 624.5.
    if (top + bh > pb) top = p.y - o - bh;
    if (left + bw > pr) left = p.x - o - bw;
  }
  // The lower bound is applied last, so a bubble larger than the picture keeps its left and top
  // edges visible: 138 wide in a picture from 0 to 100 gives -38, then 0.
  left = std::max(std::min(left, pr - bw), pl);
  top = std::max(std::min(top, pb - bh), pt);
  left = std::round(left);
  top = std::round(top);
  // 5.
  const float ring = m.Px(2.5f);
  const float radius = m.Px(10);
  draw->AddRectFilled(ImVec2(left, top), ImVec2(left + bw, top + bh), assistIm(colour), radius);
  draw->AddRectFilled(ImVec2(left + ring, top + ring), ImVec2(left + bw - ring, top + bh - ring),
                      assistIm(kWhite), radius - ring);
  // 6.
  const ImVec2 tag_at(left + margin, top + margin);
  tag.Draw(tag_at, ImVec2(tag_at.x + tag.Size.x, tag_at.y + tag.Size.y));
  // From here y walks down the parts. Its steps of 5, 6 and 4 dp must equal those summed into bh,
  // or the content would no longer fit the frame.
  float y = tag_at.y + tag.Size.y + m.Px(5);
  text.Draw(ImVec2(left + margin, y));
  y += text.Size.y;
  // 7.
  if (value) {
    y += m.Px(6);
    const ImVec2 b0(left + margin, y);
    const ImVec2 b1(b0.x + box.x, b0.y + box.y);
    const float b = std::max(m.Px(1.2f), 1.0f);
    draw->AddRectFilled(b0, b1, assistIm(colour), m.Px(4));
    draw->AddRectFilled(ImVec2(b0.x + b, b0.y + b), ImVec2(b1.x - b, b1.y - b),
                        assistIm(kValueBoxFill), m.Px(3));
    // Half of the 12 and 6 dp that were added to the value's size, which centres it in its box.
    value->Draw(ImVec2(b0.x + m.Px(6), b0.y + m.Px(3)));
    if (note) {
      const ImVec2 at(b1.x + m.Px(8), std::round(b0.y + (box.y - note->Size.y) / 2));
      assistClipboardGlyph(draw, at, note->Size.y, kClipboardNote);
      note->Draw(ImVec2(at.x + note_glyph, at.y));
    }
    y = b1.y;
  }
  // 8.
  if (hint) hint->Draw(ImVec2(left + bw - margin - hint->Size.x, y + m.Px(4)));
  // 9.
  return toolkit::Rect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(left + bw),
                       static_cast<int>(top + bh)};
}

// Later marks cover earlier ones: strokes lie lowest, the user's own pointer and bubble on top.
// Strokes, pins and the held bubble go through unmap on each call and are drawn even while the
// tool is off; at_ is used as a screen position directly.
void AssistTool::Draw(const toolkit::Metric& m, toolkit::Color colour, const Unmap& unmap,
                      float scale, const picture::Rect& picture, base::SteadyTime now) {
  // 1.
  for (const auto& s : strokes_) drawStroke(*s, unmap, scale, now);
  // 2.
  std::vector<toolkit::Rect> pinned;
  for (const auto& b : pins_) {
    const auto at = unmap(b->At);
    if (!at) continue;
    DrawPointer(m, assistAt(*at), colour);
    // Only pinned bubbles are collected, so the held one does not hide the name tag below.
    pinned.push_back(drawBubble(m, colour, *b, *at, picture));
  }
  // 3.
  if (held_) {
    if (const auto at = unmap(held_->At)) {
      DrawPointer(m, assistAt(*at), colour);
      drawBubble(m, colour, *held_, *at, picture);
    }
  }
  // 4.
  if (!on_) return;
  if (inside_) DrawPointer(m, assistAt(at_), colour);
  if (mine_) {
    // The own bubble is drawn even when the pointer has left the picture, at its last position. It
    // carries the name itself, so the separate tag is skipped.
    drawBubble(m, colour, *mine_, at_, picture);
    return;
  }
  if (!inside_) return;
  const float o = m.Px(9) + m.Px(2.5f) + m.Px(5);
  const NameTagShape tag = NameTag(m, name_, colour);
  float x = static_cast<float>(at_.X) + o - m.Px(4);
  float y = static_cast<float>(at_.Y) + o - m.Px(4);
  // Same flip as for a bubble, per axis. At 1 px per dp, a pointer at 950 and a tag 81 wide reach
  // 1043.5; with the picture ending at 1000 the tag moves to 950 - 16.5 - 81 = 852.5.
  if (x + tag.Size.x > static_cast<float>(picture.Max.X)) {
    x = static_cast<float>(at_.X) - o - tag.Size.x;
  }
  if (y + tag.Size.y > static_cast<float>(picture.Max.Y)) {
    y = static_cast<float>(at_.Y) - o - tag.Size.y;
  }
  const toolkit::Rect r{static_cast<int>(x), static_cast<int>(y), static_cast<int>(x + tag.Size.x),
                        static_cast<int>(y + tag.Size.y)};
  for (const toolkit::Rect& p : pinned) {
    // The comparisons are strict, so a tag that merely touches a pinned bubble's edge is still
    // shown. An overlap drops the tag alone, as the pointer is already painted.
    if (r.X0 < p.X1 && p.X0 < r.X1 && r.Y0 < p.Y1 && p.Y0 < r.Y1) return;
  }
  tag.Draw(ImVec2(x, y), ImVec2(x + tag.Size.x, y + tag.Size.y));
}

}  // namespace quarn::remote_client
