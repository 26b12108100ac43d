/*
 * Builds the window's top toolbars as lists of entries, each with a size known up front and a
 * closure that draws it at the ImGui cursor. The item builders pick entries from the input,
 * LayOutRow turns sizes into positions and widths, and DrawRow then calls the closures at those
 * places. The session toolbar goes through ShrinkToFit, which draws a row that is too wide at
 * natural size and then scales its vertices; the connection toolbar is never scaled. Closures hold
 * raw pointers to editors and Clickables, so those must outlive the items. Measuring uses the
 * current fonts, so items are built within an ImGui frame.
 */
#include "client/cmd/quarn-remote-client/toolbar.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

// `item` followed by `gap` px of space, as one entry.
ToolbarItem followedBy(ToolbarItem item, float gap) {
  // An entry without Draw stands for an absent button, so it gets no gap either and the row closes
  // up around it.
  if (!item.Draw) return item;
  item.Size.x += gap;
  return item;
}

// The height is one text line plus 11 dp above and below, the same vertical inset AddressFieldItem
// uses to place the editor. The width stays 0 for the caller to set.
ImVec2 fieldSize(const toolkit::Metric& m) {
  const ImFont* font = toolkit::FontFor(toolkit::FontRole::kSmall);
  const float text = font != nullptr ? font->FontSize : ImGui::GetFontSize();
  return ImVec2(0, text + 2 * m.Px(11));
}

// The brand: the monitor glyph, the product name and the space after it.
ToolbarItem brand(const toolkit::Metric& m) {
  const ImVec2 title = toolkit::TextSize(toolkit::FontRole::kHeading, kBrandTitle);
  const float icon = m.Px(24);
  ToolbarItem item;
  // The trailing 24 dp belong to the brand's own width, so leaving the brand out also removes the
  // space before the field.
  item.Size = ImVec2(icon + m.Px(10) + title.x + m.Px(24), std::max(icon, title.y));
  item.Label = kBrandTitle;
  // Measurements are captured by value because the closure runs after this function has returned;
  // the palette is looked up only when drawing.
  item.Draw = [m, icon, title, height = item.Size.y](float) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const toolkit::Palette& palette = toolkit::CurrentPalette();
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + std::floor((height - icon) / 2)));
    toolkit::MonitorIcon(m, palette.Accent, 24);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImFont* font = toolkit::FontFor(toolkit::FontRole::kHeading);
    draw->AddText(font, font->FontSize,
                  ImVec2(at.x + icon + m.Px(10), at.y + std::floor((height - title.y) / 2)),
                  toolkit::ToImColor(palette.Text), kBrandTitle.data(),
                  kBrandTitle.data() + kBrandTitle.size());
  };
  return item;
}

}  // namespace

// ---------------------------------------------------------------- items

ToolbarItem ToolbarSpace(float width) {
  ToolbarItem item;
  item.Size = ImVec2(width, 0);
  // Draw does nothing but is set, which keeps a space distinct from an absent entry: the gap
  // helpers test Draw, not the size.
  item.Draw = [](float) {};
  return item;
}

ToolbarItem PrecededBy(ToolbarItem item, float gap) {
  if (!item.Draw) return item;
  ToolbarItem out;
  out.Size = ImVec2(item.Size.x + gap, item.Size.y);
  out.Label = std::move(item.Label);
  out.Draw = [gap, draw = std::move(item.Draw)](float width) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(at.x + gap, at.y));
    // The gap is taken off again so that the wrapped entry gets the width it would have had on its
    // own.
    draw(width - gap);
  };
  return out;
}

ImVec2 ActionButtonSize(const toolkit::Metric& m, std::string_view text) {
  const ImVec2 label = toolkit::TextSize(toolkit::FontRole::kSmall, text);
  return ImVec2(label.x + 2 * m.Px(14), label.y + 2 * m.Px(11));
}

ToolbarItem ToolbarActionButton(const toolkit::Metric& m, std::string id, std::string text,
                                bool primary, Clickable* clickable) {
  // The default item has zero size and no Draw, so callers can push it unconditionally: it takes
  // no room and DrawRow skips it.
  if (clickable == nullptr) return {};
  ToolbarItem item;
  item.Size = ActionButtonSize(m, text);
  // Label has to be copied before the capture below moves `text` away.
  item.Label = text;
  item.Draw = [m, id = std::move(id), text = std::move(text), primary, clickable](float) {
    if (toolkit::ActionButton(m, id, text, primary, true).Clicked) clickable->Click();
  };
  return item;
}

