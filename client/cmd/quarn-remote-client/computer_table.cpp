#include "client/cmd/quarn-remote-client/computer_table.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/computer_filters.h"
#include "client/cmd/quarn-remote-client/computer_profile_text.h"
#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/sync_switch.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/deferred.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/preferences/window_store.h"

namespace quarn::remote_client {

namespace {

using toolkit::FontRole;

constexpr std::string_view kViewNotSaved = i18n::Mark("Could not save the computer view.");
constexpr std::string_view kCellEllipsis = "…";

// Widest layout a measurement allows.
constexpr float kUnbounded = 1 << 20;

// Scroll indicators: 6 dp thick, 2 dp from the track's edges, at least a
// finger long, in the text colour at these alphas.
constexpr float kBarThickDp = 6;
constexpr float kBarInsetDp = 2;
constexpr float kBarLeastDp = 38;
constexpr std::uint8_t kBarAlpha = 150;
constexpr std::uint8_t kBarHotAlpha = 200;

// The hover tip is at most this wide.
constexpr float kTipWidestDp = 880;

// A text column's headers (the sort columns of its first and second line;
// -1: the note, which does not sort) and the pair of SummaryParts its cells
// show.
struct TextColumn {
  int First = -1;
  std::vector<int> Second;
  int Pair = -1;
};

const std::array<TextColumn, 7>& textColumns() {
  static const std::array<TextColumn, 7> kColumns{{
      {0, {8, 10}, 0},  // name: Quarn ID and status
      {-1, {}, -1},     // note
      {2, {3}, 1},      // system
      {4, {5}, 2},      // processor
      {6, {}, 3},       // disk
      {1, {7}, 4},      // user
      {9, {11}, 5},     // agent
  }};
  return kColumns;
}

float cellTextWidth(ImFont* font, std::string_view text) {
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

// `text` on one line of `width` px: whole when it fits, else cut so that
// it and "…" fit. A line break ends the line.
std::string cellLine(ImFont* font, std::string_view text, float width) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos && cellTextWidth(font, text) <= width) return std::string(text);
  const std::string_view first = text.substr(0, nl);
  const float room = std::max(0.0f, width - cellTextWidth(font, kCellEllipsis));
  const char* rest = nullptr;
  font->CalcTextSizeA(font->FontSize, room, 0, first.data(), first.data() + first.size(), &rest);
  std::string_view kept(first.data(), static_cast<std::size_t>(rest - first.data()));
  while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
  return std::string(kept) + std::string(kCellEllipsis);
}

// Draws `text` from `at` (screen px) in `font` and `color`; no item.
void cellText(ImFont* font, toolkit::Color color, ImVec2 at, std::string_view text) {
  if (text.empty()) return;
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, toolkit::ToImColor(color),
                                      text.data(), text.data() + text.size());
}

toolkit::Color barColor(toolkit::Color c, std::uint8_t alpha) {
  c.A = alpha;
  return c;
}

// A scroll indicator of the current window along one axis, in a track
// given in screen px. Its handle is submitted before the window's content,
// so that it takes the pointer over the rows under it, and drawn after the
// content, so that it lies above them. A drag moves the window's scroll.
class TableScrollBar {
 public:
  TableScrollBar(const toolkit::Metric& m, bool horizontal, ImVec2 track_min, ImVec2 track_max) {
    const float max = horizontal ? ImGui::GetScrollMaxX() : ImGui::GetScrollMaxY();
    const float track = horizontal ? track_max.x - track_min.x : track_max.y - track_min.y;
    if (max <= 0 || track <= 1) return;
    const float view = horizontal ? ImGui::GetWindowWidth() : ImGui::GetWindowHeight();
    const float scroll = horizontal ? ImGui::GetScrollX() : ImGui::GetScrollY();
    const float length =
        std::min(track, std::max(m.Px(kBarLeastDp), track * view / std::max(view + max, 1.0f)));
    const float at = (track - length) * std::clamp(scroll / max, 0.0f, 1.0f);
    if (horizontal) {
      min_ = ImVec2(track_min.x + at, track_min.y);
      max_ = ImVec2(min_.x + length, track_max.y);
    } else {
      min_ = ImVec2(track_min.x, track_min.y + at);
      max_ = ImVec2(track_max.x, min_.y + length);
    }
    shown_ = true;
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(min_);
    ImGui::InvisibleButton(
        horizontal ? "##table-bar-x" : "##table-bar-y",
        ImVec2(std::max(max_.x - min_.x, 1.0f), std::max(max_.y - min_.y, 1.0f)));
    hot_ = ImGui::IsItemHovered() || ImGui::IsItemActive();
    if (ImGui::IsItemActive() && track > length) {
      const ImVec2 delta = ImGui::GetIO().MouseDelta;
      const float moved = (horizontal ? delta.x : delta.y) * max / (track - length);
      const float to = std::clamp(scroll + moved, 0.0f, max);
      if (horizontal) {
        ImGui::SetScrollX(to);
      } else {
        ImGui::SetScrollY(to);
      }
    }
    ImGui::SetCursorScreenPos(cursor);
  }

