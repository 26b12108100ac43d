/*
 * Draws one frame of a page of discovered computers and returns the one whose Connect click was
 * accepted. Layout first applies the clicks queued on the page record, then builds the list and
 * refreshes the button records, and pageColumn stacks warning, title row, chips, count, list and
 * status line by adding up their heights. The view buttons drawn in a frame queue their clicks on
 * the same record, so those act at the start of the next frame. Queued clicks, scroll offset, card
 * height and hover text live in DiscoveryUI, which is why the order of steps in Layout matters.
 */
#include "client/cmd/quarn-remote-client/computers_layout.h"

#include <imgui.h>
#include <imgui_internal.h>  // SetNextWindowScroll

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/computer_card.h"
#include "client/cmd/quarn-remote-client/computer_list.h"
#include "client/cmd/quarn-remote-client/computer_table.h"
#include "client/cmd/quarn-remote-client/identity_warning.h"
#include "client/cmd/quarn-remote-client/recent_view.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/deferred.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"

namespace quarn::remote_client {

namespace {

using toolkit::FontRole;

// The texts around the list for one frame.
struct PageTexts {
  std::string Brand;  // the line above the title
  std::string Count;
  std::string EmptyHeading;
  std::string EmptyBody;
};

// A narrowed list is tested before the discovery error, so a search that finds nothing gets the
// search advice even while discovery is down. The empty-list texts are filled in even when
// computers are shown; pageColumn uses them only when list.Shown is empty.
PageTexts pageTexts(const ShownComputers& list, bool relay_listed, bool discovery_error) {
  PageTexts t;
  t.Brand = relay_listed ? i18n::T("QUARN REMOTE  /  LOCAL NETWORK AND RELAY")
                         : i18n::T("QUARN REMOTE  /  LOCAL NETWORK");
  const auto listed = static_cast<std::int64_t>(list.Listed.size());
  const auto shown = static_cast<std::int64_t>(list.Shown.size());
  if (list.Narrowed) {
    // The plural follows the number listed, not the number found: one match among two reads "1 of
    // 2 computers match".
    t.Count = i18n::N(listed, "{found} of {n} computer matches", "{found} of {n} computers match",
                      "found", shown);
  } else if (shown > 0) {
    t.Count = i18n::N(shown, "{n} computer discovered", "{n} computers discovered");
  } else {
    t.Count = i18n::T("Searching your local network…");
  }
  if (list.Narrowed) {
    t.EmptyHeading = i18n::T("No matching computers");
    t.EmptyBody =
        i18n::T("Search by computer name or description, or enter an address and choose Connect.");
  } else if (discovery_error) {
    t.EmptyHeading = i18n::T("Connect by address");
    t.EmptyBody = i18n::T(
        "Automatic discovery is unavailable. Enter the computer’s IP address or hostname above.");
  } else {
    t.EmptyHeading = i18n::T("Looking for your computers");
    t.EmptyBody =
        i18n::T("Start the agent on another computer. It will appear here automatically.");
  }
  return t;
}

void placeAt(float x, float y) { ImGui::SetCursorScreenPos(ImVec2(x, y)); }

// `text` at the cursor in the font of `role`, wrapped at `wrap` px when
// that is positive; returns its size.
ImVec2 pageText(FontRole role, toolkit::Color color, std::string_view text, float wrap = 0) {
  ImGui::PushFont(toolkit::FontFor(role));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(color));
  // ImGui takes the wrap position in window coordinates, so it is built from GetCursorPos and not
  // from the screen position that placeAt sets.
  if (wrap > 0) ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + wrap);
  // The end pointer is passed because a string_view need not be null-terminated.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap > 0) ImGui::PopTextWrapPos();
  const ImVec2 size = ImGui::GetItemRectSize();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  return size;
}

// One line at the cursor, cut off at `width` px.
ImVec2 clippedLine(FontRole role, toolkit::Color color, std::string_view text, float width) {
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const float height = toolkit::FontFor(role)->FontSize;
  // The width is floored at 0 so that the rectangle cannot turn inside out, and `true` intersects
  // it with the clip already in force. The size returned is the room given, not the width of the
  // text.
  ImGui::PushClipRect(o, ImVec2(o.x + std::max(width, 0.0f), o.y + height), true);
  pageText(role, color, text);
  ImGui::PopClipRect();
  return ImVec2(width, height);
}

