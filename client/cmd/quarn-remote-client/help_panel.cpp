/*
 * Builds the rows of the key help from constant tables and draws them as a scrolling card in the
 * current ImGui window. HelpRows joins three tables, translates the texts and then puts in the
 * local key name; Layout calls it for each frame that draws the card. PlaceHelpCard decides from
 * the window's size alone whether and where the card fits, and Layout measures the rows with
 * rowHeight before it draws them, because the card's height must be known when its child window
 * begins. Clicks are only counted while drawing, and the next Update turns them into a change of
 * open_. The list's scroll is copied into the panel in each drawn frame, so that it can be
 * restored after frames without the card.
 */
#include "client/cmd/quarn-remote-client/help_panel.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

// The views point into string literals, which lets the tables be constexpr. The English text is
// also the key for the translation lookup in HelpRows, so rewording a row here without the
// catalogs leaves that row in English.
struct SourceRow {
  std::string_view Keys;
  std::string_view Does;
};

// Several keys hold two spaces between their parts, as the rows show them.
constexpr std::array<SourceRow, 8> kKeyRows{{
    {i18n::Mark("Win+Shift+A"),
     i18n::Mark("Shows and hides the Assist bar: Point, Marker, Clear and the bubble field; "
                "your round pointer instead of the remote mouse (sessions with Control)")},
    {i18n::Mark("Win+Shift+M"),
     i18n::Mark("Shows and hides the player: show a picture or play a video on the remote "
                "screen (sessions with Assist); hiding it hides and pauses what is shown there "
                "until it opens again; it closes the Assist bar, and Win+Shift+A closes it")},
    {i18n::Mark("Win+Shift+D"),
     i18n::Mark("Frame a region of the picture: its text goes to your own clipboard (Windows "
                "viewer, Windows' built-in text recognition); Esc cancels")},
    {i18n::Mark("F1  or  Help"),
     i18n::Mark("This help, while input is not captured (Point on, or released); captured, F1 "
                "goes to the remote computer")},
    {i18n::Mark("Ctrl+Shift"),
     i18n::Mark("Tap to release input; click the picture to capture it again")},
    {i18n::Mark("F11"),
     i18n::Mark("Full screen on and off, also while captured (Esc leaves it while released)")},
    {i18n::Mark("Alt+Shift+F1–F4"), i18n::Mark("Show remote screen 1–4")},
    {i18n::Mark("Alt+Shift+F8"), i18n::Mark("Pipeline statistics")},
}};

// The array sizes are written out by hand. One initializer too many fails to compile, but one too
// few leaves a row of empty views, which would be shown as a blank row.
constexpr std::array<SourceRow, 11> kPlayerRows{{
    {i18n::Mark("Select"),
     i18n::Mark("Player: a PNG or JPEG picture, an MKV or MP4 video with its sound, an MP3, OGG "
                "or FLAC file, or several pictures as a slideshow, on the remote screen you are "
                "looking at; Stop ends it")},
    {i18n::Mark("Folder"),
     i18n::Mark("Player: the PNG and JPEG pictures in a folder as a slideshow, or its MP3, OGG "
                "and FLAC files one after another, in name order")},
    {i18n::Mark("Loop"),
     i18n::Mark("Player: a slideshow starts again from its first picture after the last; off, "
                "it ends there")},
    {i18n::Mark("Interval, Fade"),
     i18n::Mark("Player: a slideshow shows each picture 5 to 30 seconds (− +), and Fade blends "
                "each picture into the next over 2 seconds; both are kept and change a running "
                "slideshow at once")},
    {i18n::Mark("Musicbox"),
     i18n::Mark("Player: your songs (MP3, OGG, FLAC) as music on the remote computer, "
                "independent of the pictures: Play and Pause, ‹ ›, Stop, click a song to play "
                "it, × takes it off, Loop starts them again after the last; showing or stopping "
                "pictures never starts or stops it; kept for next time")},
    {i18n::Mark("Mute, volume"),
     i18n::Mark("Player: the sound on the remote computer's speakers; 2× and 4× play without "
                "sound")},
    {i18n::Mark("Player off"),
     i18n::Mark("Closing the player stops everything it shows and plays on the remote computer "
                "at once")},
    {i18n::Mark("Share screen"),
     i18n::Mark("Player: one of this computer's screens, live, with your pointer; click it "
                "again to stop; only a screen no session window is on; it pauses while a "
                "session window is moved onto it (Windows)")},
    {i18n::Mark("Full screen"),
     i18n::Mark("Player: what is shown goes full screen on the remote screen or back into its "
                "window at once, and the next one opens that way; the person there can still "
                "resize it, double-click it or close it with Esc")},
    {i18n::Mark("Space"),
     i18n::Mark("Player open, input released: pause and play the video, or the slideshow's "
                "turn every 5 seconds")},
    {i18n::Mark("←  →"),
     i18n::Mark("Player open, input released: 10 seconds back or forward in a video, the "
                "previous or next picture in a slideshow")},
}};