ToolbarItem CompactToolbarButton(const toolkit::Metric& m, std::string id, std::string text,
                                 bool accent, Clickable* clickable) {
  if (clickable == nullptr) return {};
  const ImVec2 label = toolkit::TextSize(toolkit::FontRole::kTiny, text);
  ToolbarItem item;
  // These insets must equal the FramePadding pushed in Draw, or the button would not fill the slot
  // the row reserves for it.
  item.Size = ImVec2(label.x + 2 * m.Px(9), label.y + 2 * m.Px(7));
  item.Label = text;
  item.Draw = [m, id = std::move(id), text = std::move(text), accent, clickable](float) {
    const toolkit::Palette& palette = toolkit::CurrentPalette();
    const toolkit::Color fill = accent ? palette.Accent : palette.Surface;
    const toolkit::Color ink = accent ? palette.AccentText : palette.Text;
    // Hover is nine parts fill to one part ink, per channel: fill 200 and ink 0 give 1800 / 10 =
    // 180. The sum is at most 2550, so the result fits a byte.
    const toolkit::Color hover{static_cast<std::uint8_t>((fill.R * 9 + ink.R) / 10),
                               static_cast<std::uint8_t>((fill.G * 9 + ink.G) / 10),
                               static_cast<std::uint8_t>((fill.B * 9 + ink.B) / 10), 255};
    // ImGui shows only the text before "##" but hashes the whole string, so buttons with equal
    // text stay distinct through `id`.
    const std::string label = text + "##" + id;
    ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kTiny));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, m.Px(6));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(m.Px(9), m.Px(7)));
    ImGui::PushStyleColor(ImGuiCol_Button, toolkit::ToImVec4(fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, toolkit::ToImVec4(hover));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, toolkit::ToImVec4(hover));
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(ink));
    if (ImGui::Button(label.c_str())) clickable->Click();
    // The pop counts must match the four colours and two style variables pushed above; a mismatch
    // would leak this style into later widgets or upset ImGui's stacks.
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
  };
  return item;
}

ToolbarItem AIToolbarButton(const toolkit::Metric& m, Clickable* ai, bool compact, bool logged_in) {
  if (ai == nullptr) return {};
  ToolbarItem button = compact ? CompactToolbarButton(m, "ai", i18n::T("AI"), logged_in, ai)
                               : ToolbarActionButton(m, "ai", i18n::T("AI"), logged_in, ai);
  return PrecededBy(std::move(button), m.Px(8));
}

// ---------------------------------------------------------------- rows

RowLayout LayOutRow(const ToolbarItems& items, float max_width) {
  RowLayout row;
  float fixed = 0;
  float height = 0;
  bool flexible = false;
  for (const ToolbarItem& item : items) {
    // Only the first flexible entry stretches; a further one counts with its own width. The second
    // loop applies the same rule, and the two must agree for the widths to add up.
    if (item.Flexible && !flexible) {
      flexible = true;
    } else {
      fixed += item.Size.x;
    }
    height = std::max(height, item.Size.y);
  }
  // With 1000 px and 300 px of fixed entries the field gets 700. When the fixed entries alone
  // exceed `max_width` it gets 0, and the row comes out wider than `max_width`.
  const float free = std::max(0.0f, max_width - fixed);
  float x = 0;
  bool flexed = false;
  for (const ToolbarItem& item : items) {
    float width = item.Size.x;
    if (item.Flexible && !flexed) {
      width = free;
      flexed = true;
    }
    // Rounding down keeps entries on whole pixels relative to the row: a 30 px entry in a 37 px
    // row sits at 3, not 3.5.
    row.Positions.emplace_back(x, std::floor((height - item.Size.y) / 2));
    row.Widths.push_back(width);
    x += width;
  }
  row.Size = ImVec2(x, height);
  return row;
}

ImVec2 DrawRow(const ToolbarItems& items, float max_width) {
  const RowLayout row = LayOutRow(items, max_width);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].Draw) continue;
    // Each position is computed from the saved origin, so it does not matter where the previous
    // entry's Draw left the cursor.
    ImGui::SetCursorScreenPos(ImVec2(origin.x + row.Positions[i].x, origin.y + row.Positions[i].y));
    items[i].Draw(row.Widths[i]);
  }
  ImGui::SetCursorScreenPos(origin);
  // The Dummy reports the whole row to ImGui as one item, which moves the cursor past it whatever
  // the entries did.
  ImGui::Dummy(row.Size);
  return row.Size;
}

