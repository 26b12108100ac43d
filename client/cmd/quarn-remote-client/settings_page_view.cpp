/*
 * Draws the scrolling viewer settings page with Dear ImGui. Layout brings the name editor in step
 * with the page, opens a child window as high as the tab's last drawn rows, has rows() draw what
 * ViewerSettings::Rows() lists, and then calls page.Update() so that clicks made while drawing
 * take effect in the same frame. The free functions before the class work out labels, enabled
 * states and optional parts from the settings without drawing, and the row methods render their
 * results. Rows change the page through its Pick calls, its clickable members or a direct write.
 * The view keeps its two text editors, the measured row positions and one content height for each
 * of two kinds of tab between frames.
 */
#include "client/cmd/quarn-remote-client/settings_page_view.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/help_panel.h"
#include "client/cmd/quarn-remote-client/settings_home.h"
#include "client/cmd/quarn-remote-client/settings_pin.h"
#include "client/cmd/quarn-remote-client/settings_relay.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_client {

namespace {

constexpr float kPageMarginDp = 16;
// Put both above and below a row's content, so two rows are 8 dp apart.
constexpr float kRowSpaceDp = 4;
// The page's check boxes: a 22 dp box beside a 14 sp label.
constexpr float kPageCheckBoxDp = 22;

// A text of the page in `role`'s font and `color`, wrapped at the page's
// right margin.
void pageText(std::string_view text, toolkit::FontRole role, toolkit::Color color) {
  // ImGui moves the cursor back to the window's line start after an item, which would lose the
  // page margin; the helpers here therefore save x and put it back.
  const float x = ImGui::GetCursorPosX();
  ImGui::PushFont(toolkit::FontFor(role));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(color));
  // The view need not end in a zero byte and may hold percent signs, so it is passed with its
  // length as an argument and not as the format.
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SetCursorPosX(x);
}

// A note, heading or explanation: 12 sp in the muted colour.
void smallText(std::string_view text) {
  pageText(text, toolkit::FontRole::kTiny, toolkit::CurrentPalette().MutedText);
}

// Moves down by `dp` and keeps x. The item spacing set in rows() has no vertical part, so the gap
// is exactly this high.
void pageSpace(const toolkit::Metric& m, float dp) {
  const float x = ImGui::GetCursorPosX();
  ImGui::Dummy(ImVec2(1, m.Px(dp)));
  ImGui::SetCursorPosX(x);
}

// A check box with its label; true when the user flipped it.
bool pageCheckBox(const toolkit::Metric& m, std::string_view text, std::string_view id, bool* value,
                  bool enabled = true) {
  // ImGui writes the new state straight through `value`; a caller that must not have its setting
  // changed directly passes a copy, as the lock box does.
  const float x = ImGui::GetCursorPosX();
  ImFont* font = toolkit::FontFor(toolkit::FontRole::kSmall);
  ImGui::PushFont(font);
  // A check box is as high as its font plus twice the frame padding. At one pixel per dp, a 22 px
  // box with a 14 px font gets (22 - 14) / 2 = 4 px on each side. The font must be pushed first,
  // since its size is read here; a font larger than the box gives no padding instead of a negative
  // one.
  const float pad = std::max((m.Px(kPageCheckBoxDp) - ImGui::GetFontSize()) / 2, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(pad, pad));
  ImGui::BeginDisabled(!enabled);
  // ImGui does not draw what follows "##" but hashes it into the widget's ID, so two boxes whose
  // translated labels are the same stay distinct.
  const std::string l = std::string(text) + "##" + std::string(id);
  const bool changed = ImGui::Checkbox(l.c_str(), value);
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::SetCursorPosX(x);
  return changed && enabled;
}

// One choice of a line; an empty key is an empty slot.
struct PageChoice {
  // A view, not a copy: the text behind it must outlive the line and the use of the key that
  // choiceLine returns.
  std::string_view Key;
  std::string Label;
  bool Enabled = true;
  // The slot's share of the line's width. The screen numbers use 0, which packs them one after
  // another.
  float Weight = 1;
};

