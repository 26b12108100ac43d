/*
 * Fills and draws the details panel of a computer, and builds the label and the hover tip of a
 * recent one. ShowDetails copies what is known into the page's fields once, and DetailsPanel then
 * draws from those fields every frame, so later changes to the notes or profiles show only after
 * another ShowDetails. HoverTip draws nothing itself: it queues a closure that runs later in the
 * frame, and sizes its card with HoverTipSize, so both must wrap the text alike.
 */
#include "client/cmd/quarn-remote-client/recent_view.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "client/cmd/quarn-remote-client/computer_card.h"
#include "client/cmd/quarn-remote-client/computer_profile_text.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/deferred.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

void ShowDetails(DiscoveryUI& page, const discovery::Service& s) {
  page.DetailID = StoreIdentity(s);
  const auto profile = page.Profiles.find(page.DetailID);
  // Without a stored profile the record is reset to an empty one, so that nothing stays from the
  // computer shown before.
  page.DetailRecord = profile != page.Profiles.end() ? profile->second : computers::ProfileRecord{};
  page.DetailName = s.Hostname.empty() ? s.Name : s.Hostname;
  const auto note = page.Notes.Descriptions.find(page.DetailID);
  toolkit::TextField& editor = page.DetailEditor;
  editor.SetMultiline(0);
  editor.SetFont(toolkit::FontRole::kMonoSmall);
  editor.SetReadOnly(true);
  editor.SetText(ComputerDetailsText(
      note != page.Notes.Descriptions.end() ? note->second : std::string(), s, page.DetailRecord));
  // A one-time request: the next DetailsPanel call hands the focus to the editor and clears it.
  page.DetailFocus = true;
  if (page.Notes.Invalidate) page.Notes.Invalidate();
}

ImVec2 DetailsPanel(DiscoveryUI& page, const toolkit::Metric& m, ImVec2 size) {
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(o, ImVec2(o.x + size.x, o.y + size.y), toolkit::ToImColor(p.Background));
  const float inset = m.Px(24);
  const float left = o.x + inset;
  // The floors of 1 px here and below keep sizes positive when the window is smaller than its
  // insets.
  const float inner = std::max(size.x - 2 * inset, 1.0f);
  float y = o.y + inset;

  // The title row's height comes first: the body is drawn before the row's
  // button, so that a click on the button while the text holds the focus
  // lets the text go first and lands.
  const std::string close = i18n::T("Close details");
  ImFont* button_font = toolkit::FontFor(toolkit::FontRole::kSmall);
  const float close_width =
      button_font->CalcTextSizeA(button_font->FontSize, FLT_MAX, 0, close.c_str()).x + 2 * m.Px(14);
  const float button_height = button_font->FontSize + 2 * m.Px(11);
  ImFont* title_font = toolkit::FontFor(toolkit::FontRole::kLarge);
  const float row = std::max(title_font->FontSize, button_height);
  const float title_y = y;
  y += row + m.Px(16);

  // The body fills the rest: the text 16 dp inside a surface card.
  const float body = std::max(o.y + size.y - inset - y, 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(left, y));
  toolkit::Panel(m, p.Surface, p.Line, 8, ImVec2(inner, body), [&] {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(at.x + m.Px(16), at.y + m.Px(16)));
    // Cleared at once, since asking again each frame would pull the focus back from whatever the
    // user moved to.
    if (page.DetailFocus) {
      page.DetailEditor.TakeFocus();
      page.DetailFocus = false;
    }
    page.DetailEditor.DrawLines(
        "details-text",
        ImVec2(std::max(inner - 2 * m.Px(16), 1.0f), std::max(body - 2 * m.Px(16), 1.0f)), "",
        true);
    return ImVec2(inner, body);
  });

  // Title row: the title taking the free width, "Close details" at its
  // right, both centred vertically.
  const std::string title = i18n::F("{computer} · System details", "computer", page.DetailName);
  // The title gets what the button and a 16 dp gap leave, fitted to one line; in a very narrow
  // panel there may be no line to draw.
  const std::vector<std::string> title_line =
      FitLines(title_font, title, std::max(inner - close_width - m.Px(16), 1.0f), 1);
  ImGui::PushFont(title_font);
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(p.Text));
  ImGui::SetCursorScreenPos(ImVec2(left, title_y + (row - title_font->FontSize) / 2));
  if (!title_line.empty()) ImGui::TextUnformatted(title_line.front().c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SetCursorScreenPos(
      ImVec2(left + inner - close_width, title_y + (row - button_height) / 2));
  if (toolkit::ActionButton(m, "details-close", close, false, true).Clicked) {
    page.DetailClose.Click();
  }
  // The drawing above moved the cursor about; one item of the full size from the starting corner
  // makes the panel count as a single block in the caller's layout.
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(size);
  return size;
}