  void Draw(const toolkit::Metric& m) const {
    if (!shown_) return;
    const toolkit::Color color =
        barColor(toolkit::CurrentPalette().Text, hot_ ? kBarHotAlpha : kBarAlpha);
    ImGui::GetWindowDrawList()->AddRectFilled(min_, max_, toolkit::ToImColor(color),
                                              m.Px(kBarThickDp) / 2);
  }

 private:
  bool shown_ = false;
  bool hot_ = false;
  ImVec2 min_;
  ImVec2 max_;
};

// A child window's scroll kept in `state` between frames: a change made to
// `state` by others (a list sent back to its top) is applied as the child
// begins; the child's own scrolling (wheel, drag) is read back after it.
// What was read back last is kept in the parent window's storage.
class KeptScroll {
 public:
  KeptScroll(ScrollState& state, const char* key, bool horizontal)
      : state_(state),
        storage_(ImGui::GetStateStorage()),
        key_(ImGui::GetID(key)),
        horizontal_(horizontal) {
    if (state_.Offset != storage_->GetFloat(key_, 0)) {
      ImGui::SetNextWindowScroll(horizontal ? ImVec2(state_.Offset, -1)
                                            : ImVec2(-1, state_.Offset));
    }
  }
  // Inside the child, before it ends.
  void Read() { state_.Offset = horizontal_ ? ImGui::GetScrollX() : ImGui::GetScrollY(); }
  // After the child has ended.
  void Keep() { storage_->SetFloat(key_, state_.Offset); }

 private:
  ScrollState& state_;
  ImGuiStorage* storage_;
  ImGuiID key_;
  bool horizontal_;
};

std::int64_t actionsColumn(const DiscoveryUI& page, const toolkit::Metric& m) {
  return std::max<std::int64_t>(page.ActionsWidth, m.Dp(kTableActionsDp));
}

float compactButtonHeight(const toolkit::Metric& m) {
  return toolkit::FontFor(FontRole::kTiny)->FontSize + 2 * m.Px(7);
}

// The content height of the header's cells.
float headerHeight(const toolkit::Metric& m) {
  const float tiny = toolkit::FontFor(FontRole::kTiny)->FontSize;
  return std::max({m.Px(42), m.Px(34), 2 * tiny + m.Px(4)});
}

// The content height of a computer's cells: two lines of text, two of the
// note (kept for every row, so that all rows are equally high) and the
// action buttons with the Sync switch.
float computerHeight(const toolkit::Metric& m, ImVec2 sync) {
  const float text = toolkit::FontFor(FontRole::kSmall)->FontSize + m.Px(4) +
                     toolkit::FontFor(FontRole::kCaption)->FontSize;
  const float note = 2 * toolkit::FontFor(FontRole::kCaption)->FontSize;
  return std::max({m.Px(42), text, note, compactButtonHeight(m), sync.y});
}

void headerCells(DiscoveryUI& page, const CardContext& c, std::span<const std::int64_t> widths,
                 ImVec2 o) {
  const toolkit::Metric& m = c.Metric;
  const toolkit::Palette& p = toolkit::CurrentPalette();
  ImFont* tiny = toolkit::FontFor(FontRole::kTiny);
  float x = o.x + static_cast<float>(widths[0]);
  for (std::size_t j = 0; j < textColumns().size(); ++j) {
    const TextColumn& column = textColumns()[j];
    const float width = static_cast<float>(widths[j + 1]);
    const float inner = std::max(width - 2 * m.Px(8), 1.0f);
    const ImVec2 at(x + m.Px(8), o.y + m.Px(12));
    if (column.First < 0) {
      const std::vector<std::string> lines = FitLines(tiny, i18n::T("Note"), inner, 2);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        cellText(tiny, p.MutedText, ImVec2(at.x, at.y + static_cast<float>(i) * tiny->FontSize),
                 lines[i]);
      }
    } else {
      CardContext label = c;
      label.Width = inner;
      ImGui::SetCursorScreenPos(at);
      const float first = SortHeader(page, label, column.First).y;
      float second_x = at.x;
      for (const int sort : column.Second) {
        label.Width = std::max(at.x + inner - second_x, 1.0f);
        ImGui::SetCursorScreenPos(ImVec2(second_x, at.y + first + m.Px(4)));
        second_x += SortHeader(page, label, sort).x + m.Px(10);
        if (second_x >= at.x + inner) break;
      }
    }
    x += width;
  }
}