// One horizontal line of choices sharing `width` by their weights (0: each
// as wide as its label); returns the key picked this frame, if any.
std::optional<std::string_view> choiceLine(std::string_view id, std::string_view current,
                                           std::span<const PageChoice> line, float width) {
  // The returned key is a view of the picked choice's Key, so callers copy it into a string before
  // their line goes away.
  const float x = ImGui::GetCursorPosX();
  float total = 0;
  for (const PageChoice& c : line) total += c.Weight;
  std::optional<std::string_view> picked;
  float before = 0;
  bool first = true;
  for (const PageChoice& c : line) {
    // A slot starts after the weights before it: with width 300 and three weights of 1 the slots
    // start at x, x + 100 and x + 200. A total of 0 would divide by zero and takes the packed form
    // below instead.
    const float at = total > 0 ? x + width * before / total : 0;
    before += c.Weight;
    // Skipped after its weight was added, so an empty slot still takes up its part of the width.
    if (c.Key.empty()) continue;
    // The first choice drawn stays at the cursor; SameLine would pull it up beside the item above
    // the line.
    if (!first) {
      if (total > 0) {
        ImGui::SameLine(at);
      } else {
        ImGui::SameLine();
      }
    }
    first = false;
    ImGui::BeginDisabled(!c.Enabled);
    const std::string l = c.Label + "##" + std::string(id) + std::string(c.Key);
    // A click on the choice that is already current is not reported, so callers act on real
    // changes.
    if (ImGui::RadioButton(l.c_str(), current == c.Key) && c.Enabled && current != c.Key) {
      picked = c.Key;
    }
    ImGui::EndDisabled();
  }
  ImGui::SetCursorPosX(x);
  return picked;
}

// The system entry's label: "System ({language})" with the native name of
// the environment's language.
std::string systemLanguageLabel() {
  const std::string tag = i18n::System();
  // The tag itself is shown when the language list has no entry for it.
  std::string name = tag;
  for (const i18n::Language& l : i18n::Languages()) {
    if (l.Tag == tag) name = std::string(l.Name);
  }
  return i18n::F("System ({language})", "language", name);
}

}  // namespace

// Decides what the picture row shows, apart from drawing it. Without a connection there are no
// screen numbers, no HQ reason and no lock box, and the quality and bitrate choices are disabled.
PictureRowParts PictureRowFor(const ViewerSettings& page, bool connected) {
  PictureRowParts parts;
  // One screen leaves nothing to choose, so the list starts at two. Numbers count from 1 and stop
  // at 16: 3 screens give "1", "2", "3", and 20 screens give "1" to "16".
  if (connected && page.ScreenCount > 1) {
    for (int i = 1; i <= std::min(page.ScreenCount, 16); ++i) {
      parts.Screens.push_back(std::to_string(i));
    }
  }
  parts.QualityEnabled = connected;
  // A reason text is what rules HQ out; the same text becomes the line under the choices, so a
  // disabled HQ on a live connection comes with its explanation.
  parts.HQEnabled = connected && page.HQReason.empty();
  parts.BitrateEnabled = connected;
  if (connected && !page.HQReason.empty()) {
    parts.HQReasonLine = i18n::F("HQ unavailable: {reason}", "reason", page.HQReason);
  }
  parts.LockBox = connected && page.LockOffered && !page.HelvoSession;
  return parts;
}

// Chooses between two actions that share one button. AdminRights tells actionRow which of the
// page's buttons gets the click, so it must agree with the label set here.
ActionRowParts ActionRowFor(bool helvo, bool may_control) {
  ActionRowParts parts;
  parts.Enabled = may_control;
  parts.AdminRights = helvo;
  if (helvo) {
    parts.Button = i18n::T("Ask for admin rights");
    parts.Note = i18n::T(
        "The person at the computer sees the Windows prompt. After Yes the session reconnects, and "
        "windows that need admin rights can be controlled.");
  } else {
    parts.Button = i18n::T("Send Ctrl+Alt+Del");
  }
  return parts;
}

