#include "client/cmd/quarn-remote-client/settings_page_view.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

constexpr float kMarginDp = 16;
constexpr float kRowSpaceDp = 4;

// A text of the page in `role`'s font and `color`, wrapped at the page's
// right margin.
void label(std::string_view text, toolkit::FontRole role, toolkit::Color color) {
  ImGui::PushFont(toolkit::FontFor(role));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(color));
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void space(const toolkit::Metric& m, float dp) {
  ImGui::Dummy(ImVec2(1, static_cast<float>(m.Dp(dp))));
}

bool checkBox(std::string_view text, std::string_view id, bool* value) {
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
  const std::string l = std::string(text) + "##" + std::string(id);
  const bool changed = ImGui::Checkbox(l.c_str(), value);
  ImGui::PopFont();
  return changed;
}

// One line of choices; returns the key picked this frame, if any.
struct Choice {
  std::string_view Key;
  std::string Label;
  bool Enabled = true;
};
std::optional<std::string_view> choices(std::string_view id, std::string_view current,
                                        std::span<const Choice> line) {
  std::optional<std::string_view> picked;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    const Choice& c = line[i];
    ImGui::BeginDisabled(!c.Enabled);
    const std::string l = c.Label + "##" + std::string(id) + std::string(c.Key);
    if (ImGui::RadioButton(l.c_str(), current == c.Key) && current != c.Key) picked = c.Key;
    ImGui::EndDisabled();
  }
  return picked;
}

}  // namespace

ImVec2 SettingsPageView::Layout(ViewerSettings& page, const SettingsPageFrame& frame, float width,
                                float max_height) {
  if (!loaded_ || page.Name != shown_name_) {
    name_.SetText(page.Name);
    shown_name_ = page.Name;
    loaded_ = true;
  }
  // The page is as high as its rows were at the last draw (all it may take
  // on the first); beyond the most it may take, the rows scroll.
  const float wanted = content_height_ > 0 ? content_height_ : max_height;
  const ImVec2 size(std::max(width, 1.0f), std::clamp(wanted, 1.0f, std::max(max_height, 1.0f)));
  ImGui::BeginChild("##settings-page", size, false, ImGuiWindowFlags_NoScrollbar);
  rows(page, frame, size.x);
  ImGui::EndChild();
  return size;
}

void SettingsPageView::rows(ViewerSettings& page, const SettingsPageFrame& frame, float width) {
  const toolkit::Metric& m = frame.Metric;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const auto margin = static_cast<float>(m.Dp(kMarginDp));
  const float inner = std::max(width - 2 * margin, 1.0f);
  ImGui::SetCursorPos(ImVec2(margin, margin));
  ImGui::PushTextWrapPos(margin + inner);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(static_cast<float>(m.Dp(8)), static_cast<float>(m.Dp(kRowSpaceDp))));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(palette.Text));
  // Each row starts at the left margin.
  const auto row = [&] { ImGui::SetCursorPosX(margin); };

  row();
  label(i18n::T("Viewer settings"), toolkit::FontRole::kHeading, palette.Text);
  space(m, 6);

  row();
  checkBox(i18n::T("Show statistics"), "statistics", &page.Statistics);
  row();
  checkBox(i18n::T("Show input status"), "input-hint", &page.InputHint);
  row();
  checkBox(i18n::T("Pin fullscreen controls"), "pinned", &page.Pinned);
  row();
  checkBox(i18n::T("Screen shortcuts (F11, Alt+Shift+F1–F4)"), "screen-shortcuts",
           &page.ScreenShortcuts);
  space(m, 4);

  const bool connected = frame.Connected;
  if (connected && page.ScreenCount > 1) {
    row();
    label(i18n::T("Zirare screen"), toolkit::FontRole::kBody, palette.Text);
    std::vector<std::string> keys;
    for (int i = 1; i <= std::min(page.ScreenCount, 16); ++i) keys.push_back(std::to_string(i));
    std::vector<Choice> line;
    for (const std::string& k : keys) line.push_back({k, k, true});
    row();
    if (const auto picked = choices("screen", page.Screen, line)) {
      page.PickScreen(std::string(*picked));
    }
    space(m, 8);
  }

  row();
  label(i18n::T("Colour mode (this computer)"), toolkit::FontRole::kBody, palette.Text);
  const Choice quality[] = {{kQualityFast, i18n::T("Fast"), connected},
                            {kQualityHQ, i18n::T("HQ"), connected && page.HQReason.empty()}};
  row();
  if (const auto picked = choices("quality", page.Quality, quality)) {
    page.PickQuality(std::string(*picked));
  }
  if (connected && !page.HQReason.empty()) {
    row();
    label(i18n::F("HQ unavailable: {reason}", "reason", page.HQReason), toolkit::FontRole::kTiny,
          palette.MutedText);
  }
  space(m, 8);

  row();
  label(i18n::T("Bitrate (this computer)"), toolkit::FontRole::kBody, palette.Text);
  const Choice bitrate[] = {{kBitrateHigh, i18n::T("High"), connected},
                            {kBitrateMedium, i18n::T("Medium"), connected},
                            {kBitrateLow, i18n::T("Low"), connected}};
  row();
  if (const auto picked = choices("bitrate", page.Bitrate, bitrate)) {
    page.PickBitrate(std::string(*picked));
  }
  space(m, 8);

  row();
  label(i18n::T("MOUSE POINTER"), toolkit::FontRole::kTiny, palette.MutedText);
  const Choice pointer[] = {{kPointerLocal, i18n::T("Local"), true},
                            {kPointerRemote, i18n::T("Zirare"), true}};
  row();
  if (const auto picked = choices("pointer", page.Pointer, pointer)) {
    page.Pointer = std::string(*picked);
  }
  if (!page.PointerWarning.empty()) {
    row();
    label(i18n::Known(page.PointerWarning), toolkit::FontRole::kTiny, palette.MutedText);
  }
  space(m, 8);

  row();
  label(i18n::T("Your name"), toolkit::FontRole::kBody, palette.MutedText);
  row();
  if (name_.Draw("settings-name", inner, i18n::T("Your user name"), true).Changed) {
    page.Name = name_.Text();
    shown_name_ = page.Name;
  }

  if (connected) {
    space(m, 4);
    row();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + inner, at.y),
                                        toolkit::ToImColor(palette.Line));
    space(m, 4);
    row();
    if (toolkit::ActionButton(m, "keyframe", i18n::T("Refresh picture"), false, true).Clicked &&
        frame.Keyframe != nullptr) {
      frame.Keyframe->Click();
    }
  }

  // The error line is 8 dp high while there is no error.
  row();
  if (page.ErrorText.empty()) {
    space(m, 8);
  } else {
    label(i18n::Known(page.ErrorText), toolkit::FontRole::kTiny, palette.Text);
  }

  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::PopTextWrapPos();
  content_height_ = ImGui::GetCursorPosY() + margin;
}

}  // namespace quarn::remote_client
