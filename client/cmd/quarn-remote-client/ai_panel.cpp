/*
 * Builds and draws the AI Team panel and turns clicks on its buttons into log-outs.
 * AIWindowPanel::Panel finds the panel's place and calls AITeamPanel::Layout, which has Items make
 * a flat list of rows and draw put them on screen. A click travels over two frames: drawing
 * records it in the account's Clickable, and Items of the next frame takes it and posts the
 * log-out, whose failure ends in the event log. The buttons and the measured list height live on
 * between frames, so a redraw is asked for when either needs another one.
 */
#include "client/cmd/quarn-remote-client/ai_panel.h"

#include <algorithm>
#include <set>

#include "client/cmd/quarn-remote-client/logs.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

// The dp values are scaled with Px where they are used, except the radius, which toolkit::Panel
// gets unscaled. The panel's tests repeat the relay gap, both log gaps and the floating alpha as
// plain numbers, so those change together.
constexpr float kTeamRadiusDp = 12;
constexpr float kTeamFloatingInsetDp = 14;
constexpr float kTeamInsetDp = 16;
constexpr float kTeamTitleGapDp = 12;
constexpr float kTeamTitleAboveDp = 4;
constexpr float kTeamTitleBelowDp = 8;
constexpr float kTeamItemPadDp = 3;
constexpr float kTeamRelayGapDp = 10;
constexpr float kTeamNameGapDp = 8;
constexpr float kTeamLogAboveDp = 14;
constexpr float kTeamLogBelowDp = 2;
constexpr float kTeamTimeColumnDp = 40;
// Out of 255, so about 96 percent opaque: what lies behind the floating panel shows through
// faintly.
constexpr std::uint8_t kTeamFloatingAlpha = 245;

// One item of the list: 3 dp above and below.
template <class Fn>
void teamItem(const toolkit::Metric& m, Fn&& body) {
  ImGui::Dummy(ImVec2(0, m.Px(kTeamItemPadDp)));
  body();
  ImGui::Dummy(ImVec2(0, m.Px(kTeamItemPadDp)));
}

// A gap of 0 submits no item at all.
void teamSpace(const toolkit::Metric& m, float dp) {
  if (dp > 0) ImGui::Dummy(ImVec2(0, m.Px(dp)));
}

// A text at the cursor; wrapped at `wrap` px when above 0, else one line
// clipped to `clip` px.
void teamText(toolkit::FontRole role, toolkit::Color color, const std::string& text, float wrap,
              float clip = 0) {
  ImGui::PushFont(toolkit::FontFor(role));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(color));
  if (wrap > 0) {
    // ImGui wants the wrap position as an x inside the window, not as a width, so the cursor's x
    // is added.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
  } else {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float h = ImGui::GetTextLineHeight();
    // Without a clip width the text's own width is used, so nothing is cut.
    const float w = clip > 0 ? clip : ImGui::CalcTextSize(text.c_str()).x;
    // The true intersects this with the clip rectangle already set, so a row scrolled partly out
    // of the list stays inside it. Clipping only hides pixels: the item keeps the text's full
    // width, and callers set the cursor themselves for what stands beside it.
    ImGui::PushClipRect(at, ImVec2(at.x + w, at.y + h), true);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopClipRect();
  }
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

ImVec2 AILogoutButton(const toolkit::Metric& m, Clickable& button, bool enabled, bool floating,
                      std::string_view id) {
  const toolkit::Palette& p = toolkit::CurrentPalette();
  toolkit::Color fill = floating ? p.Surface : p.Background;
  toolkit::Color label = p.Text;
  if (!enabled) {
    fill = toolkit::Color{0, 0, 0, 0};
    label = p.MutedText;
  }
  // ImGui shows only what stands before "##" but hashes the whole string, so buttons with the same
  // label stay distinct as long as `id` differs.
  const std::string text = i18n::T("Log out") + "##" + std::string(id);
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kCaption));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, m.Px(7));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(m.Px(12), m.Px(7)));
  // ImGui dims disabled items by default; at 1 the muted colour is drawn as it is.
  ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Button, toolkit::ToImVec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, toolkit::ToImVec4(enabled ? p.Line : fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, toolkit::ToImVec4(enabled ? p.Line : fill));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(label));
  ImGui::BeginDisabled(!enabled);
  // Only records the click. The log-out starts when AITeamPanel::Items next takes it.
  if (ImGui::Button(text.c_str()) && enabled) button.Click();
  ImGui::EndDisabled();
  // Refers to the last item submitted, so it is read before anything else is drawn.
  const ImVec2 size = ImGui::GetItemRectSize();
  // The counts 4 and 3 must match the colours and style variables pushed above.
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(3);
  ImGui::PopFont();
  return size;
}