// Takes every queued click; true when there was one.
bool takeClicks(Clickable& c) {
  // Several queued clicks count as one here, which suits buttons that choose a state. Sort headers
  // toggle, so takeSortClicks handles theirs one by one.
  const bool any = c.Pending > 0;
  c.Clear();
  return any;
}

// Clicks made on the page just before the details panel opened are not
// kept for when it closes.
void dropPageClicks(DiscoveryUI& page) {
  page.CardsToggle.Clear();
  page.ListToggle.Clear();
  for (Clickable& h : page.Headers) h.Clear();
  for (auto& [key, chip] : page.FilterButtons) chip.Clear();
  for (auto& [key, actions] : page.Buttons) {
    actions->Connect.Clear();
    actions->Shell.Clear();
  }
}

// A click on the sorted column's header flips the direction; on another
// header it sorts by that column ascending.
void takeSortClicks(DiscoveryUI& page) {
  for (std::size_t i = 0; i < page.Headers.size(); ++i) {
    const auto column = static_cast<std::int64_t>(i);
    // Each queued click is applied, so two on the sorted column cancel out. Headers are visited by
    // index: clicks on 7 and 2 in one frame are taken as 2, then 7, and column 7 ends up sorted
    // ascending.
    while (page.Headers[i].Clicked()) {
      if (page.SortColumn == column) {
        page.SortDescending = !page.SortDescending;
      } else {
        page.SortColumn = column;
        page.SortDescending = false;
      }
    }
  }
}

// "Your computers" taking the free width, then "Cards" and "List", all
// centred in the row. Returns the row's height.
float titleRow(DiscoveryUI& page, const toolkit::Metric& m, float x, float y, float width) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const std::string cards = i18n::T("Cards");
  const std::string list = i18n::T("List");
  const auto cards_button = [&] {
    // Both button lambdas run twice, first inside Measure for their size and then at their final
    // place. The last argument is false in the measuring run.
    const toolkit::ButtonResult b =
        toolkit::ActionButton(m, "page-cards", cards, !page.ListMode, !toolkit::Measuring());
    if (b.Clicked) page.CardsToggle.Click();
    return b.Size;
  };
  const auto list_button = [&] {
    const toolkit::ButtonResult b =
        toolkit::ActionButton(m, "page-list", list, page.ListMode, !toolkit::Measuring());
    if (b.Clicked) page.ListToggle.Click();
    return b.Size;
  };
  const ImVec2 cards_size = toolkit::Measure(cards_button);
  const ImVec2 list_size = toolkit::Measure(list_button);
  const std::string title = i18n::T("Your computers");
  const float title_height = toolkit::FontFor(FontRole::kDisplay)->FontSize;
  const float height = std::max({title_height, cards_size.y, list_size.y});
  const float buttons = cards_size.x + m.Px(4) + list_size.x;
  placeAt(x, y + (height - title_height) / 2);
  // The title gets what the buttons leave. In a row of 1000 px with 180 px of buttons it may use
  // 820 px and "Cards" starts at x + 820; when the buttons alone are wider than the row, the title
  // gets 0 px and the buttons start at x.
  clippedLine(FontRole::kDisplay, palette.Text, title, std::max(width - buttons, 0.0f));
  const float cards_x = x + std::max(width - buttons, 0.0f);
  placeAt(cards_x, y + (height - cards_size.y) / 2);
  cards_button();
  placeAt(cards_x + cards_size.x + m.Px(4), y + (height - list_size.y) / 2);
  list_button();
  return height;
}

