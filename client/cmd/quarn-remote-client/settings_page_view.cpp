#include "client/cmd/quarn-remote-client/settings_page_view.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/settings_home.h"
#include "client/cmd/quarn-remote-client/settings_pin.h"
#include "client/cmd/quarn-remote-client/settings_relay.h"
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

  page.Connected = frame.Connected;
  const std::vector<SettingsRow> shown = page.Rows();
  row_tops_.clear();
  for (SettingsRow id : shown) {
    row_tops_.push_back(ImGui::GetCursorPosY());
    row();
    switch (id) {
      case SettingsRow::kTabs:
        tabsRow(page, m, inner);
        break;
      case SettingsRow::kName:
        nameRow(page, m, inner);
        break;
      case SettingsRow::kPicture:
        pictureRow(page, frame);
        break;
      case SettingsRow::kStatistics:
        checkBox(i18n::T("Show statistics"), "statistics", &page.Statistics);
        break;
      case SettingsRow::kInputHint:
        checkBox(i18n::T("Show input status"), "input-hint", &page.InputHint);
        break;
      case SettingsRow::kFullscreen:
        checkBox(i18n::T("Pin fullscreen controls"), "pinned", &page.Pinned);
        row();
        checkBox(i18n::T("Screen shortcuts (F11, Alt+Shift+F1–F4)"), "screen-shortcuts",
                 &page.ScreenShortcuts);
        break;
      case SettingsRow::kScaleAndPointer:
        pointerRow(page);
        break;
      case SettingsRow::kSeparator: {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + inner, at.y),
                                            toolkit::ToImColor(palette.Line));
        space(m, 1);
        break;
      }
      case SettingsRow::kRefresh:
        if (toolkit::ActionButton(m, "keyframe", i18n::T("Refresh picture"), false, true).Clicked &&
            frame.Keyframe != nullptr) {
          frame.Keyframe->Click();
        }
        break;
      case SettingsRow::kFingerprint:
        label(i18n::F("Your viewer fingerprint\n{fingerprint}", "fingerprint", page.Fingerprint),
              toolkit::FontRole::kBody, palette.Text);
        row();
        if (toolkit::ActionButton(m, "copy-fingerprint", i18n::T("Copy fingerprint"), false, true)
                .Clicked) {
          page.CopyFingerprint.Click();
        }
        break;
      case SettingsRow::kRelays:
        RelayLayout(page, relay_editors_, m, inner);
        break;
      case SettingsRow::kViewerPIN:
        PINLayout(page, m, inner);
        break;
      case SettingsRow::kHomeGroup:
        HomeLayout(page.Home, home_path_, m, inner);
        break;
      case SettingsRow::kError:
        // The error line is 8 dp high while there is no error.
        if (page.ErrorText.empty()) {
          space(m, 8);
        } else {
          label(i18n::Known(page.ErrorText), toolkit::FontRole::kTiny, palette.Text);
        }
        break;
      default:
        // Rows drawn with the sections still to come take no room yet.
        break;
    }
  }
  // A section asked for its row at the top of the list.
  if (page.ScrollTo) {
    const int first = page.ScrollTo->First;
    if (first >= 0 && static_cast<std::size_t>(first) < row_tops_.size()) {
      ImGui::SetScrollY(row_tops_[static_cast<std::size_t>(first)] + page.ScrollTo->Offset);
      page.List = *page.ScrollTo;
    }
    page.ScrollTo.reset();
  }

  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::PopTextWrapPos();
  content_height_ = ImGui::GetCursorPosY() + margin;
}

void SettingsPageView::tabsRow(ViewerSettings& page, const toolkit::Metric& m, float inner) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  label(i18n::T("Viewer settings"), toolkit::FontRole::kTitle, palette.Text);
  space(m, 10);
  const float x = ImGui::GetCursorPosX();
  const float gap = m.Px(6);
  const float each = std::max((inner - gap) / 2, 1.0f);
  const std::string names[] = {i18n::T("Settings"), i18n::T("Security")};
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, m.Px(9));
  const float height = ImGui::GetTextLineHeight() + m.Px(22);
  for (int i = 0; i < 2; ++i) {
    if (i > 0) ImGui::SameLine(x + each + gap);
    // The shown tab's button is marked.
    const toolkit::ButtonColors c = toolkit::ActionButtonColors(palette, page.Tab == i, true);
    ImGui::PushStyleColor(ImGuiCol_Button, toolkit::ToImVec4(c.Background));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, toolkit::ToImVec4(c.Background));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, toolkit::ToImVec4(c.Background));
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(c.Label));
    const std::string l = names[i] + "##settings-tab-" + std::to_string(i);
    if (ImGui::Button(l.c_str(), ImVec2(each, height))) {
      page.Tabs[static_cast<std::size_t>(i)].Click();
    }
    ImGui::PopStyleColor(4);
  }
  ImGui::PopStyleVar();
  ImGui::PopFont();
}

void SettingsPageView::nameRow(ViewerSettings& page, const toolkit::Metric& m, float inner) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float x = ImGui::GetCursorPosX();
  label(i18n::T("Your name"), toolkit::FontRole::kBody, palette.MutedText);
  ImGui::SetCursorPosX(x);
  if (name_.Draw("settings-name", inner, i18n::T("Your user name"), true).Changed) {
    page.Name = name_.Text();
    shown_name_ = page.Name;
  }
  space(m, 4);
  ImGui::SetCursorPosX(x);
  label(i18n::T("Shown on the remote computer after reconnecting."), toolkit::FontRole::kTiny,
        palette.MutedText);
}

void SettingsPageView::pictureRow(ViewerSettings& page, const SettingsPageFrame& frame) {
  const toolkit::Metric& m = frame.Metric;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float x = ImGui::GetCursorPosX();
  const auto row = [&] { ImGui::SetCursorPosX(x); };
  const bool connected = frame.Connected;
  if (connected && page.ScreenCount > 1) {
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
    row();
  }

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
}

void SettingsPageView::pointerRow(ViewerSettings& page) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float x = ImGui::GetCursorPosX();
  label(i18n::T("MOUSE POINTER"), toolkit::FontRole::kTiny, palette.MutedText);
  const Choice pointer[] = {{kPointerLocal, i18n::T("Local"), true},
                            {kPointerRemote, i18n::T("Zirare"), true}};
  ImGui::SetCursorPosX(x);
  if (const auto picked = choices("pointer", page.Pointer, pointer)) {
    page.Pointer = std::string(*picked);
  }
  if (!page.PointerWarning.empty()) {
    ImGui::SetCursorPosX(x);
    label(i18n::Known(page.PointerWarning), toolkit::FontRole::kTiny, palette.MutedText);
  }
}

}  // namespace quarn::remote_client
