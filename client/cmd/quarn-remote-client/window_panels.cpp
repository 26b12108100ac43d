// The panels of frame step 11 over the picture: the Computers page (a
// stand-in showing the status line until the page is built) and its recent
// computers, the full-screen hint and the screen notice, and the settings
// panel.
#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/screen_buttons.h"
#include "client/cmd/quarn-remote-client/settings_page_view.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/picture/layout.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/preferences/window_store.h"

namespace quarn::remote_client {

namespace {

// The three marked texts are compile-time constants, so they cannot depend on the language in use;
// translation has to happen where they are shown.
constexpr std::string_view kRecentFailed = i18n::Mark("Could not load recent computers.");
constexpr std::string_view kPointerPolicy =
    i18n::Mark("Zirare pointer moves depend on desktop policy.");
constexpr std::string_view kPointerNoWarp = i18n::Mark(
    "This desktop cannot reposition your local pointer; Local still follows your mouse "
    "immediately. Use Zirare to follow remote application moves.");

ImVec2 vec(int x, int y) { return ImVec2(static_cast<float>(x), static_cast<float>(y)); }

picture::Rect toPicture(const toolkit::Rect& r) {
  return picture::MakeRect(r.X0, r.Y0, r.X1, r.Y1);
}

// A recent computer's button text: its name, how it is reached, its IP and
// the short form of its key, joined by " · "; the address is not shown.
std::string recentLabel(const preferences::RecentComputer& c) {
  std::string label = c.Name;
  const auto add = [&](std::string_view part) {
    label += " · ";
    label += part;
  };
  // Helvo is tested first, so an entry with both flags set reads "Helvo", and one with neither
  // reads as LAN.
  add(c.Helvo ? std::string("Helvo") : c.Relay ? i18n::T("Relay") : i18n::T("LAN"));
  if (!c.IP.empty()) add(c.IP);
  // A key starting "abcdef" is shown as "abc-def". Keys under six characters are left out, which
  // also keeps both substr calls within the string.
  if (c.Key.size() >= 6) add(c.Key.substr(0, 3) + "-" + c.Key.substr(3, 3));
  return label;
}

// A tip card at the cursor: the text at 14 sp in a surface card framed in
// the accent colour, kept `max_width` px wide at most.
void hoverTip(const toolkit::Metric& m, const std::string& text, float max_width) {
  if (text.empty()) return;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  toolkit::Panel(m, palette.Surface, palette.Accent, 8, ImVec2(0, 0), [&] {
    const float pad = static_cast<float>(m.Dp(10));
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
    // ImGui takes a wrap width of 0 or less as no wrapping, so in a very narrow window the floor
    // of 1 px keeps the text wrapping.
    const float wrap = std::max(max_width - 2 * pad, 1.0f);
    // Measured with the same font and wrap width as the drawing below, so the card matches its
    // text; both must stay between PushFont and PopFont.
    const ImVec2 size = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap);
    ImGui::GetWindowDrawList()->AddText(
        ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(origin.x + pad, origin.y + pad),
        toolkit::ToImColor(palette.Text), text.c_str(), nullptr, wrap);
    ImGui::PopFont();
    // Drawing through the draw list does not advance ImGui's layout, so the card's size is
    // reported here: with a 10 px pad, a 100 x 17 text gives 120 x 37.
    return ImVec2(size.x + 2 * pad, size.y + 2 * pad);
  });
}

}  // namespace

PanelFrame WindowLoop::panelFrame() const {
  PanelFrame p;
  p.Width = frame_.Width;
  p.Height = frame_.Height;
  p.Metric = frame_.Scale;
  p.Fullscreen = v_.Fullscreen;
  p.PictureTop = PictureTop(facts(), frame_.Scale);
  // The settings panel keeps the full-screen bar shown, so the bar drawn
  // in this frame's top band is the one it lines up with.
  p.Bar = v_.PreviousBar;
  return p;
}

// ---------------------------------------------------------------- Computers page

