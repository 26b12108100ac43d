/*
 * Lays out a window's computers page each frame and turns what comes back into calls on the
 * window. Setup creates the record that the layout function works on; until then Step skips the
 * page and the identity setters return at once. Step passes the record to the layout, act then
 * takes the results out of the record and calls the host, and the recent list is drawn last so
 * that it lies on top. The identity setters change only the record; act later brings the host's
 * own copy into line.
 */
#include "client/cmd/quarn-remote-client/computers_page.h"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/computers_layout.h"
#include "client/cmd/quarn-remote-client/recent_view.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

constexpr std::string_view kRecentFailed = i18n::Mark("Could not load recent computers.");

ImVec2 pageVec(int x, int y) { return ImVec2(static_cast<float>(x), static_cast<float>(y)); }

}  // namespace

ComputersPage::ComputersPage(WindowContext& window, PageHost& host,
                             std::shared_ptr<preferences::WindowStore> settings,
                             PageLayoutFunc layout)
    : window_(window),
      host_(host),
      settings_(std::move(settings)),
      layout_(layout ? std::move(layout) : PageLayoutFunc(Layout)) {}

void ComputersPage::Setup(ViewerApplication& app, StoreLane& writes, bool computers_window) {
  record_ = std::make_unique<DiscoveryUI>(&app, window_.Waker(), window_.MainThread());
  record_->Writes = &writes;
  record_->Visible = computers_window;
  record_->WarningOnly = !computers_window;
}

void ComputersPage::SetIdentityChange(const base::Error& change, std::string address) {
  if (!record_) return;
  forgetWarning();
  record_->IdentityChange = change;
  record_->ChangedAddress = std::move(address);
}

void ComputersPage::ClearIdentityChange() {
  if (!record_) return;
  forgetWarning();
  record_->IdentityChange.reset();
  record_->ChangedAddress.clear();
}

// Dereferences the record unchecked, so callers test record_ first.
void ComputersPage::forgetWarning() {
  record_->TrustNew.Clear();
  record_->CancelTrust.Clear();
  // In a session window the page's error line is the warning's alone: a
  // failed trust of the old key says nothing about the new one. The
  // Computers window's line also holds the notes' errors and stays.
  if (record_->WarningOnly) record_->Notes.StoreError.clear();
}

picture::Rect ComputersPage::Step(const PanelFrame& pf, const std::string& status,
                                  std::string_view search, bool recent) {
  const PanelPlace page = ComputersPagePlace(pf);
  if (record_) {
    PageArea area;
    area.X = static_cast<float>(page.X);
    area.Y = static_cast<float>(page.Y);
    area.Width = static_cast<float>(page.Width);
    area.Height = static_cast<float>(page.MaxHeight);
    act(layout_(*record_, pf.Metric, area, status, search));
  }
  // Does not depend on the record. An error status set in here comes after the page was laid out
  // with this frame's status text.
  if (show_recent_ && recent) recentList(pf);
  return picture::MakeRect(page.X, page.Y, pf.Width, pf.Height);
}

void ComputersPage::act(std::optional<discovery::Service> chosen) {
  DiscoveryUI& p = *record_;
  // Cancel took the warning away: the window lets go of its change too,
  // and a session window stops drawing the page.
  if (host_.HoldsIdentityChange() && !p.IdentityChange && !p.TrustAccepted) {
    host_.DropIdentityChange();
  }
  if (p.TrustAccepted) {
    // Cleared before the host is called, so one acceptance dials once and not again on the next
    // frame. The address goes into the field before ConnectFromField, which connects from that
    // field.
    p.TrustAccepted = false;
    host_.DropIdentityChange();
    host_.SetAddress(p.SelectedAddress);
    host_.ConnectFromField();
  }
  if (p.ShellSelected) {
    const discovery::Service shell = std::move(*p.ShellSelected);
    // Moving the value out leaves the optional engaged, so without the reset the shell would start
    // again every frame.
    p.ShellSelected.reset();
    host_.LaunchShell(shell.Address(), shell.ServiceIdentity());
  }
  if (chosen) host_.OpenComputer(*chosen);
}

void ComputersPage::recentList(const PanelFrame& pf) {
  const toolkit::Metric& m = pf.Metric;
  std::vector<preferences::RecentComputer> list;
  if (settings_) {
    // Read again on every frame the list is open. A failed read leaves the list empty, so the
    // panel shows its empty text besides the error status; with no store only the empty text
    // shows.
    auto read = settings_->RecentComputers();
    if (read) {
      list = std::move(*read);
    } else {
      host_.SetStatus(StatusLine::Of(kRecentFailed));
    }
  }
  if (list.size() > preferences::kMaxRecentComputers) list.resize(preferences::kMaxRecentComputers);

  const PanelPlace place = RecentListPlace(pf);
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float pad = static_cast<float>(m.Dp(8));
  std::string hint;
  std::optional<std::string> chosen;
  ImGui::SetCursorPos(pageVec(place.X, place.Y));
  // Clips to the place's maximum height, since the rows below are laid out without regard to it.
  ImGui::PushClipRect(pageVec(place.X, place.Y),
                      pageVec(place.X + place.Width, place.Y + place.MaxHeight), true);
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
        // used.y is the height of the rows so far and places the next one. With a pad of 8 and two
        // buttons 30 high, the rows start at 8 and 38 and the panel's content is 60 + 16 = 76
        // high.
        for (std::size_t j = 0; j < list.size(); ++j) {
          ImGui::SetCursorScreenPos(ImVec2(origin.x + pad, origin.y + pad + used.y));
          const auto button = toolkit::ActionButton(m, "recent" + std::to_string(j),
                                                    RecentLabel(list[j]), false, true);
          // Only noted here; the choice is applied once the panel and clip rectangle are closed.
          if (button.Clicked) chosen = list[j].Address;
          // IsItemHovered asks about the last item drawn, so this must directly follow the button.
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
    const int y = pf.PictureTop + std::min(static_cast<int>(size.y), place.MaxHeight) + m.Dp(4) + 4;
    // y is relative to the window, so the window's screen position is added. With PictureTop 50, a
    // list 76 high within its limit and 4 dp equal to 4 px, y is 50 + 76 + 4 + 4 = 134.
    const ImVec2 window = ImGui::GetWindowPos();
    HoverTip(m, ImVec2(window.x + 20, window.y + static_cast<float>(y)), hint,
             static_cast<float>(pf.Width));
  }
  if (chosen) {
    // A choice closes the list and fills the address field, but does not connect.
    show_recent_ = false;
    host_.SetAddress(*chosen);
  }
}

}  // namespace quarn::remote_client