void computerCells(DiscoveryUI& page, const CardContext& c, ComputerActions& actions,
                   const discovery::Service& s, std::span<const std::int64_t> widths, ImVec2 o,
                   float height, ImVec2 sync) {
  const toolkit::Metric& m = c.Metric;
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const std::string identity = StoreIdentity(s);
  const bool editing = page.Notes.Editing == identity;
  ViewerApplication* app = page.Application;

  // Actions, centred vertically.
  {
    const float inner = std::max(static_cast<float>(widths[0]) - 2 * m.Px(8), 1.0f);
    CardContext part = c;
    part.Width = inner;
    const float top = o.y + m.Px(12);
    const float button = compactButtonHeight(m);
    float x = o.x + m.Px(8);
    const auto place = [&](float h) {
      ImGui::SetCursorScreenPos(ImVec2(x, top + (height - h) / 2));
    };
    const auto sync_switch = [&] {
      if (sync.x <= 0) return;
      place(sync.y);
      SyncSwitch(page, actions, true, m, s, c.Input);
      x += sync.x + m.Px(10);
    };
    if (editing) {
      sync_switch();
      place(button);
      x += CancelButton(page, true, part).x + m.Px(6);
      place(button);
      SaveButton(page, true, part);
    } else {
      place(button);
      x += MoreMenu(page, actions, true, part, s).x + m.Px(10);
      sync_switch();
      CardContext go = part;
      go.Input = c.Input && page.CanConnect(s);
      place(button);
      x += CompactComputerButton(go, actions.Shell, "shell", i18n::T("Shell"), false).x + m.Px(6);
      place(button);
      CompactComputerButton(go, actions.Connect, "connect", i18n::T("Connect"), true);
    }
  }

  const auto profile = page.Profiles.find(identity);
  const computers::ProfileRecord record =
      profile != page.Profiles.end() ? profile->second : computers::ProfileRecord{};
  const auto described = page.Notes.Descriptions.find(identity);
  const std::string note =
      described != page.Notes.Descriptions.end() ? described->second : std::string();
  const PresentedComputer shown =
      PresentComputer(s, record, note, app != nullptr ? app->Services().Release : std::string());
  const auto parts = SummaryParts(shown, record);

  ImFont* small = toolkit::FontFor(FontRole::kSmall);
  ImFont* caption = toolkit::FontFor(FontRole::kCaption);
  float x = o.x + static_cast<float>(widths[0]);
  for (std::size_t j = 0; j < textColumns().size(); ++j) {
    const TextColumn& column = textColumns()[j];
    const float width = static_cast<float>(widths[j + 1]);
    const float inner = std::max(width - 2 * m.Px(8), 1.0f);
    const ImVec2 at(x + m.Px(8), o.y + m.Px(12));
    x += width;
    if (column.Pair < 0) {
      // The note, or the agent update's line while it is shown.
      const UpdateStatus update = app != nullptr ? app->UpdateLine(s) : UpdateStatus{};
      const bool updating = !update.Text.empty();
      const toolkit::Color color = updating && !update.Failed ? p.Accent : p.MutedText;
      const std::vector<std::string> lines =
          FitLines(caption, updating ? update.Text : note, inner, 2);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        cellText(caption, color, ImVec2(at.x, at.y + static_cast<float>(i) * caption->FontSize),
                 lines[i]);
      }
      continue;
    }
    const std::pair<std::string, std::string>& pair = parts[static_cast<std::size_t>(column.Pair)];
    Clickable& cell = actions.Cells[static_cast<std::size_t>(column.Pair)];
    // A cell's click does nothing.
    cell.Clear();
    if (c.Input) {
      ImGui::SetCursorScreenPos(at);
      ImGui::PushID(column.Pair);
      if (ImGui::InvisibleButton("cell", ImVec2(inner, height))) cell.Click();
      ImGui::PopID();
      if (ImGui::IsItemHovered() || ImGui::IsItemFocused()) page.HoverText = CutOff(inner, pair);
    }
    const float block = small->FontSize + m.Px(4) + caption->FontSize;
    const float y = at.y + (height - block) / 2;
    cellText(small, p.Text, ImVec2(at.x, y), cellLine(small, pair.first, inner));
    cellText(caption, p.MutedText, ImVec2(at.x, y + small->FontSize + m.Px(4)),
             cellLine(caption, pair.second, inner));
  }
}