// Comes last in HelpRows: after 8 key rows and 11 player rows, these 14 take the indexes 19 to 32.
constexpr std::array<SourceRow, 14> kAssistRows{{
    {i18n::Mark("Point"),
     i18n::Mark("Your round pointer instead of the remote mouse; clicks stay here")},
    {i18n::Mark("Marker"),
     i18n::Mark("Drag to highlight; it fades after a few seconds unless Pin is on")},
    {i18n::Mark("Shift+↑  Shift+↓"),
     i18n::Mark("Marker selected: the next or previous marker colour (yellow, green, red, "
                "orange, blue), shown as the dot on the Marker button")},
    {i18n::Mark("Shift+drag"),
     i18n::Mark("Marker: a straight horizontal or vertical stroke that stays until Shift is "
                "released")},
    {i18n::Mark("Clear"),
     i18n::Mark("Wipes your own pointer, bubbles, ink and pins, never another helper's")},
    {i18n::Mark("Alt+click"),
     i18n::Mark("Input captured: the click waits until the person presses Space; Esc or their "
                "own mouse or keyboard cancels it")},
    {i18n::Mark("Enter"),
     i18n::Mark("Point on: show the bubble beside your pointer; the next one replaces it")},
    {i18n::Mark("Shift+Enter"), i18n::Mark("A second line (at most two lines, 120 characters)")},
    {i18n::Mark("Wait for Space"),
     i18n::Mark("The bubble stays until the person presses Space; the bar says when")},
    {i18n::Mark("Pin"),
     i18n::Mark("The bubble stays where your pointer is, and marker strokes don't fade, until "
                "Clear")},
    {i18n::Mark("< text  or  > text"),
     i18n::Mark("A small arrow beside your pointer, the bubble on that side (a leading space "
                "keeps < or > as text)")},
    {i18n::Mark("#value"),
     i18n::Mark("Copies the value (up to the next space) into the person's clipboard; the "
                "bubble shows it framed")},
    {i18n::Mark("Right-click"),
     i18n::Mark("Point on: clears your pointer and bubble on the remote screen")},
    {i18n::Mark("Esc (remote side)"), i18n::Mark("The person wipes everything every helper drew")},
}};

inline constexpr float kHelpMaxWidthDp = 1120;
inline constexpr float kMinWidthDp = 200;
inline constexpr float kMinHeightDp = 120;
// Window pixels, not dp, so it does not grow with the scale: with the toolbar ending at 144 px,
// the card starts at 152 px at 2 px per dp too.
inline constexpr int kMarginPx = 8;
inline constexpr float kInsetDp = 14;
inline constexpr float kRadiusDp = 12;
inline constexpr float kHeaderGapDp = 8;
// Used both to measure the rows and to place the second column, so the two cannot drift apart.
inline constexpr float kKeysColumnDp = 220;
inline constexpr float kRowPadDp = 5;
inline constexpr float kButtonSpaceDp = 8;