float ShrinkScale(float available, float natural) {
  // Requiring `available` above 0 keeps the scale positive, which matters because ShrinkToFit
  // divides the pointer's offset by it.
  if (available > 0 && available < natural) return available / natural;
  return 1;
}

float ScaledLength(float length, float scale) { return std::floor(length * scale + 0.5f); }

namespace {

ToolbarItems compacted(const ToolbarItems& items, const ToolbarItem& compact_field) {
  ToolbarItems copy = items;
  if (!copy.empty()) {
    copy.front() = compact_field;
    copy.front().Flexible = false;
  }
  return copy;
}

}  // namespace

ShrinkPlan PlanShrink(const ToolbarItems& items, const ToolbarItem& compact_field,
                      float max_width) {
  const RowLayout natural = LayOutRow(compacted(items, compact_field), kUnlimitedWidth);
  ShrinkPlan plan;
  // Whether to scale is decided with the field at its compact width. With a 160 px compact field
  // and 300 px of buttons, the row is scaled below 460 px; from there on the real field takes the
  // free width.
  plan.Scale = ShrinkScale(max_width, natural.Size.x);
  if (plan.Scale < 1) {
    // The width is taken as `max_width` itself rather than a rounded product, so a scaled row
    // reports exactly the room it was given.
    plan.Size = ImVec2(max_width, ScaledLength(natural.Size.y, plan.Scale));
  } else {
    plan.Size = LayOutRow(items, max_width).Size;
  }
  return plan;
}

ImVec2 ShrinkToFit(const ToolbarItems& items, const ToolbarItem& compact_field, float max_width) {
  if (items.empty()) return ImVec2(0, 0);
  const ShrinkPlan plan = PlanShrink(items, compact_field, max_width);
  // From here on the scale is below 1; the unscaled case uses the original items, whose field is
  // still flexible.
  if (plan.Scale >= 1) return DrawRow(items, max_width);

  const ToolbarItems row = compacted(items, compact_field);
  const RowLayout natural = LayOutRow(row, kUnlimitedWidth);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float scale = plan.Scale;
  // The row is drawn at its natural size and its vertices scaled about the
  // origin afterwards. Its controls hit-test while they are drawn, so the
  // pointer is taken into the unscaled row's space meanwhile: a click lands
  // on the control drawn under it.
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 pointer = io.MousePos;
  // ImGui marks a missing pointer with a huge negative position. That marker must not be scaled,
  // so the position is left alone then.
  const bool pointer_valid = ImGui::IsMousePosValid(&pointer);
  if (pointer_valid) {
    // The inverse of the vertex scaling below: with the origin at 0 and scale 0.8, a pointer at
    // 1150 becomes 1437.5, inside a button that spans 1400 to 1500 in the unscaled row.
    io.MousePos = ImVec2(origin.x + (pointer.x - origin.x) / scale,
                         origin.y + (pointer.y - origin.y) / scale);
  }
  // Controls outside the clip take no input: the unscaled row reaches past
  // the window's right edge.
  ImGui::PushClipRect(origin, ImVec2(origin.x + natural.Size.x, origin.y + natural.Size.y), false);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Vertices already in the list, such as the band's background, lie before this index and must
  // keep their places.
  const int first = draw->VtxBuffer.Size;
  DrawRow(row, kUnlimitedWidth);
  for (int i = first; i < draw->VtxBuffer.Size; ++i) {
    ImVec2& p = draw->VtxBuffer[i].pos;
    p = ImVec2(origin.x + (p.x - origin.x) * scale, origin.y + (p.y - origin.y) * scale);
  }
  ImGui::PopClipRect();
  // Restored at once, since whatever runs later in the frame reads the same io.MousePos.
  if (pointer_valid) io.MousePos = pointer;
  // DrawRow has advanced the cursor by the unscaled size. It goes back to the origin, so here,
  // unlike in the unscaled case, the cursor does not end after the row.
  ImGui::SetCursorScreenPos(origin);
  return plan.Size;
}

// ---------------------------------------------------------------- field

ToolbarItem AddressFieldItem(const toolkit::Metric& m, const AddressFieldInput& field) {
  ToolbarItem item = AddressFieldItem(m, field, 0);
  item.Flexible = true;
  return item;
}