// The empty list's card: the monitor, a heading and a body, 28 dp inside.
void emptyState(const toolkit::Metric& m, const PageTexts& texts, float width) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  toolkit::Panel(m, palette.Surface, palette.Line, 16, ImVec2(width, 0), [&] {
    const ImVec2 o = ImGui::GetCursorScreenPos();
    const float pad = m.Px(28);
    // y walks down the card from the top padding, each step adding the height just drawn plus a
    // gap. The height returned adds the bottom padding to that distance.
    float y = o.y + pad;
    placeAt(o.x + pad, y);
    y += toolkit::MonitorIcon(m, palette.MutedText, 48).y + m.Px(20);
    placeAt(o.x + pad, y);
    y += pageText(FontRole::kHeading, palette.Text, texts.EmptyHeading).y + m.Px(8);
    placeAt(o.x + pad, y);
    // At least 1 px, because pageText takes a wrap of 0 or less as no wrapping and a narrow card's
    // text would then run on in one line.
    y += pageText(FontRole::kBody, palette.MutedText, texts.EmptyBody,
                  std::max(width - 2 * pad, 1.0f))
             .y;
    return ImVec2(width, y + pad - o.y);
  });
}

// The height of a row of cards: its tallest card at the row's card width,
// laid out without input.
float cardRowHeight(DiscoveryUI& page, const CardContext& c, float card_width,
                    std::span<const discovery::Service> row) {
  // Works on a copy of the context, so the caller's one keeps its width and its input for the
  // drawing that follows.
  CardContext measured = c;
  measured.Width = std::max(std::min(card_width, c.Width), 1.0f);
  measured.Input = false;
  // Cleared before measuring so that the height left by the previous row is not on the record
  // while this row's cards are laid out. Afterwards it holds this row's height, so the call
  // belongs directly before the CardRow of the same row.
  page.CardHeight = 0;
  float tallest = 0;
  for (const discovery::Service& s : row) {
    const auto it = page.Buttons.find(ListingKey(s));
    if (it == page.Buttons.end()) continue;
    tallest = std::max(
        tallest, toolkit::Measure([&] { return ComputerCard(page, *it->second, measured, s); }).y);
  }
  // Rounded up to whole pixels: a tallest card of 211.2 px makes a row of 212. A row without any
  // button records comes out as 0.
  page.CardHeight = static_cast<std::int64_t>(std::ceil(tallest));
  return static_cast<float>(page.CardHeight);
}

// A row scrolled out of sight is not drawn (a long list would pass what one
// draw list holds), but its Shell and Connect clicks are taken as a drawn
// row takes them.
void takeRowClicks(DiscoveryUI& page, std::span<const discovery::Service> row,
                   std::optional<discovery::Service>& result) {
  for (const discovery::Service& s : row) {
    const auto it = page.Buttons.find(ListingKey(s));
    if (it == page.Buttons.end()) continue;
    // Clicked() stands first so that the click is used up even when CanConnect refuses it; the
    // other way round it would stay queued and act later, once the computer became connectable.
    // When several Connects are pending, the last in row order wins.
    if (it->second->Shell.Clicked() && page.CanConnect(s)) page.ShellSelected = s;
    if (it->second->Connect.Clicked() && page.CanConnect(s)) result = s;
  }
}