// A section's title over its rows: 6 dp above and 8 dp to the left of the
// page's section heading (the title in the body size, 6 dp above it, 12 dp
// below, 2 dp to its left). Returns its height.
float rowSectionHeading(const toolkit::Metric& m, const std::string& title, ImVec2 at,
                        float width) {
  ImFont* body = toolkit::FontFor(FontRole::kBody);
  const float left = m.Px(8) + m.Px(2);
  const std::string line = cellLine(body, title, std::max(width - left, 1.0f));
  cellText(body, toolkit::CurrentPalette().Text, ImVec2(at.x + left, at.y + m.Px(6)), line);
  return m.Px(6) + body->FontSize + m.Px(12);
}

// The hover tip at the cursor, at most `widest` px wide.
ImVec2 tipPanel(const toolkit::Metric& m, const std::string& text, float widest) {
  const toolkit::Palette& p = toolkit::CurrentPalette();
  ImFont* small = toolkit::FontFor(FontRole::kSmall);
  const float margin = m.Px(12);
  const std::vector<std::string> lines =
      FitLines(small, text, std::max(widest - 2 * margin, 1.0f), 64);
  float width = 0;
  for (const std::string& line : lines) width = std::max(width, cellTextWidth(small, line));
  const ImVec2 o = ImGui::GetCursorScreenPos();
  return toolkit::Panel(m, p.Surface, p.Accent, 8, ImVec2(0, 0), [&] {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      cellText(small, p.Text,
               ImVec2(o.x + margin, o.y + margin + static_cast<float>(i) * small->FontSize),
               lines[i]);
    }
    return ImVec2(std::min(std::ceil(width) + 2 * margin, std::max(widest, 1.0f)),
                  static_cast<float>(lines.size()) * small->FontSize + 2 * margin);
  });
}

}  // namespace

void SetListMode(DiscoveryUI& page, bool list) {
  if (page.ListMode == list) return;
  page.ListMode = list;
  page.List = ScrollState{};
  if (page.Application == nullptr || !page.Application->Services().Settings) return;
  std::shared_ptr<preferences::WindowStore> store = page.Application->Services().Settings;
  preferences::Viewer before = store->Snapshot();
  // The view this page leaves: a save still under way has not reached the
  // store, and Update writes only what differs.
  before.ListView = !list;
  preferences::Viewer after = before;
  after.ListView = list;
  auto applied = [&page](const base::Result<preferences::Viewer>& saved) {
    if (saved) return;
    kSettingsLog.Printf("computer view: {}", saved.error());
    page.Notes.StoreError = std::string(kViewNotSaved);
  };
  if (page.Writes == nullptr) {
    applied(store->Update(before, after));
    return;
  }
  page.Writes->Post([store, before, after, applied]() -> std::function<void()> {
    // Only the returned outcome touches the page, on the window's task.
    return [applied, saved = store->Update(before, after)] { applied(saved); };
  });
}

std::int64_t ListActionsExtra(const toolkit::Metric& m) {
  const auto width = [&](std::string_view text) {
    Clickable fresh;
    return toolkit::Measure([&] {
             return CompactComputerButton({m, kUnbounded, false}, fresh, "extra", text, false);
           })
        .x;
  };
  const float extra =
      width(i18n::T("Shell")) + width(i18n::T("Connect")) - width("Shell") - width("Connect");
  return extra > 0 ? static_cast<std::int64_t>(std::lround(extra)) : 0;
}

std::array<std::int64_t, 8> TableColumns(std::int64_t row_width, std::int64_t actions) {
  std::array<std::int64_t, 8> widths{};
  widths[0] = actions;
  const std::int64_t text = std::max<std::int64_t>(0, row_width - actions);
  std::int64_t weight = 0;
  std::int64_t before = 0;
  for (std::size_t j = 0; j < kTableWeights.size(); ++j) {
    weight += kTableWeights[j];
    const std::int64_t upto = weight * text / static_cast<std::int64_t>(kTableTextDp);
    widths[j + 1] = upto - before;
    before = upto;
  }
  return widths;
}