// LocalKeys gets the text after translation, so the English literals here stay the lookup keys.
ShortcutRowParts ShortcutRowFor() {
  return {LocalKeys(i18n::T("Screen shortcuts (F11, Alt+Shift+F1–F4)")),
          LocalKeys(i18n::T(
              "F11 switches full screen, Alt+Shift+F1–F4 show remote screen 1–4. Off, these keys "
              "go to the remote computer; the buttons stay."))};
}

// The order is fixed: scaleRow pairs these by index with automatic, exact and fit.
std::array<std::string, 3> ScaleLabels() {
  // "1:1" reads the same in every language.
  return {i18n::T("Auto"), "1:1", i18n::T("Fit")};
}

// Entry 0 is the system language and entry i is Languages()[i - 1]; languageRow relies on this
// shift, so both must change together.
std::vector<std::string> LanguageMenuLabels() {
  std::vector<std::string> labels{systemLanguageLabel()};
  for (const i18n::Language& l : i18n::Languages()) labels.emplace_back(l.Name);
  return labels;
}

std::string LanguageToggleText(const ViewerSettings& page) {
  // The system label stays when page.Language matches no listed tag, which covers the choice to
  // follow the system.
  std::string current = systemLanguageLabel();
  for (const i18n::Language& l : i18n::Languages()) {
    if (l.Tag == page.Language) current = std::string(l.Name);
  }
  return i18n::F("Language: {language}", "language", current) + (page.LanguageOpen ? " ▴" : " ▾");
}

// A UTF-8 character takes up to four bytes, hence the factor of 4 beside the limit counted in
// characters.
SettingsPageView::SettingsPageView() : name_(kMaxControllerNameChars * 4) {
  name_.SetMaxChars(kMaxControllerNameChars);
  // The path is set at the theme's text size.
  home_path_.SetFont(toolkit::FontRole::kBody);
}

// Draws one frame of the page and returns the size it took, at most `max_height` high (but at
// least 1 px). The size is settled before the rows are drawn, so a change in their height shows in
// the next frame's size.
ImVec2 SettingsPageView::Layout(ViewerSettings& page, const SettingsPageFrame& frame, float width,
                                float max_height) {
  // shown_name_ is the name the editor last agreed on with the page. A difference means the name
  // was changed elsewhere, and the editor takes it over; nameRow updates both while the user
  // types, so typing does not end up here. loaded_ forces the first fill even when both names are
  // empty.
  if (!loaded_ || page.Name != shown_name_) {
    name_.SetText(page.Name);
    shown_name_ = page.Name;
    loaded_ = true;
  }
  // The page is as high as the shown tab's rows were at its last draw (all
  // it may take on its first); beyond the most it may take, the rows
  // scroll.
  const float drawn = heightOf(page.Tab);
  const float wanted = drawn > 0 ? drawn : max_height;
  // With 600 px allowed, rows 300 px high give a 300 px page, and rows 900 px high give 600 px and
  // scroll. The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // does not allow.
  const ImVec2 size(std::max(width, 1.0f), std::clamp(wanted, 1.0f, std::max(max_height, 1.0f)));
  // Back to the top (a tab switched to, or a section's ask) in this frame:
  // the rows are placed at the scroll the list begins with.
  if (page.ScrollTo && page.ScrollTo->First == 0 && page.ScrollTo->Offset == 0) {
    // A negative value leaves that axis alone, so only the vertical scroll is set. The request is
    // cleared here so that rows() does not handle it again.
    ImGui::SetNextWindowScroll(ImVec2(-1.0f, 0.0f));
    page.ScrollTo.reset();
  }
  // The flag hides the bar but keeps wheel scrolling. EndChild must follow whatever BeginChild
  // returns, and the rows run either way because they also measure the page.
  ImGui::BeginChild("##settings-page", size, false, ImGuiWindowFlags_NoScrollbar);
  rows(page, frame, size.x);
  ImGui::EndChild();
  // What was picked while drawing (a theme, a language, the menu, a tab)
  // takes effect in this frame, not at the window's next exchange.
  const int tab = page.Tab;
  const bool open = page.LanguageOpen;
  changed_ = page.Update();
  changed_ = changed_ || page.Tab != tab || page.LanguageOpen != open;
  return size;
}