AITeamPanel::AITeamPanel(AILog& log, TaskPoster post, base::Clock& clock)
    : log_(log), post_(std::move(post)), clock_(clock) {}

// Looks up without creating: null before the first Items call that lists the account and after the
// one that drops it. The pointer is good until Items erases the entry.
Clickable* AITeamPanel::Button(const AIRelay& relay, const std::string& account) {
  auto it = buttons_.find({relay.Viewer->Identity().get(), account});
  return it == buttons_.end() ? nullptr : &it->second.Click;
}

bool AITeamPanel::ClicksPending() const {
  for (const auto& [key, b] : buttons_) {
    if (b.Click.Pending > 0) return true;
  }
  return false;
}

// The task may run after Items has returned, so it holds its own copies of the viewer pointer, ID
// and name. The log and the clock are held by reference and must outlive every posted task.
void AITeamPanel::logout(const AIRelay& relay, const relay::AIAccount& account) {
  post_(
      [viewer = relay.Viewer, id = account.ID, name = account.Name, &log = log_, &clock = clock_] {
        auto st = viewer->LogoutAI(id);
        // Success writes nothing here; only a failure reaches the process log and the panel's log.
        if (st) return;
        kAILog.Printf("log out: {}", st.error().Message());
        log.Note(clock.Wall(), i18n::F("{name} was not logged out: {error}", "name", name, "error",
                                       st.error().Message()));
      });
}

std::vector<TeamItem> AITeamPanel::Items(const std::vector<AIRelay>& relays, bool floating) {
  using Kind = TeamItem::Kind;
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const toolkit::FontRole name_size =
      floating ? toolkit::FontRole::kCaption : toolkit::FontRole::kSmall;
  const toolkit::FontRole name_bold =
      floating ? toolkit::FontRole::kEmphasis : toolkit::FontRole::kStrong;
  std::vector<TeamItem> out;
  std::set<Key> used;
  for (std::size_t r = 0; r < relays.size(); ++r) {
    const AIRelay& relay = relays[r];
    // Read once per relay, so the list tested is the same one walked below.
    const relay::AIState state = relay.Viewer->AIState();
    // A relay without accounts gets no heading either, and as its keys are not marked used,
    // buttons it had are erased below.
    if (!state.Accounts || state.Accounts->empty()) continue;
    std::shared_ptr<const void> owner = relay.Viewer->Identity();
    if (!relay.Label.empty()) {
      TeamItem heading{.What = Kind::kRelay,
                       .Text = i18n::F("Relay: {relay}", "relay", relay.Label),
                       .Role = toolkit::FontRole::kTiny,
                       .Colour = p.MutedText};
      // The gap needs something above it. If the first relay was skipped, the second has r = 1 but
      // `out` is still empty, so its heading starts at 0 dp; with both listed it gets 10 dp.
      if (r > 0 && !out.empty()) heading.SpaceAboveDp = kTeamRelayGapDp;
      out.push_back(std::move(heading));
    }
    for (const relay::AIAccount& account : *state.Accounts) {
      Key key{owner.get(), account.ID};
      used.insert(key);
      // An entry from an earlier frame is kept together with its pending click. Map nodes do not
      // move, so the pointer put into the item stays valid while further accounts are inserted and
      // until draw has used it.
      auto it = buttons_.try_emplace(key, LogoutState{owner, {}}).first;
      Clickable& click = it->second.Click;
      // One click is taken and the rest cleared, so two clicks between frames start one log-out,
      // and a click on a logged-out account does not wait for its next login.
      const bool clicked = click.Clicked();
      click.Clear();
      if (clicked && account.LoggedIn) logout(relay, account);
      out.push_back({.What = Kind::kAccount,
                     .Text = account.Name,
                     .Role = account.LoggedIn ? name_bold : name_size,
                     .Colour = account.LoggedIn ? p.Text : p.MutedText,
                     .Button = &click,
                     .Enabled = account.LoggedIn});
    }
  }
  // An account the relay no longer lists loses its button now.
  std::erase_if(buttons_, [&](const auto& b) { return !used.contains(b.first); });
  // Tested before the log heading is added, while `out` can hold only relay and account rows.
  if (out.empty()) {
    out.push_back({.What = Kind::kNoAccounts,
                   .Text = i18n::T("No AI accounts listed."),
                   .Role = name_size,
                   .Colour = p.MutedText});
  }
  out.push_back({.What = Kind::kLogHeading,
                 .Text = i18n::T("Log:"),
                 .Role = toolkit::FontRole::kCaption,
                 .Colour = p.MutedText,
                 .SpaceAboveDp = kTeamLogAboveDp,
                 .SpaceBelowDp = kTeamLogBelowDp});
  // A copy: drawn without the log's lock.
  const std::vector<AILogEntry> lines = log_.Lines();
  if (lines.empty()) {
    out.push_back({.What = Kind::kNothingYet,
                   .Text = i18n::T("Nothing yet."),
                   .Role = toolkit::FontRole::kTiny,
                   .Colour = p.MutedText});
  }
  for (const AILogEntry& line : lines) {
    out.push_back({.What = Kind::kLine,
                   .Text = line.Text,
                   .Role = toolkit::FontRole::kTiny,
                   .Colour = p.Text,
                   .Time = AILogTime(line.At)});
  }
  return out;
}