// The rows of cards in a vertically scrolling list over page.List.
void cardList(DiscoveryUI& page, const toolkit::Metric& m,
              const std::vector<discovery::Service>& shown,
              std::optional<discovery::Service>& result, ImVec2 size) {
  // `shown` must not be empty, since its first computer is read here; pageColumn takes the
  // emptyState branch in that case.
  const std::int64_t actions = CardActionsShort(page, m, shown.front());
  const float card_width = m.Px(kCardWidthDp) + static_cast<float>(actions);
  const std::vector<ComputerRow> rows =
      ComputerRows(shown, static_cast<std::size_t>(CardsPerRow(m, size.x, actions)));

  // The list's position lives in the record, where a chip or a view switch
  // sets it back to the top; the window's storage remembers what the list
  // last reported, so that such a change is seen and applied.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The ID and the storage belong to the window around the list, because BeginChild has not run
  // yet. The SetFloat after EndChild therefore writes the same entry.
  const ImGuiID reported = ImGui::GetID("##computer-cards-offset");
  if (storage->GetFloat(reported, 0) != page.List.Offset) {
    // Must precede BeginChild, as it applies to the next window begun; -1 leaves the horizontal
    // scroll alone. If 120 was last reported and a chip has set Offset to 0, the two differ and
    // the list jumps to the top.
    ImGui::SetNextWindowScroll(ImVec2(-1, page.List.Offset));
  }
  // Without item spacing the rows stand exactly as far apart as the explicit Dummy gaps say, which
  // the 14 dp between rows relies on.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  if (ImGui::BeginChild("##computer-cards", size, false, ImGuiWindowFlags_NoBackground)) {
    // The width is read inside the child, so the room a scrollbar takes is already gone from it.
    const CardContext c{m, std::max(ImGui::GetContentRegionAvail().x, 1.0f), true};
    const float seen_top = ImGui::GetWindowPos().y;
    const float seen_bottom = seen_top + ImGui::GetWindowHeight();
    for (const ComputerRow& row : rows) {
      if (!row.Title.empty()) {
        SectionHeading(m, row.Title);
        continue;
      }
      const float top = ImGui::GetCursorScreenPos().y;
      // Measured for hidden rows too: their placeholder needs the true height, or the scroll range
      // and the places of later rows would shift as rows come into sight.
      const float height = cardRowHeight(page, c, card_width, row.Items);
      // A row touching the visible band by any part is drawn. With the band from 300 to 900, a row
      // starting at 899 is drawn and one starting at 900 is not.
      if (top < seen_bottom && top + height > seen_top) {
        CardRow(page, c, card_width, row.Items, result);
      } else {
        takeRowClicks(page, row.Items, result);
        ImGui::Dummy(ImVec2(std::min(card_width, c.Width), height));
      }
      ImGui::Dummy(ImVec2(0, m.Px(14)));
    }
    // Read before EndChild, while the child is still the current window. It stores the position
    // after the user's scrolling and ImGui's own limits.
    page.List.Offset = ImGui::GetScrollY();
  }
  // ImGui requires EndChild whatever BeginChild returned, so it stands outside the if.
  ImGui::EndChild();
  ImGui::PopStyleVar();
  storage->SetFloat(reported, page.List.Offset);
}

// Rows 1 to 13 of the page in the column at (x, y), `width` px wide and
// ending at `bottom`.
void pageColumn(DiscoveryUI& page, const toolkit::Metric& m, const ShownComputers& list,
                const PageTexts& texts, const std::string& status,
                std::optional<discovery::Service>& result, float x, float y, float width,
                float bottom) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  placeAt(x, y);
  y += IdentityWarning(page, m, width).y;
  placeAt(x, y);
  y += pageText(FontRole::kTiny, palette.Accent, texts.Brand).y + m.Px(10);
  y += titleRow(page, m, x, y, width) + m.Px(10);
  placeAt(x, y);
  y += pageText(FontRole::kBody, palette.MutedText,
                i18n::T("Choose a computer running Quarn Zirare, or connect by address above."),
                width)
           .y;
  // The 10 dp above the chips are added only together with them, so a page without chips has no
  // empty band there.
  if (!list.Chips.empty()) {
    placeAt(x, y + m.Px(10));
    y += m.Px(10) + FilterLine(page, m, list.Chips, list.Active, width).y;
  }
  y += m.Px(28);
  placeAt(x, y);
  y += pageText(FontRole::kSmall, palette.MutedText, texts.Count).y + m.Px(14);

  // The status line's height and the 18 dp above it are set aside before the list gets the rest.
  // With bottom at 980, y at 300 and a 14 px font the list is 980 - 14 - 18 - 300 = 648 px high.
  const float status_height = toolkit::FontFor(FontRole::kSmall)->FontSize;
  // At least 1 px: ImGui takes a child of height 0 for one that fills the
  // window.
  const float height = std::max(bottom - status_height - m.Px(18) - y, 1.0f);
  placeAt(x, y);
  if (list.Shown.empty()) {
    // emptyState takes its height from its texts and knows no lower limit, so it is clipped to the
    // list's area to keep it off the status line.
    ImGui::PushClipRect(ImVec2(x, y), ImVec2(x + width, y + height), true);
    emptyState(m, texts, width);
    ImGui::PopClipRect();
  } else if (page.ListMode) {
    ComputerTable(page, m, list.Shown, result, ImVec2(width, height));
  } else {
    cardList(page, m, list.Shown, result, ImVec2(width, height));
  }
  y += height + m.Px(18);

  const std::string lan =
      page.Application != nullptr ? page.Application->LanStatus() : LanStatusText(false, "");
  const bool plain = page.Application != nullptr && page.Application->Services().Options.NoTLS;
  placeAt(x, y);
  clippedLine(FontRole::kSmall, palette.MutedText,
              ComputersStatus(status, page.Notes.StoreError, lan, plain), width);
}

}  // namespace