ToolbarItem AddressFieldItem(const toolkit::Metric& m, const AddressFieldInput& field,
                             float width) {
  ToolbarItem item;
  item.Size = fieldSize(m);
  item.Size.x = width;
  // Without an editor the entry keeps its size but has no Draw: the slot stays reserved and blank.
  if (field.Editor == nullptr) return item;
  // `field` is copied, but its Editor and Submit are still pointers to the caller's objects and
  // are used when the row is drawn.
  item.Draw = [m, field, height = item.Size.y](float slot) {
    const toolkit::Palette& palette = toolkit::CurrentPalette();
    const float inset_x = m.Px(14);
    const float inset_y = m.Px(11);
    toolkit::Panel(m, palette.Surface, palette.Line, 9, ImVec2(slot, height), [&] {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::SetCursorScreenPos(ImVec2(at.x + inset_x, at.y + inset_y));
      // ImGui reads a width of 0 or less as a default or a right-aligned
      // one: a squeezed field keeps at least a pixel.
      const float editor_width = std::max(1.0f, slot - 2 * inset_x);
      const toolkit::TextField::Events events =
          field.Editor->Draw(field.ID, editor_width,
                             i18n::T("Search computers or enter an address"), field.InputEnabled);
      if (events.Submitted && field.Submit != nullptr) field.Submit->Click();
      return ImVec2(slot, height);
    });
  };
  return item;
}

toolkit::TextField& ConnectedAddressEditor(toolkit::TextField& address,
                                           toolkit::TextField& label_field,
                                           std::string_view label) {
  // `address` is never written here, so what the user typed is still there once the label is empty
  // again.
  if (label.empty()) return address;
  label_field.SetReadOnly(true);
  if (label_field.Text() != label) label_field.SetText(label);
  return label_field;
}

void SelectOnFocus(bool& focused, toolkit::TextField& editor, bool input_enabled,
                   const std::function<void()>& redraw) {
  // Disabled input counts as not focused, so an editor that still holds the focus when input is
  // enabled again is treated as newly focused and selected anew.
  const bool now = input_enabled && editor.Focused();
  if (now && !focused) {
    editor.SelectAll();
    // Calling an empty std::function throws, so the callback is optional only through this check.
    if (redraw) redraw();
  }
  focused = now;
}

// ---------------------------------------------------------------- toolbars

namespace {

// The band's background over `size` at the cursor; the cursor moves to the
// row's origin inside the insets. Returns the row's available width.
float background(const toolkit::Metric& m, ImVec2 size) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddRectFilled(
      at, ImVec2(at.x + size.x, at.y + size.y),
      toolkit::ToImColor(toolkit::CurrentPalette().Background));
  // The 20 and 13 dp insets recur in the width below, in centreRow and in withInsets; change them
  // together or the row drifts off centre and the reported size is wrong.
  ImGui::SetCursorScreenPos(ImVec2(at.x + m.Px(20), at.y + m.Px(13)));
  return std::max(0.0f, size.x - 2 * m.Px(20));
}

// Puts the cursor where a row `row_height` high sits centred in the band's
// inner height, from the row origin `origin`.
void centreRow(const toolkit::Metric& m, ImVec2 origin, ImVec2 size, float row_height) {
  const float inner = size.y - 2 * m.Px(13);
  // A 72 px band at one pixel per dp has 46 px inside, so a 36 px row moves down 5. A row taller
  // than the inside starts at the top inset and overflows downwards.
  const float dy = std::max(0.0f, std::floor((inner - row_height) / 2));
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + dy));
}

ImVec2 withInsets(const toolkit::Metric& m, ImVec2 row) {
  return ImVec2(row.x + 2 * m.Px(20), row.y + 2 * m.Px(13));
}

}  // namespace

ToolbarItems ConnectionToolbarItems(const toolkit::Metric& m, float row_width,
                                    const ConnectionToolbarInput& in) {
  const float gap = m.Px(8);
  ToolbarItems items;
  // `row_width` is in pixels and the threshold in dp, hence the conversion.
  if (row_width >= kBrandFromDp * m.PxPerDp) items.push_back(brand(m));
  items.push_back(AddressFieldItem(m, in.Field));
  items.push_back(ToolbarSpace(gap));
  if (in.ComputersWindow) {
    // followedBy ties the gap to the button, so both vanish without a clickable. The separate
    // ToolbarSpace entries, such as the one after Connect, stay in any case.
    items.push_back(
        followedBy(ToolbarActionButton(m, "recent", i18n::T("Recent"), false, in.Recent), gap));
  }
  // Busy wins over the kind of window: while it is set the button reads Cancel in both.
  std::string connect = in.Busy              ? i18n::T("Cancel")
                        : in.ComputersWindow ? i18n::T("Connect")
                                             : i18n::T("Reconnect");
  items.push_back(ToolbarActionButton(m, "connect", std::move(connect), true, in.Connect));
  items.push_back(ToolbarSpace(gap));
  if (!in.ComputersWindow) {
    items.push_back(followedBy(
        ToolbarActionButton(m, "computers", i18n::T("Computers"), false, in.Computers), gap));
    items.push_back(
        followedBy(ToolbarActionButton(m, "shell", i18n::T("Shell"), false, in.Shell), gap));
  }
  items.insert(items.end(), in.Extra.begin(), in.Extra.end());
  items.push_back(ToolbarActionButton(m, "full", i18n::T("Full screen"), false, in.Full));
  items.push_back(ToolbarSpace(gap));
  items.push_back(
      ToolbarActionButton(m, "settings", i18n::T("Settings"), in.SettingsShown, in.Settings));
  // Settings has no space after it, so Sync and AI each bring their own in front; when both are
  // absent the row ends flush with Settings.
  if (!in.SyncLabel.empty()) {
    items.push_back(
        PrecededBy(ToolbarActionButton(m, "sync", in.SyncLabel, in.SyncHighlighted, in.Sync), gap));
  }
  items.push_back(AIToolbarButton(m, in.AI, false, in.AILoggedIn));
  return items;
}