void WindowLoop::ComputersPage() {
  const FrameFacts f = facts();
  if (!ComputersPageShown(f)) return;
  const toolkit::Metric& m = frame_.Scale;
  const PanelFrame pf = panelFrame();
  // Until the page is built it shows the window's status line where its
  // own status text will stand.
  const std::string status = v_.Status.Shown();
  if (!status.empty()) {
    ImGui::SetCursorPos(vec(m.Dp(24), pf.PictureTop + m.Dp(24)));
    ImGui::TextUnformatted(status.c_str());
  }
  const PanelPlace page = ComputersPagePlace(pf);
  // The excluded area runs from the page's corner to the window's bottom right corner, not just
  // around what is drawn.
  v_.Viewport.Exclude.push_back(picture::MakeRect(page.X, page.Y, frame_.Width, frame_.Height));
  if (v_.ShowRecent && f.ComputersWindow) recentList();
}

// Reads the store on each call, so while the list is open every drawn frame queries it. No store
// or a failed read leaves the list empty and the panel says there are no recent computers; a
// failure also sets the status, which ComputersPage has already read for this frame.
void WindowLoop::recentList() {
  const toolkit::Metric& m = frame_.Scale;
  std::vector<preferences::RecentComputer> list;
  if (const auto& store = v_.Application->Services().Settings) {
    auto read = store->RecentComputers();
    if (read) {
      list = std::move(*read);
    } else {
      setStatus(StatusLine::Of(kRecentFailed));
    }
  }
  if (list.size() > preferences::kMaxRecentComputers) list.resize(preferences::kMaxRecentComputers);

  const PanelPlace place = RecentListPlace(panelFrame());
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float pad = static_cast<float>(m.Dp(8));
  std::string hint;
  // A click is only noted inside the loop and acted on after the panel is finished, so the list is
  // drawn whole in the frame that closes it.
  std::optional<std::string> chosen;
  ImGui::SetCursorPos(vec(place.X, place.Y));
  // Entries below MaxHeight are cut off here; the panel itself is sized by its content and knows
  // no limit.
  ImGui::PushClipRect(vec(place.X, place.Y), vec(place.X + place.Width, place.Y + place.MaxHeight),
                      true);
  const ImVec2 size =
      toolkit::Panel(m, palette.Surface, palette.Line, kCardCornerDp, ImVec2(0, 0), [&] {
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        ImVec2 used(0, 0);
        ImGui::SetCursorScreenPos(ImVec2(origin.x + pad, origin.y + pad));
        if (list.empty()) {
          const std::string none = i18n::T("No recent computers yet");
          ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kBody));
          ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(palette.Text));
          ImGui::TextUnformatted(none.c_str());
          used = ImGui::GetItemRectSize();
          ImGui::PopStyleColor();
          ImGui::PopFont();
        }
        for (std::size_t j = 0; j < list.size(); ++j) {
          // used.y is the height of the buttons so far: with 40 px buttons and an 8 px pad, the
          // third starts 88 px below the origin.
          ImGui::SetCursorScreenPos(ImVec2(origin.x + pad, origin.y + pad + used.y));
          // The index makes the id, since two computers can have the same label.
          const auto button = toolkit::ActionButton(m, "recent" + std::to_string(j),
                                                    recentLabel(list[j]), false, true);
          if (button.Clicked) chosen = list[j].Address;
          // IsItemHovered asks about the item submitted last, so this has to stay right behind the
          // button.
          if (ImGui::IsItemHovered() && !list[j].Key.empty()) {
            hint = i18n::F("Full Quarn ID {key}", "key", list[j].Key);
          }
          used.x = std::max(used.x, button.Size.x);
          used.y += button.Size.y;
        }
        return ImVec2(used.x + 2 * pad, used.y + 2 * pad);
      });
  ImGui::PopClipRect();
  if (!hint.empty()) {
    // Below the list: picture top + its height + 4 dp + 4 px.
    const int top = panelFrame().PictureTop;
    // The height is capped because the clip cuts a longer list: one of 900 px with a MaxHeight of
    // 600 puts the tip below 600. The tip is drawn after PopClipRect, or the clip would cut it
    // too.
    const int y = top + std::min(static_cast<int>(size.y), place.MaxHeight) + m.Dp(4) + 4;
    ImGui::SetCursorPos(vec(20, y));
    hoverTip(m, hint, static_cast<float>(frame_.Width - 20 - m.Dp(8)));
  }
  if (chosen) {
    v_.ShowRecent = false;
    SetAddress(*chosen);
  }
}