// Draws the rows top to bottom, measuring each one, then settles scrolling and stores the content
// height. Positions here are in the child's content coordinates, which include the scroll, so row
// tops compare directly with GetScrollY.
void SettingsPageView::rows(ViewerSettings& page, const SettingsPageFrame& frame, float width) {
  const toolkit::Metric& m = frame.Metric;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const auto margin = static_cast<float>(m.Dp(kPageMarginDp));
  // A 400 px page with 16 px margins leaves 368 px for the rows, and text wraps at x = 384. The
  // lower bound of 1 keeps widths positive on a very narrow page.
  const float inner = std::max(width - 2 * margin, 1.0f);
  ImGui::SetCursorPos(ImVec2(margin, margin));
  ImGui::PushTextWrapPos(margin + inner);
  // No vertical spacing between items: gaps come from pageSpace alone. The horizontal 8 dp
  // separate items placed with a plain SameLine, such as the screen numbers.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(m.Px(8), 0));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(palette.Text));

  // Set before Rows() is called, so the list is made with this frame's connection state.
  page.Connected = frame.Connected;
  const std::vector<SettingsRow> shown = page.Rows();
  // Both lists run parallel to `shown`: index i is the i-th row drawn this frame, not a
  // SettingsRow value.
  row_tops_.clear();
  row_heights_.clear();
  for (SettingsRow id : shown) {
    const float top = ImGui::GetCursorPosY();
    row_tops_.push_back(top);
    ImGui::SetCursorPosX(margin);
    pageSpace(m, kRowSpaceDp);
    const float body = ImGui::GetCursorPosY();
    switch (id) {
      case SettingsRow::kTabs:
        tabsRow(page, m, inner);
        break;
      case SettingsRow::kName:
        nameRow(page, m, inner);
        break;
      case SettingsRow::kPicture:
        pictureRow(page, frame, inner);
        break;
      case SettingsRow::kStatistics:
        pageCheckBox(m, i18n::T("Show statistics"), "statistics", &page.Statistics);
        break;
      case SettingsRow::kInputHint:
        pageCheckBox(m, i18n::T("Show input status"), "input-hint", &page.InputHint);
        break;
      case SettingsRow::kFullscreen:
        fullscreenRow(page, m);
        break;
      case SettingsRow::kScalingHeading:
        smallText(i18n::T("SCALING"));
        break;
      case SettingsRow::kScaleAndPointer:
        scaleRow(page, m, inner);
        break;
      case SettingsRow::kSeparator: {
        // The draw list works in screen coordinates, unlike the cursor calls elsewhere in the
        // rows. It does not move the cursor either, so the 1 px Dummy reserves the line's height.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + inner, at.y),
                                            toolkit::ToImColor(palette.Line));
        ImGui::Dummy(ImVec2(1, 1));
        break;
      }
      case SettingsRow::kRefresh:
        // The button is drawn without a keyframe target too; a click then does nothing.
        if (toolkit::ActionButton(m, "keyframe", i18n::T("Refresh picture"), false, true).Clicked &&
            frame.Keyframe != nullptr) {
          frame.Keyframe->Click();
        }
        break;
      case SettingsRow::kSecureAttention:
        actionRow(page, frame);
        break;
      case SettingsRow::kSavedNote:
        smallText(i18n::T("Display choices are saved.\nCtrl+Shift releases input capture."));
        break;
      case SettingsRow::kFingerprint:
        pageText(i18n::F("Your viewer fingerprint\n{fingerprint}", "fingerprint", page.Fingerprint),
                 toolkit::FontRole::kBody, palette.Text);
        if (toolkit::ActionButton(m, "copy-fingerprint", i18n::T("Copy fingerprint"), false, true)
                .Clicked) {
          page.CopyFingerprint.Click();
        }
        break;
      case SettingsRow::kBuild:
        smallText(i18n::F("Build {version}", "version", buildinfo::Summary()));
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
      case SettingsRow::kAppearance:
        appearanceRow(page, m, inner);
        break;
      case SettingsRow::kError:
        if (!page.ErrorText.empty()) {
          pageText(i18n::Known(page.ErrorText), toolkit::FontRole::kTiny, palette.Text);
        }
        break;
      case SettingsRow::kLanguage:
        languageRow(page, m, inner);
        break;
    }
    // A row with nothing to show is still 8 dp high.
    ImGui::SetCursorPosX(margin);
    // A row that left the cursor above its start is brought back, so the next row cannot overlap
    // this one's upper space.
    if (ImGui::GetCursorPosY() < body) ImGui::SetCursorPosY(body);
    pageSpace(m, kRowSpaceDp);
    row_heights_.push_back(ImGui::GetCursorPosY() - top);
  }
  // A drag on the page (not on one of its controls) scrolls it, as the
  // wheel does.
  const ImGuiID held = ImGui::GetActiveID();
  if (ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
      ImGui::IsMouseDragging(ImGuiMouseButton_Left) &&
      (held == 0 || held == ImGui::GetCurrentWindow()->MoveId)) {
    // The content follows the pointer: dragging down by 10 px lowers the scroll by 10. ImGui
    // applies the new scroll when the window next begins, so the value read below is still the one
    // these rows were drawn at.
    ImGui::SetScrollY(ImGui::GetScrollY() - ImGui::GetIO().MouseDelta.y);
  }
  // The list's place: its first shown row and how far it is scrolled in.
  const float scroll = ImGui::GetScrollY();
  page.List = {};
  // Tops grow with the index, so the search ends at the first one past the scroll. With tops 16,
  // 60 and 140 and a scroll of 100, the result is row 1 with an offset of 40. A scroll still
  // inside the top margin leaves the default place.
  for (std::size_t i = 0; i < row_tops_.size(); ++i) {
    if (row_tops_[i] > scroll) break;
    page.List = {static_cast<int>(i), scroll - row_tops_[i]};
  }
  // A section asked for a row at the top of the list (the top of the list
  // itself was taken before the rows were drawn).
  if (page.ScrollTo) {
    const int first = page.ScrollTo->First;
    // An index outside the rows drawn this frame is dropped: the request is cleared below without
    // scrolling, and does not wait for a later frame.
    if (first >= 0 && static_cast<std::size_t>(first) < row_tops_.size()) {
      // Comes after the drag handling, so a section's request wins over a drag in the same frame.
      // List takes the requested place at once, as the scroll itself shows a frame later.
      ImGui::SetScrollY(row_tops_[static_cast<std::size_t>(first)] + page.ScrollTo->Offset);
      page.List = *page.ScrollTo;
    }
    page.ScrollTo.reset();
  }

  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::PopTextWrapPos();
  // Stored under the tab just drawn, which is why this runs before Layout calls Update. The next
  // Layout of the tab takes its height from here.
  heightOf(page.Tab) = ImGui::GetCursorPosY() + margin;
}