std::string RecentLabel(const preferences::RecentComputer& c) {
  std::string label = c.Name;
  const auto add = [&](std::string_view part) {
    label += " · ";
    label += part;
  };
  // Helvo is tested first, so an entry with both flags set is labelled "Helvo", not "Relay".
  add(c.Helvo ? std::string("Helvo") : c.Relay ? i18n::T("Relay") : i18n::T("LAN"));
  if (!c.IP.empty()) add(c.IP);
  // A key under 6 characters is left out, which also keeps substr within range; "1a2b3c" and more
  // gives "1a2-b3c".
  if (c.Key.size() >= 6) add(c.Key.substr(0, 3) + "-" + c.Key.substr(3, 3));
  return label;
}

ImVec2 HoverTipSize(const toolkit::Metric& m, const std::string& text, float max_width) {
  ImFont* font = toolkit::FontFor(toolkit::FontRole::kSmall);
  const float pad = m.Px(10);
  const std::vector<std::string> lines =
      FitLines(font, text, std::max(max_width - 2 * pad, 1.0f), INT_MAX);
  float widest = 0;
  for (const std::string& line : lines) {
    widest = std::max(widest, font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, line.c_str()).x);
  }
  // The height counts one font size per line with no spacing: at 14 px text and 10 px padding, one
  // line takes 34 px. The width is capped last, as the padding alone can exceed a small max_width.
  return ImVec2(std::min(widest + 2 * pad, max_width),
                static_cast<float>(lines.size()) * font->FontSize + 2 * pad);
}

void HoverTip(const toolkit::Metric& m, ImVec2 at, const std::string& text, float available) {
  if (text.empty()) return;
  // With 1200 px available and the tip at x = 1000, 192 px are left; past the edge the floor of 1
  // px applies.
  const float max_width = std::max(available - at.x - m.Px(8), 1.0f);
  // The closure captures copies, because it runs after this call has returned and the caller's
  // text may be gone.
  toolkit::Defer(
      "tip",
      [m, at, text, max_width] {
        const toolkit::Palette& p = toolkit::CurrentPalette();
        const float pad = m.Px(10);
        ImFont* font = toolkit::FontFor(toolkit::FontRole::kSmall);
        const std::vector<std::string> lines =
            FitLines(font, text, std::max(max_width - 2 * pad, 1.0f), INT_MAX);
        const ImVec2 size = HoverTipSize(m, text, max_width);
        ImGui::SetCursorScreenPos(at);
        toolkit::Panel(m, p.Surface, p.Accent, 8, ImVec2(0, 0), [&] {
          // Cuts off text wider than the card, as happens when max_width is smaller than the
          // padding.
          ImGui::PushClipRect(at, ImVec2(at.x + size.x, at.y + size.y), true);
          ImGui::PushFont(font);
          ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(p.Text));
          for (std::size_t i = 0; i < lines.size(); ++i) {
            // Each line is placed by hand at the step HoverTipSize counts; ImGui's own item
            // spacing would push the last lines out of the card.
            ImGui::SetCursorScreenPos(
                ImVec2(at.x + pad, at.y + pad + static_cast<float>(i) * font->FontSize));
            ImGui::TextUnformatted(lines[i].c_str());
          }
          ImGui::PopStyleColor();
          ImGui::PopFont();
          ImGui::PopClipRect();
          return size;
        });
      },
      false);
}

}  // namespace quarn::remote_client