void AITeamPanel::draw(const toolkit::Metric& m, const std::vector<TeamItem>& items, bool floating,
                       float width) {
  using Kind = TeamItem::Kind;
  const toolkit::Palette& p = toolkit::CurrentPalette();
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kTiny));
  // At least 40 dp, wider if the font needs it: where 40 dp are 40 px and "00:00 " measures 46 px,
  // messages start at 46 px.
  const float column = std::max(m.Px(kTeamTimeColumnDp), ImGui::CalcTextSize("00:00 ").x);
  ImGui::PopFont();
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kCaption));
  const ImVec2 label = ImGui::CalcTextSize(i18n::T("Log out").c_str());
  ImGui::PopFont();
  // The button's size must be known before it is drawn, to leave room for it beside the name. The
  // 12 and 7 repeat the frame padding in AILogoutButton and have to change with it.
  const ImVec2 button(label.x + 2 * m.Px(12), label.y + 2 * m.Px(7));
  // Counts every row, not just accounts, so button ids differ even when two relays list the same
  // account ID.
  int n = 0;
  for (const TeamItem& item : items) {
    teamSpace(m, item.SpaceAboveDp);
    teamItem(m, [&] {
      const ImVec2 row = ImGui::GetCursorPos();
      switch (item.What) {
        case Kind::kAccount: {
          // The name takes the row's free width, the button the rest.
          const float name_width = std::max(width - button.x - m.Px(kTeamNameGapDp), 1.0f);
          ImGui::PushFont(toolkit::FontFor(item.Role));
          const float text_h = ImGui::GetTextLineHeight();
          ImGui::PopFont();
          // The lower of the two is centred in the row: with a 16 px text and a 30 px button, h is
          // 30, the name starts 7 px down and the button at 0.
          const float h = std::max(text_h, button.y);
          ImGui::SetCursorPos(ImVec2(row.x, row.y + (h - text_h) / 2));
          teamText(item.Role, item.Colour, item.Text, 0, name_width);
          ImGui::SetCursorPos(
              ImVec2(row.x + name_width + m.Px(kTeamNameGapDp), row.y + (h - button.y) / 2));
          AILogoutButton(m, *item.Button, item.Enabled, floating, "ai-logout-" + std::to_string(n));
          ImGui::SetCursorPos(ImVec2(row.x, row.y + h));
          // Moving the cursor alone does not extend ImGui's content bounds; an empty item at the
          // new position does.
          ImGui::Dummy(ImVec2(0, 0));
          break;
        }
        case Kind::kLine: {
          teamText(item.Role, p.MutedText, item.Time, 0, column);
          const float time_bottom = ImGui::GetCursorPosY();
          ImGui::SetCursorPos(ImVec2(row.x + column, row.y));
          teamText(item.Role, item.Colour, item.Text, std::max(width - column, 1.0f));
          // The next row starts below the taller of time and message, so a message wrapped over
          // several lines is not drawn over.
          ImGui::SetCursorPos(ImVec2(row.x, std::max(time_bottom, ImGui::GetCursorPosY())));
          ImGui::Dummy(ImVec2(0, 0));
          break;
        }
        case Kind::kRelay:
          teamText(item.Role, item.Colour, item.Text, 0, width);
          break;
        default:
          teamText(item.Role, item.Colour, item.Text, width);
          break;
      }
    });
    teamSpace(m, item.SpaceBelowDp);
    ++n;
  }
}