// Copies the views into owned strings, since HelpRows later overwrites them with translated text.
// The span lets tables of different lengths share this.
void appendRows(std::vector<HelpRow>& out, std::span<const SourceRow> rows) {
  for (const SourceRow& r : rows) out.push_back({std::string(r.Keys), std::string(r.Does)});
}

// The height of one row at the rows' fonts, `does_width` px for its text.
float rowHeight(const toolkit::Metric& m, const HelpRow& row, float keys_width, float does_width) {
  // The fonts and wrap widths must match those Layout draws with. If they differ, the summed
  // height is wrong and the list gets a needless scroll bar or empty space at its end.
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kEmphasis));
  const float keys = ImGui::CalcTextSize(row.Keys.c_str(), nullptr, false, keys_width).y;
  ImGui::PopFont();
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kCaption));
  const float does = ImGui::CalcTextSize(row.Does.c_str(), nullptr, false, does_width).y;
  ImGui::PopFont();
  // The taller column sets the row's height. The padding counts twice because Layout adds it above
  // and below each row.
  return std::max(keys, does) + 2 * m.Px(kRowPadDp);
}

}  // namespace

// Scans the input and not the output, resuming right after each match, so adjacent matches are all
// found. For "and Win+Shift+A" the match is at 4: "and " and "Super+" are appended and the search
// goes on at 8. "Windows" and "Win key" have no plus after "Win" and stay as they are.
std::string LocalKeys(std::string_view text) {
  static constexpr std::string_view kWin = "Win+";
  static constexpr std::string_view kSuper = "Super+";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(kWin, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(kSuper);
    at = found + kWin.size();
  }
  // Adds the rest after the last match, or the whole text when there was none. With a match at the
  // very end, `at` equals the size and substr gives an empty view.
  out.append(text.substr(at));
  return out;
}

// Leaves the texts in English with "Win+" in them, because HelpRows still needs them in that form
// as lookup keys.
std::vector<HelpRow> KeyHelp() {
  std::vector<HelpRow> rows;
  appendRows(rows, kKeyRows);
  return rows;
}

std::vector<HelpRow> HelpRows() {
  std::vector<HelpRow> rows = KeyHelp();
  appendRows(rows, kPlayerRows);
  appendRows(rows, kAssistRows);
  // A translation may name the key too: the local name goes in afterwards.
  for (HelpRow& row : rows) {
    // The lookup has to come first: the catalogs are keyed by the source text, so "Super+Shift+A"
    // would not find the entry for "Win+Shift+A". A text without a translation comes back as its
    // source and still gets the local name.
    row.Keys = LocalKeys(i18n::Known(row.Keys));
    row.Does = LocalKeys(i18n::Known(row.Does));
  }
  return rows;
}

// Worked through at 1 px per dp with width 1400, bottom 900 and top 72: the width is min(1120,
// 1384) = 1120, the height 900 - 72 - 16 = 812, X is (1400 - 1120) / 2 = 140 and Y is 80.
std::optional<HelpCardPlace> PlaceHelpCard(const toolkit::Metric& m, int width, int bottom,
                                           int top) {
  // Window sizes are small; 64-bit sums keep odd inputs from overflowing.
  const long long w =
      std::min<long long>(m.Dp(kHelpMaxWidthDp), static_cast<long long>(width) - 16);
  // May be negative, when the toolbar reaches below the window's bottom; the check that follows
  // then rejects it.
  const long long h = static_cast<long long>(bottom) - top - 2LL * kMarginPx;
  // Compared as floating point, so a limit at a fractional scale is not rounded first. A size
  // exactly on the limit passes: a window 216 px wide leaves 200 px and shows the card, one of 210
  // px leaves 194 and does not.
  if (static_cast<double>(w) < kMinWidthDp * static_cast<double>(m.PxPerDp) ||
      static_cast<double>(h) < kMinHeightDp * static_cast<double>(m.PxPerDp)) {
    return std::nullopt;
  }
  HelpCardPlace place;
  place.Width = static_cast<int>(w);
  place.MaxHeight = static_cast<int>(h);
  place.X = static_cast<int>((static_cast<long long>(width) - w) / 2);
  place.Y = top + kMarginPx;
  return place;
}