std::string SortLabel(const DiscoveryUI& page, int column) {
  std::string label = ComputerColumnHeader(column);
  if (page.SortColumn == column) label += page.SortDescending ? " ↓" : " ↑";
  return label;
}

ImVec2 SortHeader(DiscoveryUI& page, const CardContext& c, int column) {
  const toolkit::Palette& p = toolkit::CurrentPalette();
  ImFont* tiny = toolkit::FontFor(FontRole::kTiny);
  const std::string label = cellLine(tiny, SortLabel(page, column), c.Width);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size(std::max(std::ceil(cellTextWidth(tiny, label)), 1.0f), tiny->FontSize);
  ImGui::PushID(column);
  if (c.Input) {
    if (ImGui::InvisibleButton("sort", size) && column >= 0 &&
        static_cast<std::size_t>(column) < page.Headers.size()) {
      page.Headers[static_cast<std::size_t>(column)].Click();
    }
  } else {
    ImGui::Dummy(size);
  }
  ImGui::PopID();
  cellText(tiny, page.SortColumn == column ? p.Accent : p.MutedText, at, label);
  return size;
}

std::string CutOff(float width, const std::pair<std::string, std::string>& pair) {
  std::string out;
  const auto add = [&](FontRole role, const std::string& text) {
    if (text.empty() || cellTextWidth(toolkit::FontFor(role), text) <= width) return;
    if (!out.empty()) out += '\n';
    out += text;
  };
  add(FontRole::kSmall, pair.first);
  add(FontRole::kCaption, pair.second);
  return out;
}

ImVec2 TableRow(DiscoveryUI& page, const CardContext& c, ComputerActions* actions, bool header,
                const discovery::Service& s) {
  const toolkit::Metric& m = c.Metric;
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const float width = std::max(std::floor(c.Width), 1.0f);
  const std::array<std::int64_t, 8> widths =
      TableColumns(static_cast<std::int64_t>(width), actionsColumn(page, m));
  const bool computer = !header && actions != nullptr;
  const ImVec2 sync =
      computer ? toolkit::Measure([&] { return SyncSwitch(page, *actions, true, m, s, false); })
               : ImVec2(0, 0);
  const float height = computer ? computerHeight(m, sync) : headerHeight(m);
  const ImVec2 o = ImGui::GetCursorScreenPos();
  std::string key;
  if (computer) {
    key = ListingKey(s);
    ImGui::PushID(key.data(), key.data() + key.size());
  }
  const ImVec2 size =
      toolkit::Panel(m, computer ? p.Surface : p.Background, p.Line, 0, ImVec2(width, 0), [&] {
        if (computer) {
          computerCells(page, c, *actions, s, widths, o, height, sync);
        } else {
          headerCells(page, c, widths, o);
        }
        return ImVec2(width, height + 2 * m.Px(12));
      });
  if (computer) ImGui::PopID();
  return size;
}

