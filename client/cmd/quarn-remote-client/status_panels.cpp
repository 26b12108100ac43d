/*
 * Lays out and draws the status boxes over a window's picture, working out afresh on each call
 * whether a box is due. A step that keeps a record of what it drew clears it first, so an early
 * return reads as "not drawn" to the accessors. Text is translated while drawing, and box sizes
 * come from the measured or counted lines of that text. StatusOrStatistics shows either the
 * statistics or the status card, never both, and hands back the covered rectangle.
 */
#include "client/cmd/quarn-remote-client/status_panels.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <string>

#include "client/cmd/quarn-remote-client/screen_buttons.h"
#include "client/cmd/quarn-remote-client/window_texts.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

// These constants hold the untranslated originals: Mark tags them for the catalogue and
// i18n::Known translates them at the moment of use, so they can stay constexpr.
constexpr std::string_view kInputViewOnly = i18n::Mark("View only");
constexpr std::string_view kCapturedInhibited =
    i18n::Mark("Input captured · tap Ctrl+Shift to release");
constexpr std::string_view kCapturedNotInhibited =
    i18n::Mark("Input captured · tap Ctrl+Shift to release · system shortcuts not inhibited");
constexpr std::string_view kReleased = i18n::Mark("Input released · click the video to control");
constexpr std::string_view kNoMouse = i18n::Mark("Zirare PC: no mouse connected");

constexpr float kBoxLineDp = 28;
// Of 255, so the picture shows faintly through the box; the text on it keeps the palette's own
// alpha.
constexpr std::uint8_t kBoxAlpha = 220;

constexpr float kCardInsetDp = 20;
constexpr float kCardRadiusDp = 12;

constexpr float kStatusCornerDp = 9;
constexpr float kStatusInsetDp = 12;

// A break goes in only between two non-empty parts. Blank lines would otherwise raise the count of
// breaks from which InputStatusHeightDp derives the box height.
void addStatusLine(std::string& text, std::string_view line) {
  if (line.empty()) return;
  if (!text.empty()) text += '\n';
  text += line;
}

ImVec2 panelCorner(int x, int y) { return ImVec2(static_cast<float>(x), static_cast<float>(y)); }

// The status card at `place`: the text in the small body style, 12 dp
// inside a surface card framed in the line colour, no larger than the
// place allows. Returns the rectangle it covers.
picture::Rect statusPanel(const toolkit::Metric& m, const StatsPlace& place,
                          const std::string& text) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const auto pad = static_cast<float>(m.Dp(kStatusInsetDp));
  const auto max_w = static_cast<float>(place.Width);
  const auto max_h = static_cast<float>(place.Height);
  const ImVec2 at(static_cast<float>(place.X), static_cast<float>(place.Y));
  // The same point serves as a window-local cursor position here and as a screen corner for the
  // clip below, which agree only while the host window starts at the screen origin and is not
  // scrolled.
  ImGui::SetCursorPos(at);
  ImGui::PushClipRect(at, ImVec2(at.x + max_w, at.y + max_h), true);
  const ImVec2 size =
      toolkit::Panel(m, palette.Surface, palette.Line, kStatusCornerDp, ImVec2(0, 0), [&] {
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
        // Dear ImGui does not wrap at a width of zero or less, so a place narrower than both
        // insets still gets a positive one: 20 px wide with 12 px insets gives -4, raised to 1.
        const float wrap = std::max(max_w - 2 * pad, 1.0f);
        const ImVec2 laid = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap);
        ImGui::GetWindowDrawList()->AddText(
            ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(origin.x + pad, origin.y + pad),
            toolkit::ToImColor(palette.Text), text.c_str(), nullptr, wrap);
        ImGui::PopFont();
        // The card shrinks to short text but stops at the place's limits; text beyond them is cut
        // by the clip rectangle pushed above.
        return ImVec2(std::min(laid.x + 2 * pad, max_w), std::min(laid.y + 2 * pad, max_h));
      });
  ImGui::PopClipRect();
  return picture::MakeRect(place.X, place.Y, place.X + static_cast<int>(size.x),
                           place.Y + static_cast<int>(size.y));
}

}  // namespace

// ---------------------------------------------------------------- input status