// The security tab has its own slot and other tabs share the first. Layout reads 0 as not drawn
// yet; the reference lets rows() write the slot.
float& SettingsPageView::heightOf(int tab) { return content_heights_[tab == kSecurityTab ? 1 : 0]; }

void SettingsPageView::tabsRow(ViewerSettings& page, const toolkit::Metric& m, float inner) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  pageText(i18n::T("Viewer settings"), toolkit::FontRole::kTitle, palette.Text);
  pageSpace(m, 10);
  const float x = ImGui::GetCursorPosX();
  const float gap = m.Px(6);
  // Two equal halves around the gap: 406 px with a 6 px gap gives 200 px each.
  const float each = std::max((inner - gap) / 2, 1.0f);
  const std::string names[] = {i18n::T("Settings"), i18n::T("Security")};
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, m.Px(9));
  const float height = ImGui::GetTextLineHeight() + m.Px(22);
  for (int i = 0; i < 2; ++i) {
    if (i > 0) ImGui::SameLine(x + each + gap);
    // The shown tab's button is marked.
    const toolkit::ButtonColors c = toolkit::ActionButtonColors(palette, page.Tab == i, true);
    // Hovered and pressed use the resting colour, so a change of background marks the shown tab
    // and nothing else. The pop after the button must match these four pushes.
    ImGui::PushStyleColor(ImGuiCol_Button, toolkit::ToImVec4(c.Background));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, toolkit::ToImVec4(c.Background));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, toolkit::ToImVec4(c.Background));
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(c.Label));
    const std::string l = names[i] + "##settings-tab-" + std::to_string(i);
    if (ImGui::Button(l.c_str(), ImVec2(each, height))) {
      // Records the click; the tab changes when Layout calls Update, after the remaining rows of
      // the present tab are drawn.
      page.Tabs[static_cast<std::size_t>(i)].Click();
    }
    ImGui::PopStyleColor(4);
  }
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::SetCursorPosX(x);
}