std::optional<discovery::Service> Layout(DiscoveryUI& page, const toolkit::Metric& m,
                                         const PageArea& area, const std::string& status,
                                         std::string_view search) {
  // The area is given in window coordinates, while the placing below works in screen coordinates;
  // setting the cursor and reading it back converts one into the other.
  ImGui::SetCursorPos(ImVec2(area.X, area.Y));
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // Leaves before any click is taken or a list is built, so a warning-only page keeps its view,
  // sorting and button records untouched.
  if (page.WarningOnly) {
    UpdateIdentityWarning(page);
    IdentityWarning(page, m, area.Width);
    return std::nullopt;
  }
  page.Notes.Update();
  if (!page.DetailID.empty()) {
    if (page.DetailClose.Clicked()) {
      // Closing falls through to the code below, so the list is back in the same frame instead of
      // leaving one frame blank.
      page.DetailID.clear();
    } else {
      dropPageClicks(page);
      DetailsPanel(page, m, ImVec2(area.Width, area.Height));
      return std::nullopt;
    }
  }
  // Cleared before the widgets run, since FilterLine sets it only while a chip is pointed at and
  // an old tip would otherwise stay.
  page.HoverText.clear();
  if (takeClicks(page.MenuDismiss)) page.MenuFor.clear();
  // With clicks on both buttons in one frame the list view wins, because it is set second.
  if (takeClicks(page.CardsToggle)) SetListMode(page, false);
  if (takeClicks(page.ListToggle)) SetListMode(page, true);
  page.UpdateFilters();
  takeSortClicks(page);
  // The chips' clicks are taken already; the list is built from here.
  const ShownComputers list = page.Shown(search);
  // Looks at all listed computers and not at the shown ones, so the line above the title does not
  // change while the user types a search.
  const bool relay_listed = std::ranges::any_of(
      list.Listed, [](const discovery::Service& s) { return !s.Relay.empty(); });

  // Filled before anything else is drawn, because a draw list paints in the order of its calls.
  ImGui::GetWindowDrawList()->AddRectFilled(
      origin, ImVec2(origin.x + area.Width, origin.y + area.Height),
      toolkit::ToImColor(toolkit::CurrentPalette().Background));
  std::optional<discovery::Service> result;
  UpdateIdentityWarning(page);
  // Has to run before pageColumn: the card rows find their actions in page.Buttons by listing key
  // and skip a computer that has none.
  KeepButtons(page, list.Shown);

  // 12 dp stay free on each side: at scale 1 an area of 1624 px gives a column of 1600 px, which
  // starts 12 px in.
  const float width = std::max(area.Width - m.Px(24), 1.0f);
  pageColumn(page, m, list, pageTexts(list, relay_listed, page.Err.has_value()), status, result,
             origin.x + (area.Width - width) / 2, origin.y + m.Px(32), width,
             origin.y + area.Height - m.Px(20));
  ProfileTooltip(page, m, area);
  return result;
}

// At scale 1, 1600 px with 200 px of extra actions give 1596 / 584 = 2.73, so 2 cards. Without
// extra, 1156 px give 1152 / 384 = 3 exactly and 1155 px only 2.
int CardsPerRow(const toolkit::Metric& m, float area_width, std::int64_t actions_short) {
  const float per_dp = m.PxPerDp > 0 ? m.PxPerDp : 1.0f;
  const float area_dp = area_width / per_dp;
  const float actions_dp = static_cast<float>(actions_short) / per_dp;
  const float cards = ((area_dp - 16.0f) + 12.0f) / (kCardWidthDp + actions_dp + 12.0f);
  // Negative, NaN and absurd widths alike end in a sane count.
  if (!(cards >= 1.0f)) return 1;
  // The limit comes before the cast, since converting a float too large for int is undefined.
  return static_cast<int>(std::min(cards, 4096.0f));
}