std::optional<std::string> InputStatusText(const InputStatusFacts& f) {
  // Having no box (nullopt) differs from having a box with little text. ModeText alone does not
  // open the box: ModeShows, the hint, a message or the missing mouse must ask for it.
  if (!f.Connected) return std::nullopt;
  const bool shown = f.Hint || f.NoMouseConnected || !f.AgentMessage.empty() ||
                     !f.LocalStatus.empty() || f.ModeShows;
  if (!shown) return std::nullopt;
  std::string text;
  // The mode's text takes the place of both the hint and the agent's message; the local status and
  // the missing mouse are still appended below.
  if (f.ModeText) {
    text = *f.ModeText;
  } else if (f.Hint) {
    // View only is tested before capture, so such a window is never told how to release its input.
    if (f.ViewOnly) {
      text = i18n::Known(kInputViewOnly);
    } else if (f.Captured) {
      text = i18n::Known(f.Inhibited ? kCapturedInhibited : kCapturedNotInhibited);
    } else {
      text = i18n::Known(kReleased);
    }
    addStatusLine(text, f.AgentMessage);
  } else {
    text = f.AgentMessage;
  }
  addStatusLine(text, f.LocalStatus);
  if (f.NoMouseConnected) addStatusLine(text, i18n::Known(kNoMouse));
  return text;
}

// Only explicit breaks count, so two breaks give 20 * 2 + 40 = 80 dp. A line that wraps for lack
// of width adds nothing here.
float InputStatusHeightDp(std::string_view text) {
  const auto breaks = static_cast<float>(std::count(text.begin(), text.end(), '\n'));
  return breaks == 0 ? kBoxLineDp : 20 * breaks + 40;
}

void StatusPanels::InputStatus(const InputStatusFacts& facts, const InputBoxFrame& frame) {
  const std::optional<std::string> text = InputStatusText(facts);
  // Reset before the early return, so InputStatusRect does not keep the box of an earlier frame.
  input_rect_ = {};
  if (!text || window_.OSWindow() == nullptr) return;
  const toolkit::Rect box = InputStatusBox(frame, InputStatusHeightDp(*text));
  input_rect_ = box;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 min(static_cast<float>(box.X0), static_cast<float>(box.Y0));
  const ImVec2 max(static_cast<float>(box.X1), static_cast<float>(box.Y1));
  toolkit::Color fill = palette.Background;
  fill.A = kBoxAlpha;
  draw->AddRectFilled(min, max, toolkit::ToImColor(fill));
  // The height was derived from line breaks alone, so lines added by wrapping are cut at the box's
  // edge instead of running over the picture.
  draw->PushClipRect(min, max, true);
  ImFont* font = toolkit::FontFor(toolkit::FontRole::kSmall);
  // AddText accepts a null font and takes the current one, but reading FontSize from a null
  // pointer would crash, hence the separate fallback.
  const float size = font != nullptr ? font->FontSize : ImGui::GetFontSize();
  draw->AddText(font, size, min, toolkit::ToImColor(palette.Text), text->c_str(), nullptr,
                max.x - min.x);
  draw->PopClipRect();
}

// ---------------------------------------------------------------- reconnect card

void StatusPanels::ReconnectCard(const FrameFacts& f, std::string_view caption,
                                 std::string_view target) {
  if (!Reconnecting(f) || window_.OSWindow() == nullptr) return;
  const toolkit::FrameInfo& frame = window_.Frame();
  const toolkit::Metric& m = frame.Scale;
  const int top = PictureTop(f, m);
  const CardPlace place = ReconnectCardPlace(frame.Width, frame.Height, top, m.PxPerDp);
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const std::array<std::string, 3> lines = ReconnectCardLines(caption, target);
  const float inset = static_cast<float>(m.Dp(kCardInsetDp));
  // Kept at 1 px or more so that wrapping stays on in a very narrow window.
  const float inner = std::max(static_cast<float>(place.Width) - 2 * inset, 1.0F);

  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Limits the card to MaxHeight, since a long caption or target can wrap to more lines than fit.
  draw->PushClipRect(ImVec2(static_cast<float>(place.X), static_cast<float>(place.Y)),
                     ImVec2(static_cast<float>(place.X + place.Width),
                            static_cast<float>(place.Y + place.MaxHeight)),
                     true);
  ImGui::SetCursorScreenPos(ImVec2(static_cast<float>(place.X), static_cast<float>(place.Y)));
  toolkit::Panel(m, toolkit::UiOverlay(), palette.Line, kCardRadiusDp,
                 ImVec2(static_cast<float>(place.Width), 0), [&] {
                   const ImVec2 origin = ImGui::GetCursorScreenPos();
                   float y = origin.y + inset;
                   float height = 0;
                   ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImColor(palette.Text));
                   // One centred label of three lines; a long line wraps.
                   for (const std::string& line : lines) {
                     const ImVec2 size = ImGui::CalcTextSize(line.c_str(), nullptr, false, inner);
                     ImGui::SetCursorScreenPos(ImVec2(origin.x + inset + (inner - size.x) / 2, y));
                     // The wrap position is window-local and counted from the shifted cursor, so
                     // each line has the full inner width from where it starts and breaks just
                     // where CalcTextSize measured it. With 300 px inside and a line of 100, the
                     // text starts 100 px in.
                     ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
                     ImGui::TextUnformatted(line.c_str());
                     ImGui::PopTextWrapPos();
                     // The position is advanced by hand, which keeps ImGui's item spacing out of
                     // both the lines and the reported height.
                     y += size.y;
                     height += size.y;
                   }
                   ImGui::PopStyleColor();
                   return ImVec2(static_cast<float>(place.Width), height + 2 * inset);
                 });
  draw->PopClipRect();
}