void SettingsPageView::nameRow(ViewerSettings& page, const toolkit::Metric& m, float inner) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float x = ImGui::GetCursorPosX();
  pageText(i18n::T("Your name"), toolkit::FontRole::kBody, palette.MutedText);
  pageSpace(m, 8);
  const float pad = m.Px(12);
  // The panel is given no height; the callback returns the size it used, here the editor plus the
  // padding on both sides.
  toolkit::Panel(m, palette.Background, palette.Line, 8, ImVec2(inner, 0), [&] {
    const ImVec2 at = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(at.x + pad, at.y + pad));
    if (name_
            .Draw("settings-name", std::max(inner - 2 * pad, 1.0f), i18n::T("Your user name"), true)
            .Changed) {
      // Both names change together. Otherwise the next Layout would take the typed name for an
      // outside change and set the editor's text again in the middle of typing.
      page.Name = name_.Text();
      shown_name_ = page.Name;
    }
    // Reads the size of the last item, so nothing may be drawn between the editor and this call.
    const float h = ImGui::GetItemRectSize().y;
    return ImVec2(inner, h + 2 * pad);
  });
  ImGui::SetCursorPosX(x);
  pageSpace(m, 8);
  smallText(i18n::T("Shown on the remote computer after reconnecting."));
  pageSpace(m, 8);
}

void SettingsPageView::pictureRow(ViewerSettings& page, const SettingsPageFrame& frame,
                                  float inner) {
  const toolkit::Metric& m = frame.Metric;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  // `parts` must live to the end of the row: the screen choices' keys are views of its strings.
  const PictureRowParts parts = PictureRowFor(page, frame.Connected);
  // 1.
  if (!parts.Screens.empty()) {
    pageText(i18n::T("Zirare screen"), toolkit::FontRole::kBody, palette.Text);
    std::vector<PageChoice> line;
    // The number is both key and label, and weight 0 sets the numbers side by side instead of
    // spreading them over the width.
    for (const std::string& k : parts.Screens) line.push_back({k, k, true, 0});
    if (const auto picked = choiceLine("screen", page.Screen, line, inner)) {
      page.PickScreen(std::string(*picked));
    }
    pageSpace(m, 8);
  }
  // 2. to 4.
  pageText(i18n::T("Colour mode (this computer)"), toolkit::FontRole::kBody, palette.Text);
  const PageChoice quality[] = {{kQualityFast, i18n::T("Fast"), parts.QualityEnabled},
                                {kQualityHQ, i18n::T("HQ"), parts.HQEnabled}};
  if (const auto picked = choiceLine("quality", page.Quality, quality, inner)) {
    page.PickQuality(std::string(*picked));
  }
  if (!parts.HQReasonLine.empty()) smallText(parts.HQReasonLine);
  // 5. to 8.
  pageSpace(m, 8);
  pageText(i18n::T("Bitrate (this computer)"), toolkit::FontRole::kBody, palette.Text);
  const PageChoice bitrate[] = {{kBitrateHigh, i18n::T("High"), parts.BitrateEnabled},
                                {kBitrateMedium, i18n::T("Medium"), parts.BitrateEnabled},
                                {kBitrateLow, i18n::T("Low"), parts.BitrateEnabled}};
  if (const auto picked = choiceLine("bitrate", page.Bitrate, bitrate, inner)) {
    page.PickBitrate(std::string(*picked));
  }
  smallText(
      i18n::T("High 7, Medium 3.5, Low 1 Mbit/s. Medium and Low are for slower connections."));
  // 9.
  if (parts.LockBox) {
    pageSpace(m, 8);
    // The box flips a copy, and PickLockOnEnd receives the wanted state. The setting itself is not
    // written here, and the box takes no clicks while LockLoading is set.
    bool lock = page.LockOnEnd;
    if (pageCheckBox(m, i18n::T("Lock this computer when I disconnect"), "lock-on-end", &lock,
                     !page.LockLoading)) {
      page.PickLockOnEnd(lock);
    }
    smallText(
        i18n::T("Closing the window locks it at once; a lost connection locks it after 30 seconds "
                "unless you are back. Never while another viewer is connected."));
  }
}