ImVec2 AITeamPanel::Layout(const toolkit::Metric& m, const std::vector<AIRelay>& relays,
                           bool floating, float width, float max_height) {
  const toolkit::Palette& p = toolkit::CurrentPalette();
  toolkit::Color fill = p.Surface;
  if (floating) {
    fill = p.Background;
    fill.A = kTeamFloatingAlpha;
  }
  const float inset = m.Px(floating ? kTeamFloatingInsetDp : kTeamInsetDp);
  // Floating, the card fills the full height; otherwise the content returned below sets it.
  const ImVec2 minimum(width, floating ? max_height : 0);
  return toolkit::Panel(m, fill, p.Line, kTeamRadiusDp, minimum, [&] {
    const ImVec2 origin = ImGui::GetCursorPos();
    const float inner = std::max(width - 2 * inset, 1.0f);
    // The list's spaces are the ones given, not ImGui's item spacing.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::SetCursorPos(ImVec2(origin.x + inset, origin.y + inset));
    ImGui::BeginGroup();
    if (floating) {
      teamText(toolkit::FontRole::kBody, p.Text, i18n::T("AI Team"), 0, inner);
      teamSpace(m, kTeamTitleGapDp);
    } else {
      teamSpace(m, kTeamTitleAboveDp);
      teamText(toolkit::FontRole::kTitle, p.Text, i18n::T("AI Team"), 0, inner);
      teamSpace(m, kTeamTitleBelowDp);
    }
    const float top = ImGui::GetCursorPosY() - origin.y;
    // What is left for the list below the title, less the bottom inset. With top 58, inset 16 and
    // max_height 500 it is 426; a list of 200 then gives a panel of 58 + 200 + 16 = 274, a
    // floating one exactly 500.
    const float room = std::max(max_height - top - inset, 1.0f);
    // Not floating, the list is as tall as its items (last frame's measure).
    const float list = floating ? room : std::min(std::max(list_height_, 1.0f), room);
    ImGui::BeginChild("##ai-team-list", ImVec2(inner, list), false, ImGuiWindowFlags_NoBackground);
    // The scrollbar's width is set aside even when none is shown, so its appearance does not
    // rewrap the text and change the height again. Items runs first because it drops buttons that
    // draw must not point to.
    draw(m, Items(relays, floating), floating, inner - ImGui::GetStyle().ScrollbarSize);
    // Taken inside the child, where the cursor's y counts from the top of the content whatever the
    // scroll position. In the first frame the stored height is still 0, so a list that is not
    // floating is 1 px high until the next.
    list_height_ = ImGui::GetCursorPosY();
    ImGui::EndChild();
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    return ImVec2(width, top + list + inset);
  });
}

// The team panel keeps references to the application's event log and clock, so `app` must outlive
// this object.
AIWindowPanel::AIWindowPanel(ViewerApplication& app, std::function<void()> redraw)
    : app_(app), redraw_(std::move(redraw)), team_(app.AIEvents(), app.Background(), app.Clock()) {}

toolkit::Rect AIWindowPanel::Panel(const PanelFrame& frame, bool computers_page) {
  const PanelPlace place = AIPanelPlace(frame, computers_page);
  const bool floating = !computers_page;
  ImGui::SetCursorPos(ImVec2(static_cast<float>(place.X), static_cast<float>(place.Y)));
  const ImVec2 size =
      team_.Layout(frame.Metric, app_.AIRelays(), floating, static_cast<float>(place.Width),
                   static_cast<float>(place.MaxHeight));
  // std::clamp requires that MinHeight is not above MaxHeight.
  const int height = std::clamp(static_cast<int>(size.y), place.MinHeight, place.MaxHeight);
  // A list that changed its height is drawn again at its new height, and a
  // click is taken at the next frame.
  if (((!floating && static_cast<float>(height) != last_height_) || team_.ClicksPending()) &&
      redraw_) {
    redraw_();
  }
  // Starting at -1, it makes the first frame beside the page ask for a second, which has a
  // measured list height. Once two frames agree, the requests stop.
  last_height_ = static_cast<float>(height);
  return toolkit::Rect{place.X, place.Y, place.X + place.Width, place.Y + height};
}

}  // namespace quarn::remote_client