// ---------------------------------------------------------------- status or statistics

std::optional<picture::Rect> StatusPanels::StatusOrStatistics(
    const FrameFacts& f, bool statistics_on, const std::function<StatisticsInputs()>& inputs,
    const std::string& status, bool waiting) {
  // Cleared on every path, so StatusPanelText is empty whenever the statistics or nothing at all
  // is shown.
  status_text_.clear();
  const toolkit::FrameInfo& frame = window_.Frame();
  const int top = PictureTop(f, frame.Scale);
  if (Connected(f) && statistics_on) {
    // A reconnecting window or the Computers page leaves no room for the statistics; nullopt tells
    // the caller that no part of the picture is covered.
    if (Reconnecting(f) || ComputersPageShown(f)) return std::nullopt;
    const StatsPlace place = StatisticsPlace(frame.Width, frame.Height, top, frame.Scale);
    toolkit::Color fill = toolkit::CurrentPalette().Background;
    fill.A = 245;
    ImGui::GetWindowDrawList()->AddRectFilled(
        panelCorner(place.X, place.Y), panelCorner(place.X + place.Width, place.Y + place.Height),
        toolkit::ToImColor(fill));
    // The inputs are gathered only on this path, so a hidden panel costs nothing, and before
    // Layout, so this frame already shows the new values.
    statistics_.UpdateLinux(inputs());
    ImGui::SetCursorPos(panelCorner(place.X, place.Y));
    const auto laid = statistics_.Layout(
        frame.Scale, ImVec2(static_cast<float>(place.Width), static_cast<float>(place.Height)));
    if (laid.CopyClicked) copy_.Click();
    return picture::MakeRect(place.X, place.Y, place.X + static_cast<int>(laid.Size.x),
                             place.Y + static_cast<int>(laid.Size.y));
  }
  // The status panel of a window without a session; the Computers page
  // shows the status itself. Translated now, so a language change shows at
  // once.
  if (Connected(f) || Reconnecting(f) || ComputersPageShown(f)) return std::nullopt;
  std::string text = status;
  if (waiting) {
    // The break is added only after a non-empty status, so the waiting line can stand alone.
    if (!text.empty()) text += '\n';
    text += i18n::Known(kWaitingForComputer);
  }
  // With neither a status nor a waiting line there is no card, and status_text_ stays empty.
  if (text.empty()) return std::nullopt;
  status_text_ = text;
  const StatsPlace place = StatisticsPlace(frame.Width, frame.Height, top, frame.Scale);
  return statusPanel(frame.Scale, place, text);
}

// ---------------------------------------------------------------- notices

void StatusPanels::Notice(const std::string& text, const FrameFacts& f) {
  // Rectangle and text are cleared together and set together, so NoticeRect and NoticeText
  // describe the same notice or none.
  notice_rect_ = {};
  notice_text_.clear();
  if (text.empty()) return;
  const toolkit::FrameInfo& frame = window_.Frame();
  const int top = PictureTop(f, frame.Scale);
  notice_rect_ = ScreenNoticeLayout(frame.Scale, frame.Width, frame.Height, top, text);
  notice_text_ = text;
}

}  // namespace quarn::remote_client