void SettingsPageView::fullscreenRow(ViewerSettings& page, const toolkit::Metric& m) {
  // Both boxes in this row write directly into the page's settings, without a Pick call, so their
  // results are not needed.
  pageCheckBox(m, i18n::T("Pin fullscreen controls"), "pinned", &page.Pinned);
  pageSpace(m, 8);
  const ShortcutRowParts texts = ShortcutRowFor();
  pageCheckBox(m, texts.Switch, "screen-shortcuts", &page.ScreenShortcuts);
  smallText(texts.Note);
}

void SettingsPageView::scaleRow(ViewerSettings& page, const toolkit::Metric& m, float inner) {
  const std::array<std::string, 3> labels = ScaleLabels();
  const PageChoice scale[] = {
      {kScaleAuto, labels[0]}, {kScaleExact, labels[1]}, {kScaleFit, labels[2]}};
  if (const auto picked = choiceLine("scale", page.Scale, scale, inner)) {
    page.Scale = std::string(*picked);
  }
  pageSpace(m, 12);
  smallText(i18n::T("MOUSE POINTER"));
  // The empty third slot keeps these two choices in thirds of the width, straight below the first
  // two scale choices.
  const PageChoice pointer[] = {
      {kPointerLocal, i18n::T("Local")}, {kPointerRemote, i18n::T("Zirare")}, {{}, {}}};
  if (const auto picked = choiceLine("pointer", page.Pointer, pointer, inner)) {
    page.Pointer = std::string(*picked);
  }
  std::string explanation = i18n::T(
      "Local: your own pointer takes the remote shape and follows the mouse at once; "
      "clicks still take the round trip. Zirare: the pointer is drawn where the remote "
      "computer has it.");
  // The warning goes through i18n::Known and joins the explanation as one wrapped text, so it
  // needs no row of its own.
  if (!page.PointerWarning.empty()) explanation += " " + i18n::Known(page.PointerWarning);
  smallText(explanation);
}

// One drawn button serves two page buttons: a session with HelvoSession set asks for admin rights,
// any other sends the key combination. Without control of the session the button is disabled and a
// click is ignored.
void SettingsPageView::actionRow(ViewerSettings& page, const SettingsPageFrame& frame) {
  const ActionRowParts parts = ActionRowFor(page.HelvoSession, frame.MayControl);
  if (toolkit::ActionButton(frame.Metric, "settings-action", parts.Button, false, parts.Enabled)
          .Clicked &&
      parts.Enabled) {
    (parts.AdminRights ? page.AdminRights : page.SecureAttention).Click();
  }
  if (!parts.Note.empty()) smallText(parts.Note);
}