// With 6 and 4 px gaps and a width of 300, widgets 100, 150, 80 and 200 px wide break after the
// second: 100 + 6 + 150 = 256 fits, but 256 + 6 + 80 = 342 does not.
ImVec2 Flow(const toolkit::Metric& m, float gap_x_dp, float gap_y_dp,
            std::span<const toolkit::Content> widgets, float width) {
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const float gap_x = m.Px(gap_x_dp);
  const float gap_y = m.Px(gap_y_dp);
  float x = 0;  // the end of the line so far
  float y = 0;  // the top of the line
  float line = 0;
  float widest = 0;
  bool line_empty = true;
  for (const toolkit::Content& widget : widgets) {
    // Each widget runs once for its size and again in place, so one with side effects of its own
    // has to check toolkit::Measuring().
    const ImVec2 size = toolkit::Measure(widget);
    if (!line_empty && x + gap_x + size.x > width) {
      y += line + gap_y;
      x = 0;
      line = 0;
      line_empty = true;
    }
    const float at = line_empty ? 0 : x + gap_x;
    placeAt(o.x + at, o.y + y);
    if (widget) widget();
    x = at + size.x;
    line = std::max(line, size.y);
    widest = std::max(widest, x);
    line_empty = false;
  }
  const ImVec2 size(std::min(widest, std::max(width, 0.0f)), y + line);
  // Going back to the start and adding one Dummy of the block's size makes ImGui continue below
  // the whole block, not after the last widget.
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(size);
  return size;
}

ImVec2 FilterLine(DiscoveryUI& page, const toolkit::Metric& m,
                  std::span<const ComputerFilter> chips, std::string_view active, float width) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  std::vector<toolkit::Content> widgets;
  widgets.reserve(chips.size());
  for (std::size_t i = 0; i < chips.size(); ++i) {
    const ComputerFilter& chip = chips[i];
    // Adds a record for a new chip and leaves an existing one alone, so clicks waiting on it
    // survive.
    page.FilterButtons.try_emplace(chip.Key);
    std::string label = chip.Label;
    if (i + 1 < chips.size()) label += " ·";
    const bool on = chip.Key == active;
    // chip and palette are captured by reference, which holds because Flow runs the widgets before
    // this function returns. The label is local to the loop pass and is moved into the lambda.
    widgets.emplace_back([&page, &chip, &palette, label = std::move(label), on] {
      const FontRole role = on ? FontRole::kStrong : FontRole::kSmall;
      ImFont* font = toolkit::FontFor(role);
      const ImVec2 size = toolkit::TextSize(role, label);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      // All chips use the same "##chip" label, so the key on the ID stack is what tells their
      // buttons apart.
      ImGui::PushID(chip.Key.data(), chip.Key.data() + chip.Key.size());
      // ImGui does not accept an invisible button with a side of 0, hence at least 1 px each way.
      const bool clicked =
          ImGui::InvisibleButton("##chip", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
      const bool hovered = ImGui::IsItemHovered();
      ImGui::PopID();
      if (clicked) page.FilterButtons[chip.Key].Click();
      if (hovered && !chip.Tip.empty()) page.HoverText = chip.Tip;
      ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at,
                                          toolkit::ToImColor(on ? palette.Text : palette.MutedText),
                                          label.data(), label.data() + label.size());
      return size;
    });
  }
  return Flow(m, 6, 4, widgets, width);
}

ImVec2 SectionHeading(const toolkit::Metric& m, std::string_view title) {
  const ImVec2 o = ImGui::GetCursorScreenPos();
  ImFont* font = toolkit::FontFor(FontRole::kBody);
  const ImVec2 text = toolkit::TextSize(FontRole::kBody, title);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, ImVec2(o.x + m.Px(2), o.y + m.Px(6)),
                                      toolkit::ToImColor(toolkit::CurrentPalette().Text),
                                      title.data(), title.data() + title.size());
  const ImVec2 size(m.Px(2) + text.x, m.Px(6) + text.y + m.Px(12));
  // The text went straight to the draw list, which does not move the cursor; the Dummy reserves
  // its room, including the 6 dp above and 12 dp below.
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(size);
  return size;
}

}  // namespace quarn::remote_client