// The loops use up all pending clicks, so two Help clicks in one frame cancel out. The order sets
// the priority: Close comes after Help and wins over it, and F1 comes last, so Close and F1
// together leave the panel open.
void HelpPanel::Update(bool toggle) {
  while (button_.Clicked()) open_ = !open_;
  while (close_.Clicked()) open_ = false;
  if (toggle) open_ = !open_;
}

// The highlight follows open_, not whether the card was drawn, so the button stays primary in a
// window too small for the card. Clicks are counted in button_ and wait there for the next Update.
ToolbarItem HelpPanel::ToolbarButton(const toolkit::Metric& m) {
  ToolbarItem item = ToolbarActionButton(m, "help", i18n::T("Help"), open_, &button_);
  // Widens the item after its size was worked out, so the space belongs to this item and not to
  // its neighbour.
  item.Size.x += m.Px(kButtonSpaceDp);
  return item;
}

toolkit::Rect HelpPanel::Layout(const toolkit::Metric& m, int width, int bottom, int top) {
  // The flag is cleared before the early returns, so a closed panel and a window that is too small
  // both count as not shown. list_scroll_ is left alone on those paths, and the next drawn card
  // restores it.
  const bool was_shown = list_shown_;
  list_shown_ = false;
  if (!open_) return {};
  const std::optional<HelpCardPlace> place = PlaceHelpCard(m, width, bottom, top);
  if (!place) return {};

  const std::vector<HelpRow> rows = HelpRows();
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float inset = m.Px(kInsetDp);
  const float card_width = static_cast<float>(place->Width);
  // Kept above zero because ImGui gives sizes of zero or less a meaning of their own in
  // BeginChild: fill the rest, or keep a distance from the edge.
  const float inner = std::max(card_width - 2 * inset, 1.0F);
  const std::string title = i18n::T("Keys and Point");
  const std::string close = i18n::T("Close");

  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kHeading));
  const ImVec2 title_size = ImGui::CalcTextSize(title.c_str());
  ImGui::PopFont();
  const ImVec2 close_size = ActionButtonSize(m, close);
  // Title and Close button are each centred in the taller one's height, so neither is cut when the
  // fonts or a translation change their sizes.
  const float header = std::max(title_size.y, close_size.y);
  const float gap = m.Px(kHeaderGapDp);

  // The list is as tall as its rows, within what the card leaves; the
  // scroll bar's width is kept free so the rows wrap the same either way.
  const float keys_width = m.Px(kKeysColumnDp);
  // The floor of 1 matters in narrow cards: at 200 dp the inner width is 172 dp, less than the 220
  // dp key column alone. CalcTextSize takes a wrap width of zero or less as no wrapping at all.
  const float does_width = std::max(inner - keys_width - ImGui::GetStyle().ScrollbarSize, 1.0F);
  float rows_height = 0;
  for (const HelpRow& row : rows) rows_height += rowHeight(m, row, keys_width, does_width);
  const float list_room =
      std::max(static_cast<float>(place->MaxHeight) - 2 * inset - header - gap, 0.0F);
  // Long lists are capped, short ones shrink the card. With top 72 and bottom 400 the card may be
  // 312 px high; the rows need more, so it takes all 312 and the list scrolls.
  const float list_height = std::min(rows_height, list_room);
  const float card_height = 2 * inset + header + gap + list_height;

  // The card is a child window of its own: it takes the pointer from
  // whatever was drawn under it, and its list keeps its scroll.
  const ImVec2 origin(static_cast<float>(place->X), static_cast<float>(place->Y));
  ImGui::SetCursorScreenPos(origin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // Zero spacing makes the drawn rows add up to the sum of rowHeight; with ImGui's usual spacing
  // the list would be longer than measured. The pushes stay in force for the inner list and are
  // popped after the card's EndChild.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (ImGui::BeginChild("##help-card", ImVec2(card_width, card_height), false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    toolkit::Panel(m, palette.Background, palette.Line, kRadiusDp, ImVec2(card_width, card_height),
                   [&] {
                     const ImVec2 at = ImGui::GetCursorScreenPos();
                     const float x0 = at.x + inset;
                     const float y0 = at.y + inset;
                     // Header: the title takes the width the Close button leaves.
                     const float free = std::max(inner - close_size.x, 0.0F);
                     ImDrawList* draw = ImGui::GetWindowDrawList();
                     // Cuts a long translated title off at the Close button instead of letting it
                     // run underneath.
                     draw->PushClipRect(ImVec2(x0, y0), ImVec2(x0 + free, y0 + header), true);
                     ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kHeading));
                     ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(palette.Text));
                     ImGui::SetCursorScreenPos(ImVec2(x0, y0 + (header - title_size.y) / 2));
                     ImGui::TextUnformatted(title.c_str());
                     ImGui::PopStyleColor();
                     ImGui::PopFont();
                     draw->PopClipRect();
                     ImGui::SetCursorScreenPos(ImVec2(x0 + free, y0 + (header - close_size.y) / 2));
                     // The click is only recorded here, so the card is still drawn whole in this
                     // frame and disappears after the next Update.
                     if (toolkit::ActionButton(m, "help-close", close, false, true).Clicked)
                       close_.Click();

                     // SetNextWindowScroll applies to the next window begun, so it has to stand
                     // directly before the list's BeginChild. Its -1 leaves the horizontal scroll
                     // as it is. In later frames ImGui keeps the scroll itself, and setting it
                     // again would undo the user's scrolling.
                     ImGui::SetCursorScreenPos(ImVec2(x0, y0 + header + gap));
                     // Back from closed: the list shows where it was left.
                     if (!was_shown) ImGui::SetNextWindowScroll(ImVec2(-1, list_scroll_));
                     if (ImGui::BeginChild("##help-list", ImVec2(inner, list_height), false)) {
                       // Over the card too, so the wheel and the scroll bar reach it.
                       ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
                       const float pad = m.Px(kRowPadDp);
                       // Cursor, wrap and SameLine positions are all relative to the window, so
                       // one left edge serves for both columns.
                       const float left = ImGui::GetCursorPosX();
                       for (const HelpRow& row : rows) {
                         ImGui::SetCursorPos(ImVec2(left, ImGui::GetCursorPosY() + pad));
                         ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kEmphasis));
                         ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(palette.Accent));
                         ImGui::PushTextWrapPos(left + keys_width);
                         ImGui::TextUnformatted(row.Keys.c_str());
                         ImGui::PopTextWrapPos();
                         ImGui::PopStyleColor();
                         ImGui::PopFont();
                         ImGui::SameLine(left + keys_width);
                         ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kCaption));
                         ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(palette.Text));
                         // Zero wraps at the right edge of the list's content area, which ends
                         // before the scroll bar when there is one.
                         ImGui::PushTextWrapPos(0);
                         ImGui::TextUnformatted(row.Does.c_str());
                         ImGui::PopTextWrapPos();
                         ImGui::PopStyleColor();
                         ImGui::PopFont();
                         ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pad);
                       }
                       // Must be read before EndChild, as GetScrollY refers to the current window,
                       // which is the card afterwards.
                       list_scroll_ = ImGui::GetScrollY();
                     }
                     ImGui::EndChild();
                     return ImVec2(card_width, card_height);
                   });
  }
  // ImGui wants EndChild after each BeginChild, even one that returned false, so it stands outside
  // the if.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  list_shown_ = true;
  // Covers the height really used, which may be less than MaxHeight, rounded to whole pixels.
  return toolkit::Rect{place->X, place->Y, place->X + place->Width,
                       place->Y + static_cast<int>(std::lround(card_height))};
}

}  // namespace quarn::remote_client