ImVec2 ConnectionToolbar(const toolkit::Metric& m, ImVec2 size, const ConnectionToolbarInput& in) {
  const float row_width = background(m, size);
  // background() has just moved the cursor inside the insets, so the origin must be read after
  // that call and before centreRow moves it down.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ToolbarItems items = ConnectionToolbarItems(m, row_width, in);
  centreRow(m, origin, size, LayOutRow(items, row_width).Size.y);
  return withInsets(m, DrawRow(items, row_width));
}

ToolbarItems SessionToolbarItems(const toolkit::Metric& m, const SessionToolbarInput& in) {
  // A toolbar button here is followed by 6 dp.
  const auto button = [&](std::string id, std::string text, bool primary, Clickable* clickable) {
    return followedBy(ToolbarActionButton(m, std::move(id), std::move(text), primary, clickable),
                      m.Px(6));
  };
  ToolbarItems items;
  // The field must stay the first entry: compacted() replaces the front one when the row is
  // measured or scaled.
  items.push_back(AddressFieldItem(m, in.Field));
  items.push_back(ToolbarSpace(m.Px(10)));
  items.push_back(button("computers", i18n::T("Computers"), false, in.Computers));
  // This adds to the 6 dp that follow the button, so the groups stand 20 dp apart where buttons
  // within a group have 6.
  items.push_back(ToolbarSpace(m.Px(14)));
  items.insert(items.end(), in.ScreenItems.begin(), in.ScreenItems.end());
  items.push_back(button("full",
                         in.Fullscreen ? i18n::T("Exit full screen") : i18n::T("Full screen"),
                         false, in.Full));
  items.push_back(ToolbarSpace(m.Px(14)));
  items.insert(items.end(), in.SessionItems.begin(), in.SessionItems.end());
  items.push_back(button("shell", i18n::T("Shell"), false, in.Shell));
  if (!in.SyncLabel.empty()) {
    items.push_back(button("sync", in.SyncLabel, in.SyncHighlighted, in.Sync));
  }
  items.push_back(AIToolbarButton(m, in.AI, false, in.AILoggedIn));
  items.push_back(ToolbarSpace(m.Px(14)));
  items.insert(items.end(), in.HelpItems.begin(), in.HelpItems.end());
  items.push_back(button("settings", i18n::T("Settings"), in.SettingsShown, in.Settings));
  return items;
}

ImVec2 SessionToolbar(const toolkit::Metric& m, ImVec2 size, const SessionToolbarInput& in) {
  const float row_width = background(m, size);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ToolbarItems items = SessionToolbarItems(m, in);
  const ToolbarItem compact = AddressFieldItem(m, in.Field, m.Px(kCompactFieldDp));
  // The row is centred by the height ShrinkToFit will really use, scaled or not, so both calls
  // must get the same items, compact field and width.
  centreRow(m, origin, size, PlanShrink(items, compact, row_width).Size.y);
  return withInsets(m, ShrinkToFit(items, compact, row_width));
}

// ---------------------------------------------------------------- band

bool ToolbarShown(const BandFacts& f) {
  if (!f.Fullscreen) return true;
  // The comparison is strict: at 2.9 s after the last reveal the bar still shows, at exactly 3 s
  // it is gone unless another condition holds it.
  return f.SettingsOpen || f.AIOpen || f.Dialing || f.PlanWaiting || f.Pinned || f.Recording ||
         f.Now - f.LastReveal < kRevealFor;
}

}  // namespace quarn::remote_client