void ComputerTable(DiscoveryUI& page, const toolkit::Metric& m,
                   std::span<const discovery::Service> shown,
                   std::optional<discovery::Service>& connect, ImVec2 size) {
  page.ActionsWidth = m.Dp(kTableActionsDp) + ListActionsExtra(m);
  const float width = std::max(std::floor(size.x), 1.0f);
  const float height = std::max(std::floor(size.y), 1.0f);
  const float table = std::max(static_cast<float>(m.Dp(kTableTextDp) + page.ActionsWidth), width);
  const float inset = m.Px(kBarInsetDp);
  const float strip = m.Px(kBarThickDp) + 2 * inset;
  const float body = std::max(height - strip, 1.0f);

  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  KeptScroll sideways(page.Horizontal, "##table-sideways", true);
  ImGui::SetNextWindowContentSize(ImVec2(table, body));
  ImGui::BeginChild("##computer-table", ImVec2(width, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  const ImVec2 pos = ImGui::GetWindowPos();
  const TableScrollBar bottom_bar(m, true, ImVec2(pos.x + inset, pos.y + body + inset),
                                  ImVec2(pos.x + width - inset, pos.y + height - inset));
  const ImVec2 top(pos.x - ImGui::GetScrollX(), pos.y);
  ImGui::SetCursorScreenPos(top);
  const float header = TableRow(page, {m, table, true}, nullptr, true, discovery::Service{}).y;

  // The rows, under the header.
  const float rows_height = std::max(body - header, 1.0f);
  KeptScroll down(page.List, "##table-down", false);
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + header));
  ImGui::BeginChild("##computer-rows", ImVec2(table, rows_height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  {
    // The vertical bar stands at the right edge of what is in sight: in a
    // window narrower than the table, the rows' own right edge is off to
    // the side until scrolled to.
    const ImVec2 rows = ImGui::GetWindowPos();
    const float right = pos.x + width;
    const TableScrollBar side_bar(m, false,
                                  ImVec2(right - inset - m.Px(kBarThickDp), rows.y + inset),
                                  ImVec2(right - inset, rows.y + rows_height - inset));
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const std::vector<ComputerRow> list =
        ComputerRows(std::vector<discovery::Service>(shown.begin(), shown.end()), 1);
    // Every computer's row is equally high: those out of sight are only
    // stepped over.
    float row_height = 0;
    float y = origin.y;
    for (const ComputerRow& row : list) {
      if (!row.Title.empty()) {
        y += m.Px(6) + rowSectionHeading(m, row.Title, ImVec2(origin.x, y + m.Px(6)), table);
        continue;
      }
      for (const discovery::Service& s : row.Items) {
        std::shared_ptr<ComputerActions>& slot = page.Buttons[ListingKey(s)];
        if (!slot) slot = std::make_shared<ComputerActions>();
        ComputerActions& actions = *slot;
        // Clicks since the last frame; those on a computer that may not be
        // connected start nothing.
        const bool connect_clicked = actions.Connect.Clicked();
        const bool shell_clicked = actions.Shell.Clicked();
        if ((connect_clicked || shell_clicked) && page.CanConnect(s)) {
          if (connect_clicked) connect = s;
          if (shell_clicked) page.ShellSelected = s;
        }
        const bool editing = page.Notes.Editing == StoreIdentity(s);
        if (row_height <= 0) {
          row_height = toolkit::Measure([&] {
                         return TableRow(page, {m, table, false}, &actions, false, s);
                       }).y;
        }
        if (!editing &&
            !ImGui::IsRectVisible(ImVec2(origin.x, y), ImVec2(origin.x + table, y + row_height))) {
          y += row_height;
          continue;
        }
        if (!editing) {
          ImGui::SetCursorScreenPos(ImVec2(origin.x, y));
          y += TableRow(page, {m, table, true}, &actions, false, s).y;
          continue;
        }
        // The note's editor in a panel as wide as the table, under its row.
        // It is laid out before the row: a click on Save or Cancel while
        // the editor holds the keyboard ends its editing first.
        const float at = y + row_height;
        const toolkit::Palette& p = toolkit::CurrentPalette();
        ImGui::SetCursorScreenPos(ImVec2(origin.x, at));
        const float panel =
            toolkit::Panel(m, p.Surface, p.Line, 0, ImVec2(table, 0), [&] {
              const float inner = std::max(table - 2 * m.Px(16), 1.0f);
              ImGui::SetCursorScreenPos(ImVec2(origin.x + m.Px(16), at + m.Px(12)));
              const ImVec2 editor = NoteEditor(page, {m, std::min(inner, m.Px(720)), true});
              return ImVec2(table, m.Px(12) + editor.y + m.Px(14));
            }).y;
        ImGui::SetCursorScreenPos(ImVec2(origin.x, y));
        TableRow(page, {m, table, true}, &actions, false, s);
        y = at + panel;
      }
    }
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(ImVec2(table, std::max(y - origin.y, 1.0f)));
    side_bar.Draw(m);
    down.Read();
  }
  ImGui::EndChild();
  down.Keep();
  bottom_bar.Draw(m);
  sideways.Read();
  ImGui::EndChild();
  sideways.Keep();
  ImGui::PopStyleVar();
}

void ProfileTooltip(DiscoveryUI& page, const toolkit::Metric& m, const PageArea& area) {
  if (page.HoverText.empty()) return;
  const ImVec2 window = ImGui::GetWindowPos();
  const ImVec2 at(window.x + area.X - ImGui::GetScrollX(), window.y + area.Y - ImGui::GetScrollY());
  const float widest = std::min(m.Px(kTipWidestDp), area.Width - m.Px(32));
  toolkit::Defer(
      "profile-tip",
      [text = page.HoverText, m, at, widest, page_width = area.Width, page_height = area.Height] {
        const ImVec2 size = toolkit::Measure([&] { return tipPanel(m, text, widest); });
        const float x = at.x + std::max(0.0f, (page_width - size.x) / 2);
        const float y = at.y + std::max(m.Px(8), page_height - size.y - m.Px(8));
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        tipPanel(m, text, widest);
      },
      false);
}

}  // namespace quarn::remote_client