// ---------------------------------------------------------------- notices

void WindowLoop::centredNotice(const std::string& text) {
  const int top = PictureTop(facts(), frame_.Scale);
  // One rectangle and one text hold the notice, so a later call in the frame replaces an earlier
  // one.
  v_.NoticeRect = ScreenNoticeLayout(frame_.Scale, frame_.Width, frame_.Height, top, text);
  v_.NoticeText = text;
}

// Clears the shared notice even outside full screen, so it must run before ScreenNotice; the other
// way round it would wipe the screen notice.
void WindowLoop::FullscreenHint() {
  v_.NoticeRect = {};
  v_.NoticeText.clear();
  if (!v_.Fullscreen) return;
  const auto ends = NoticeEnds(v_.FullscreenHintAt, kFullscreenHintTime, now());
  if (!ends) return;
  centredNotice(i18n::Known(FullscreenHintKey(v_.Cfg.ScreenShortcuts)));
  // Asks for a frame at the moment the hint expires, so that it disappears without any input.
  if (v_.W != nullptr) v_.W->RedrawAt(*ends);
}

void WindowLoop::ScreenNotice() {
  // Returning early leaves the notice as it is, so a full-screen hint set before stays; a current
  // screen notice replaces it.
  if (v_.ScreenNotice.empty() || !v_.Connection) return;
  const auto ends = NoticeEnds(v_.ScreenNoticeAt, kScreenNoticeShowTime, now());
  if (!ends) return;
  centredNotice(i18n::Known(v_.ScreenNotice));
  if (v_.W != nullptr) v_.W->RedrawAt(*ends);
}

// ---------------------------------------------------------------- settings

void WindowLoop::SettingsPanel() {
  // Reset before the early return, so a closed panel leaves no old rectangle behind.
  v_.SettingsRect = {};
  if (!v_.ShowSettings) return;
  // Chosen again on each frame the panel is shown, so the warning follows the native side's
  // present state; the policy text needs it both open and able to warp.
  v_.Cfg.PointerWarning =
      v_.Native.Open() && v_.Native.WarpSupported() ? kPointerPolicy : kPointerNoWarp;
  const toolkit::Metric& m = frame_.Scale;
  const PanelPlace place = SettingsPlace(panelFrame());
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  SettingsPageFrame page;
  page.Metric = m;
  page.Connected = v_.Connection != nullptr;
  page.Keyframe = &v_.KeyframeButton;
  const auto width = static_cast<float>(place.Width);
  ImGui::SetCursorPos(vec(place.X, place.Y));
  const ImVec2 size = toolkit::Panel(
      m, palette.Surface, palette.Line, kSettingsCornerDp,
      ImVec2(width, static_cast<float>(place.MinHeight)), [&] {
        return v_.SettingsView.Layout(v_.Cfg, page, width, static_cast<float>(place.MaxHeight));
      });
  // Needs MinHeight <= MaxHeight. With limits of 200 and 700, a content height of 850 gives 700,
  // and the same clamped rectangle is then excluded from the picture.
  const int height = std::clamp(static_cast<int>(size.y), place.MinHeight, place.MaxHeight);
  v_.SettingsRect = toolkit::Rect{place.X, place.Y, place.X + place.Width, place.Y + height};
  v_.Viewport.Exclude.push_back(toPicture(v_.SettingsRect));
}

}  // namespace quarn::remote_client