void SettingsPageView::appearanceRow(ViewerSettings& page, const toolkit::Metric& m, float inner) {
  smallText(i18n::T("APPEARANCE"));
  pageSpace(m, 4);
  const std::string_view system = toolkit::ThemeSystemLabel();
  std::vector<PageChoice> line = {{kThemeDark, i18n::T("Dark")}, {kThemeLight, i18n::T("Light")}};
  // Only where the desktop names a system theme is it offered.
  if (system.empty()) {
    // The empty slot keeps Dark and Light at a third of the width each. With a system theme the
    // weights are 1, 1 and 1.4: 340 px puts the choices at 0, 100 and 200 and leaves 140 px for
    // the longer system label.
    line.push_back({{}, {}, true, 1});
  } else {
    line.push_back({kThemeSystem, std::string(system), true, 1.4f});
  }
  if (const auto picked = choiceLine("theme", page.Theme, line, inner)) {
    page.PickTheme(std::string(*picked));
  }
}

void SettingsPageView::languageRow(ViewerSettings& page, const toolkit::Metric& m, float inner) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float x = ImGui::GetCursorPosX();
  // The toggle: a bare 14 sp text, 4 dp above and below.
  const auto bare = [&](std::string_view id, const std::string& text, toolkit::FontRole role,
                        toolkit::Color color, ImVec2 pad) {
    ImGui::PushFont(toolkit::FontFor(role));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pad);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, toolkit::ToImVec4(palette.Surface));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, toolkit::ToImVec4(palette.Surface));
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(color));
    const std::string l = text + "##" + std::string(id);
    const bool clicked = ImGui::Button(l.c_str());
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar();
    ImGui::PopFont();
    ImGui::SetCursorPosX(x);
    return clicked;
  };
  if (bare("language-toggle", LanguageToggleText(page), toolkit::FontRole::kSmall, palette.Text,
           ImVec2(0, m.Px(4)))) {
    page.LanguageToggle.Click();
  }
  // A click on the toggle just now has not changed LanguageOpen yet; Update does that after the
  // rows, so the menu appears or goes with the next draw.
  if (!page.LanguageOpen) return;
  pageSpace(m, 4);
  const std::vector<std::string> labels = LanguageMenuLabels();
  const std::span<const i18n::Language> languages = i18n::Languages();
  toolkit::Panel(m, palette.Background, palette.Line, 8, ImVec2(inner, 0), [&] {
    const ImVec2 at = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(at.x, at.y + m.Px(4)));
    float widest = 0;
    // Bounded by both lists, because a label without a matching LanguageChoices button could not
    // take a click.
    for (std::size_t i = 0; i < labels.size() && i < page.LanguageChoices.size(); ++i) {
      // Undoes the shift of LanguageMenuLabels: entry 0 is the system key, entry 1 is
      // languages[0]. The labels are one longer than the languages, so i - 1 stays within the
      // list.
      const std::string_view key = i == 0 ? kLanguageSystem : languages[i - 1].Tag;
      const bool current = key == page.Language;
      ImGui::SetCursorPosX(at.x);
      if (bare("language-" + std::to_string(i), labels[i],
               current ? toolkit::FontRole::kStrong : toolkit::FontRole::kSmall,
               current ? palette.Accent : palette.Text, ImVec2(m.Px(12), m.Px(6)))) {
        page.LanguageChoices[i].Click();
      }
      // Measures the entry's button, still the last item drawn. The widest one sets the panel's
      // width, so the menu is as wide as its longest name needs.
      widest = std::max(widest, ImGui::GetItemRectSize().x);
    }
    // Counts from the panel's start to below the last entry, so it includes the 4 dp above the
    // entries and adds the same below.
    const float height = ImGui::GetCursorPosY() - at.y + m.Px(4);
    return ImVec2(std::max(widest, 1.0f), height);
  });
  ImGui::SetCursorPosX(x);
}

}  // namespace quarn::remote_client
