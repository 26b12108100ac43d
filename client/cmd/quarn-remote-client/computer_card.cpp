/*
 * Draws the cards of discovered computers and turns clicks on them into page state. A click is
 * recorded on a Clickable while a button is drawn and acted on when the card is next processed
 * with input. CardRow runs each card twice per frame: first measured without input to find the
 * tallest, then drawn at that common height. State such as the open menu, the edited note and the
 * button places lives in DiscoveryUI, keyed by listing or by store identity. KeepButtons has to
 * run before CardRow, which skips a computer without an entry in page.Buttons.
 */
#include "client/cmd/quarn-remote-client/computer_card.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/computer_profile_text.h"
#include "client/cmd/quarn-remote-client/recent_view.h"
#include "client/cmd/quarn-remote-client/sync_switch.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/deferred.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

using toolkit::FontRole;

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kMoreText = "•••";  // three bullets, not translated

// The dismiss layer of an open menu: 32768 px square, centred on the
// button's top-left corner, so that it covers the window.
constexpr float kDismissSide = 32768;

// A computer without a stored profile gets an empty record, so callers need no separate case for
// it. The result is a copy and stays valid if the map changes.
computers::ProfileRecord profileOf(const DiscoveryUI& page, const std::string& identity) {
  const auto it = page.Profiles.find(identity);
  return it != page.Profiles.end() ? it->second : computers::ProfileRecord{};
}

std::string noteOf(const DiscoveryUI& page, const std::string& identity) {
  const auto it = page.Notes.Descriptions.find(identity);
  return it != page.Notes.Descriptions.end() ? it->second : std::string();
}

std::string_view textOf(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// The wrap width of 0 turns wrapping off and FLT_MAX lifts the width limit, so this is the full
// width at the font's own size.
float textWidth(ImFont* font, std::string_view text) {
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

// `text` cut so that it and "…" fit in `width`; "…" is always added.
std::string withEllipsis(ImFont* font, std::string_view text, float width) {
  // Room for "…" is set aside first: with a width of 100 and an ellipsis of 12, the text may take
  // 88. If even "…" does not fit, the room is 0 and no text is kept.
  const float room = std::max(0.0f, width - textWidth(font, kEllipsis));
  const char* rest = nullptr;
  // CalcTextSizeA stops at the first character that would pass `room` and stores that place in
  // `rest`; the measured size itself is not needed.
  font->CalcTextSizeA(font->FontSize, room, 0, text.data(), text.data() + text.size(), &rest);
  std::string_view kept = textOf(text.data(), rest);
  while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
  return std::string(kept) + std::string(kEllipsis);
}

// Draws `lines` from (x, y) in the font of `role` and `color`; returns
// their height.
float drawLines(const std::vector<std::string>& lines, FontRole role, toolkit::Color color, float x,
                float y) {
  ImFont* font = toolkit::FontFor(role);
  ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(color));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The cursor is set for each line because ImGui would otherwise add its item spacing between
    // them. Lines step by exactly the font size, so two lines at size 14 take the 28 that is
    // returned.
    ImGui::SetCursorScreenPos(ImVec2(x, y + static_cast<float>(i) * font->FontSize));
    // Texts from outside (names, notes, profiles): never a format string.
    ImGui::TextUnformatted(lines[i].c_str());
  }
  ImGui::PopStyleColor();
  ImGui::PopFont();
  return static_cast<float>(lines.size()) * font->FontSize;
}

// Gives the size of a standard button without drawing it, so that a row can be laid out from its
// right edge. It must agree with what toolkit::ActionButton draws, or buttons would overlap or
// leave gaps. At scale 1, a text 40 wide in a font of size 14 gives 68 by 36.
ImVec2 actionButtonSize(const toolkit::Metric& m, std::string_view text) {
  ImFont* font = toolkit::FontFor(FontRole::kSmall);
  return ImVec2(textWidth(font, text) + 2 * m.Px(14), font->FontSize + 2 * m.Px(11));
}

// The standard or the compact button on `clickable`; a click is recorded.
ImVec2 button(const CardContext& c, Clickable& clickable, std::string_view id,
              std::string_view text, bool primary, bool compact, bool enabled) {
  if (compact) {
    // The compact button has no parameter for being enabled, so a disabled one is drawn with a
    // copy of the context whose input is off. It records its own click, which is why this branch
    // returns early.
    CardContext inner = c;
    inner.Input = c.Input && enabled;
    return CompactComputerButton(inner, clickable, id, text, primary);
  }
  const toolkit::ButtonResult b =
      toolkit::ActionButton(c.Metric, id, text, primary, c.Input && enabled);
  if (b.Clicked) clickable.Click();
  return b.Size;
}

// Asks about the item ImGui drew last, so it must be called right after the button it is meant
// for. Disabled buttons count too: pointing at a Connect that cannot be used still lights the
// card's border.
bool pointerOnItem(const CardContext& c) {
  return c.Input && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
}

// The Sync switch's size without drawing it (its first load may happen).
ImVec2 syncSize(DiscoveryUI& page, ComputerActions& actions, const toolkit::Metric& m,
                const discovery::Service& s) {
  return toolkit::Measure([&] { return SyncSwitch(page, actions, false, m, s); });
}

}  // namespace

// Splits `text` at line breaks, wraps each piece to `width` and keeps at most `max_lines` lines,
// the last one ending in "…" if text was left over. With two lines allowed, "a\nb\nc" gives "a"
// and "b…", while "a\nb\n" gives "a" and "b" with no mark. Empty text, no font or a limit of zero
// or less gives no lines.
std::vector<std::string> FitLines(ImFont* font, std::string_view text, float width, int max_lines) {
  std::vector<std::string> lines;
  if (text.empty() || max_lines <= 0 || font == nullptr) return lines;
  width = std::max(width, 1.0f);
  bool cut = false;
  std::string_view rest = text;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    // Without a further line break `nl` is npos, and substr then takes the whole rest.
    std::string_view paragraph = rest.substr(0, nl);
    // Each paragraph is wrapped at word boundaries as ImGui wraps text.
    do {
      // The body runs at least once, even for an empty paragraph, so a blank line inside the text
      // keeps its place: "a\n\nb" gives three lines.
      const char* begin = paragraph.data();
      const char* end = begin + paragraph.size();
      const char* wrap = font->CalcWordWrapPositionA(1.0f, begin, end, width);
      // Without this step the paragraph would not shrink and the remaining lines would come out
      // empty. The first byte is taken together with its UTF-8 continuation bytes (10xxxxxx): for
      // "é", stored as C3 A9, `wrap` moves by two, so the character is not split.
      if (wrap == begin && begin < end) {
        // A character wider than the line still takes one.
        ++wrap;
        while (wrap < end && (static_cast<unsigned char>(*wrap) & 0xC0) == 0x80) ++wrap;
      }
      std::string_view line = textOf(begin, wrap);
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      // Tested before adding, so the cut is noticed only when there is a further line to place; a
      // text that fills exactly `max_lines` gets no "…".
      if (static_cast<int>(lines.size()) == max_lines) {
        cut = true;
        break;
      }
      lines.emplace_back(line);
      // The spaces at a wrap point belong to neither line: the finished line lost them at its end,
      // and the next one must not start with them.
      paragraph = textOf(wrap, end);
      while (!paragraph.empty() && paragraph.front() == ' ') paragraph.remove_prefix(1);
    } while (!paragraph.empty());
    if (cut || nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
    // A line break that ends the text starts no line of its own.
    if (rest.empty()) break;
    if (static_cast<int>(lines.size()) == max_lines) {
      cut = true;
      break;
    }
  }
  // The last kept line may already fill the width, so withEllipsis shortens it again to make room
  // for the mark.
  if (cut && !lines.empty()) lines.back() = withEllipsis(font, lines.back(), width);
  return lines;
}

// The state of an update takes precedence over the reason a computer is unavailable, since a card
// has one notice line. Update text is accented unless the update failed; without an application
// only the reason can appear.
CardNotice NoticeFor(const DiscoveryUI& page, const discovery::Service& s) {
  const UpdateStatus update =
      page.Application != nullptr ? page.Application->UpdateLine(s) : UpdateStatus{};
  if (!update.Text.empty()) return {update.Text, !update.Failed};
  return {page.UnavailableReason(s), false};
}

std::string RouteChipText(const discovery::Service& s) {
  if (!s.RelayShort.empty()) return i18n::F("via {relay}", "relay", s.RelayShort);
  if (!s.Relay.empty()) return i18n::T("via relay");
  return i18n::T("LAN");
}

ImVec2 RouteChip(const CardContext& c, const discovery::Service& s) {
  const toolkit::Metric& m = c.Metric;
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const std::string text = RouteChipText(s);
  ImFont* font = toolkit::FontFor(FontRole::kTiny);
  const ImVec2 o = ImGui::GetCursorScreenPos();
  // The padding counted here, 9 on each side and 3 above and below, has to match the offset at
  // which the text is drawn, or the text would sit off centre in its outline.
  const ImVec2 size(textWidth(font, text) + 2 * m.Px(9), font->FontSize + 2 * m.Px(3));
  ImGui::GetWindowDrawList()->AddRect(o, ImVec2(o.x + size.x, o.y + size.y),
                                      toolkit::ToImColor(p.Line), m.Px(10), 0,
                                      static_cast<float>(std::max(m.Dp(1), 1)));
  drawLines({text}, FontRole::kTiny, p.MutedText, o.x + m.Px(9), o.y + m.Px(3));
  // Drawing the text moved ImGui's cursor. Going back and placing a Dummy of the full size makes
  // the chip count as one item for the layout and for toolkit::Measure; the other drawing
  // functions here end the same way.
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(size);
  return size;
}

// Draws the bold label with up to two lines of the note beside it, the second starting under the
// first and not under the label. An empty note takes no height, so the caller can add the result
// without a check.
ImVec2 NoteLine(std::string_view note, const CardContext& c) {
  if (note.empty()) return ImVec2(0, 0);
  const toolkit::Metric& m = c.Metric;
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const float top = o.y + m.Px(4);
  const std::string label = i18n::T("Note:");
  ImFont* bold = toolkit::FontFor(FontRole::kStrong);
  const float label_width = textWidth(bold, label);
  const float label_height = drawLines({label}, FontRole::kStrong, p.MutedText, o.x, top);
  const float x = o.x + label_width + m.Px(4);
  // The note gets what the label leaves: with a width of 300, a label of 34 and the gap of 4 at
  // scale 1, it wraps at 262.
  const std::vector<std::string> lines =
      FitLines(toolkit::FontFor(FontRole::kSmall), note, c.Width - (x - o.x), 2);
  const float height =
      std::max(label_height, drawLines(lines, FontRole::kSmall, p.MutedText, x, top));
  const ImVec2 size(c.Width, m.Px(4) + height);
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(size);
  return size;
}

ImVec2 CompactComputerButton(const CardContext& c, Clickable& clickable, std::string_view id,
                             std::string_view text, bool primary) {
  const toolkit::Metric& m = c.Metric;
  const toolkit::Palette& p = toolkit::CurrentPalette();
  toolkit::Color fill = primary ? p.Accent : p.Surface;
  toolkit::Color label = primary ? p.AccentText : (c.Input ? p.Text : p.MutedText);
  // ImGui shows the part before "##" but uses the whole string as the identifier, so two buttons
  // with the same text stay distinct through `id`.
  const std::string shown = std::string(text) + "##" + std::string(id);
  ImGui::PushFont(toolkit::FontFor(FontRole::kTiny));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, m.Px(6));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(m.Px(7), m.Px(7)));
  // ImGui would otherwise fade a disabled button. Here the muted label of a secondary button is
  // the one sign that input is off; a primary button looks the same either way.
  ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Button, toolkit::ToImVec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, toolkit::ToImVec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, toolkit::ToImVec4(fill));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(label));
  ImGui::BeginDisabled(!c.Input);
  if (ImGui::Button(shown.c_str())) clickable.Click();
  ImGui::EndDisabled();
  // The size belongs to the last item drawn, so it has to be read before anything else is placed.
  const ImVec2 size = ImGui::GetItemRectSize();
  // The counts must equal the pushes above, four colours and three style variables; a mismatch
  // would leak the style into later widgets or trip ImGui's checks.
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(3);
  ImGui::PopFont();
  return size;
}

// Opens the editor on the stored note, or on an empty text if there is none. While a save is
// running the call does nothing, so the text and the identity being edited do not change under it.
void StartEditing(DiscoveryUI& page, const std::string& identity) {
  ComputerNotes& notes = page.Notes;
  if (notes.Busy) return;
  notes.Editing = identity;
  const auto it = notes.Descriptions.find(identity);
  notes.Editor.SetText(it != notes.Descriptions.end() ? it->second : std::string());
  notes.Focus = true;
  // Without a store its error stays under the editor.
  if (notes.DB) notes.StoreError.clear();
}

ImVec2 NoteEditor(DiscoveryUI& page, const CardContext& c) {
  const toolkit::Metric& m = c.Metric;
  const toolkit::Palette& p = toolkit::CurrentPalette();
  ComputerNotes& notes = page.Notes;
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const float width = std::max(c.Width, 1.0f);
  float y = o.y;
  const std::vector<std::string> caption = FitLines(
      toolkit::FontFor(FontRole::kSmall), i18n::T("Private note · up to 500 characters"), width, 1);
  y += drawLines(caption, FontRole::kSmall, p.MutedText, o.x, y);
  y += m.Px(8);

  // The box grows with the note's lines from 64 dp to 110 dp.
  const float line = toolkit::FontFor(FontRole::kSmall)->FontSize;
  // This counts line breaks, not wrapped lines. At scale 1 with a line height of 14, five breaks
  // give 6 × 14 = 84; none gives 14, raised to 64; nine give 140, held at 110.
  const auto breaks = std::count(notes.Editor.Text().begin(), notes.Editor.Text().end(), '\n');
  const float height = std::clamp(static_cast<float>(breaks + 1) * line, m.Px(64), m.Px(110));
  // The request is kept until a pass with input. CardRow measures first with input off, and
  // clearing the flag there would lose the focus before the editor is really drawn.
  if (notes.Focus && c.Input) {
    notes.Editor.TakeFocus();
    notes.Focus = false;
  }
  ImGui::SetCursorScreenPos(ImVec2(o.x, y));
  const ImVec2 box = toolkit::Panel(m, p.Background, p.Line, 8, ImVec2(width, 0), [&] {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(at.x + m.Px(12), at.y + m.Px(12)));
    notes.Editor.DrawLines("note-editor", ImVec2(std::max(width - 2 * m.Px(12), 1.0f), height),
                           i18n::T("Add a private note"), c.Input && !notes.Busy);
    return ImVec2(width, height + 2 * m.Px(12));
  });
  y += box.y;
  if (!notes.StoreError.empty()) {
    y += m.Px(8);
    const std::vector<std::string> error =
        FitLines(toolkit::FontFor(FontRole::kSmall), i18n::Known(notes.StoreError), width, 4);
    y += drawLines(error, FontRole::kSmall, p.Accent, o.x, y);
  }
  const ImVec2 size(width, y - o.y);
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(size);
  return size;
}

// Saving needs an open store and no save already running. ComputerCard works out this button's
// width from the same two texts, so a change of wording must be made in both places.
ImVec2 SaveButton(DiscoveryUI& page, bool compact, const CardContext& c) {
  ComputerNotes& notes = page.Notes;
  const std::string text = notes.Busy ? i18n::T("Saving…") : i18n::T("Save");
  return button(c, notes.Save, "note-save", text, true, compact, !notes.Busy && notes.DB);
}

ImVec2 CancelButton(DiscoveryUI& page, bool compact, const CardContext& c) {
  ComputerNotes& notes = page.Notes;
  return button(c, notes.Cancel, "note-cancel", i18n::T("Cancel"), false, compact, !notes.Busy);
}

// Queues the open menu as a deferred layer, so it is drawn after the cards and over them. `at` is
// the top-left corner of the "•••" button. Clicks are only recorded here; MoreMenu acts on those
// of the entries when the card is next processed.
void MenuPopup(DiscoveryUI& page, ComputerActions& actions, bool update_offered,
               const CardContext& c, ImVec2 at) {
  // The metric is copied because the deferred function runs after this call has returned, when `c`
  // may be gone. `page` and `actions` are captured without a copy and must still exist then, so
  // the computer's entry has to stay in page.Buttons until the layer is drawn.
  const toolkit::Metric m = c.Metric;
  const bool edit_enabled = !page.Notes.Busy;
  // A layer of its own per computer: in the frame the menu moves, the
  // old one is drawn once more under the new one.
  toolkit::Defer(
      "menu-" + std::to_string(std::hash<std::string>{}(page.MenuFor)),
      [&page, actions = &actions, update_offered, edit_enabled, m, at] {
        const toolkit::Palette& p = toolkit::CurrentPalette();
        struct Entry {
          std::string Label;
          Clickable* Target;
          bool Enabled;
        };
        std::vector<Entry> entries{{i18n::T("Details"), &actions->OpenDetails, true},
                                   {i18n::T("Edit note"), &actions->Edit, edit_enabled}};
        if (update_offered) entries.push_back({i18n::T("Update"), &actions->Update, true});
        ImFont* font = toolkit::FontFor(FontRole::kSmall);
        float widest = 0;
        for (const Entry& e : entries) widest = std::max(widest, textWidth(font, e.Label));
        const float inset = m.Px(4);
        // At scale 1 a widest label of 100 needs 100 + 24 + 8 = 132 and is raised to the minimum
        // of 150. A label too long for the maximum of 220 is shortened by FitLines below.
        const float width = std::clamp(widest + 2 * m.Px(12) + 2 * inset, m.Px(150), m.Px(220));
        const float entry_height = font->FontSize + 2 * m.Px(9);
        const float height =
            std::min(static_cast<float>(entries.size()) * entry_height + 2 * inset, m.Px(200));
        // Opening upwards: its bottom 6 dp above the button.
        const ImVec2 top_left(at.x, at.y - m.Px(6) - height);
        ImGui::SetCursorScreenPos(top_left);
        toolkit::Panel(m, p.Background, p.Line, 9, ImVec2(width, height), [&] {
          ImDrawList* draw = ImGui::GetWindowDrawList();
          for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            const ImVec2 o(top_left.x + inset,
                           top_left.y + inset + static_cast<float>(i) * entry_height);
            const ImVec2 size(width - 2 * inset, entry_height);
            // A disabled entry takes no input: a click there falls through
            // to the dismiss layer.
            bool lit = false;
            if (e.Enabled) {
              ImGui::SetCursorScreenPos(o);
              if (ImGui::InvisibleButton(("menu-entry-" + std::to_string(i)).c_str(), size)) {
                e.Target->Click();
              }
              // Being focused counts as well as being pointed at, so an entry reached by keyboard
              // is highlighted too. Both calls refer to the InvisibleButton just placed.
              lit = ImGui::IsItemHovered() || ImGui::IsItemFocused();
            }
            if (lit) {
              draw->AddRectFilled(o, ImVec2(o.x + size.x, o.y + size.y), toolkit::ToImColor(p.Line),
                                  m.Px(6));
            }
            const std::vector<std::string> label =
                FitLines(font, e.Label, size.x - 2 * m.Px(12), 1);
            drawLines(label, FontRole::kSmall, e.Enabled ? p.Text : p.MutedText, o.x + m.Px(12),
                      o.y + m.Px(9));
          }
          return ImVec2(width, height);
        });
        // After the entries, so that they take the pointer first. A click
        // on another computer's "•••" moves the menu there; any other
        // click closes it.
        ImGui::SetCursorScreenPos(ImVec2(at.x - kDismissSide / 2, at.y - kDismissSide / 2));
        if (ImGui::InvisibleButton("menu-dismiss", ImVec2(kDismissSide, kDismissSide))) {
          const ImVec2 pointer = ImGui::GetIO().MousePos;
          // A button's place is used only if it was recorded in this frame; one that is no longer
          // drawn leaves an old rectangle that must not catch the click. The menu's own button is
          // skipped, so a click on it closes the menu.
          const int frame = ImGui::GetFrameCount();
          bool moved = false;
          for (const auto& [key, place] : page.MoreButtons) {
            if (key == page.MenuFor || place.Frame != frame || pointer.x < place.X0 ||
                pointer.x >= place.X1 || pointer.y < place.Y0 || pointer.y >= place.Y1) {
              continue;
            }
            // The click is passed on as if that button had been pressed itself, because the
            // dismiss layer lies over it and took the pointer. MoreMenu of that computer then
            // moves the menu.
            if (auto it = page.Buttons.find(key); it != page.Buttons.end()) {
              it->second->More.Click();
              moved = true;
            }
            break;
          }
          if (!moved) page.MenuDismiss.Click();
        }
      },
      true);
}

// Handles the clicks recorded earlier for this computer's menu, then draws the "•••" button and,
// if this computer's menu is open, queues the popup.
ImVec2 MoreMenu(DiscoveryUI& page, ComputerActions& actions, bool compact, const CardContext& c,
                const discovery::Service& s) {
  const std::string identity = StoreIdentity(s);
  const std::string key = ListingKey(s);
  // Clicks are looked at only with input on, so the measuring pass leaves them to the drawing pass
  // and cannot open or close anything.
  if (c.Input) {
    // A second click on the same button closes the menu; a click on another computer's button
    // replaces the key, so at most one menu is open.
    if (actions.More.Clicked()) page.MenuFor = page.MenuFor == key ? std::string() : key;
    if (actions.OpenDetails.Clicked()) {
      page.MenuFor.clear();
      ShowDetails(page, s);
    }
    if (actions.Edit.Clicked()) {
      page.MenuFor.clear();
      StartEditing(page, identity);
    }
  }
  ViewerApplication* app = page.Application;
  const bool offered = app != nullptr && app->OfferUpdate(s, profileOf(page, identity));
  if (c.Input && actions.Update.Clicked()) {
    page.MenuFor.clear();
    // An offer withdrawn since the entry was drawn starts nothing.
    if (offered) app->StartUpdate(s);
  }
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = button(c, actions.More, "more", kMoreText, false, compact, true);
  // The measuring pass must not store a place, since nothing is shown where it runs; MenuPopup
  // compares the pointer with these rectangles.
  if (c.Input) {
    page.MoreButtons[key] = {ImGui::GetFrameCount(), at.x, at.y, at.x + size.x, at.y + size.y};
  }
  if (page.MenuFor == key && c.Input) MenuPopup(page, actions, offered, c, at);
  return size;
}

// Lays out one card from top to bottom, with `y` as the running position, and returns its size.
// With page.CardHeight at 0 the card takes its natural height, which is how CardRow measures it;
// otherwise the spare height goes above the notice and the actions.
ImVec2 ComputerCard(DiscoveryUI& page, ComputerActions& actions, const CardContext& c,
                    const discovery::Service& s) {
  const toolkit::Metric& m = c.Metric;
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const std::string identity = StoreIdentity(s);
  const std::string key = ListingKey(s);
  const computers::ProfileRecord record = profileOf(page, identity);
  const bool editing = page.Notes.Editing == identity;
  const std::string note = noteOf(page, identity);
  ViewerApplication* app = page.Application;
  const float fixed = page.CardHeight > 0 ? static_cast<float>(page.CardHeight) : 0;
  bool pointed = false;

  // The cards use the same identifiers, such as "shell" and "connect"; the listing key on ImGui's
  // ID stack keeps them apart.
  ImGui::PushID(key.data(), key.data() + key.size());
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = std::max(c.Width, 1.0f);
  // A function and not a colour, because `pointed` is set by the buttons inside the panel and is
  // not yet known here.
  const auto border = [&] { return pointed || editing || page.MenuFor == key ? p.Accent : p.Line; };
  const ImVec2 size = toolkit::Panel(m, p.Surface, border, 16, ImVec2(width, fixed), [&] {
    const float left = origin.x + m.Px(18);
    const float inner = std::max(width - 2 * m.Px(18), 1.0f);
    CardContext part = c;
    part.Width = inner;
    float y = origin.y + m.Px(20);

    // 1. Title row: glyph, 12 dp, the title taking what is left, 10 dp,
    // the route chip; centred vertically.
    {
      ImFont* title_font = toolkit::FontFor(FontRole::kHeading);
      // The chip is measured before anything is drawn because the title takes what it leaves. At
      // scale 1 with an inner width of 264 and a chip of 50, the title gets 264 - 32 - 12 - 10 -
      // 50 = 160.
      const ImVec2 chip = toolkit::Measure([&] { return RouteChip(part, s); });
      const float icon = m.Px(32);
      const float row = std::max({icon, title_font->FontSize, chip.y});
      ImGui::SetCursorScreenPos(ImVec2(left, y + (row - icon) / 2));
      toolkit::MonitorIcon(m, p.Accent, 32);
      const float title_x = left + icon + m.Px(12);
      const float title_width = std::max(inner - icon - m.Px(12) - m.Px(10) - chip.x, 1.0f);
      const std::string title = s.Hostname.empty() ? s.Name : s.Hostname;
      drawLines(FitLines(title_font, title, title_width, 1), FontRole::kHeading, p.Text, title_x,
                y + (row - title_font->FontSize) / 2);
      ImGui::SetCursorScreenPos(ImVec2(title_x + title_width + m.Px(10), y + (row - chip.y) / 2));
      RouteChip(part, s);
      y += row;
    }
    y += m.Px(8);

    // 3.–8. The computer's texts: 4 dp above each, none for an empty one.
    const auto lines = [&](std::string_view text, FontRole role, toolkit::Color color, int most) {
      if (text.empty()) return;
      y += m.Px(4);
      y += drawLines(FitLines(toolkit::FontFor(role), text, inner, most), role, color, left, y);
    };
    const PresentedComputer shown =
        PresentComputer(s, record, note, app != nullptr ? app->Services().Release : std::string());
    lines(s.Description, FontRole::kBody, p.Text, 2);
    lines(s.Username, FontRole::kSmall, p.Text, 1);
    lines(shown.CardLines[0], FontRole::kSmall, p.MutedText, 1);
    lines(shown.CardLines[1], FontRole::kSmall, p.MutedText, 1);
    ImGui::SetCursorScreenPos(ImVec2(left, y));
    y += NoteLine(note, part).y;
    lines(CardMeta(s, record), FontRole::kSmall, p.MutedText, 1);

    // 9. The note editor, 16 dp below.
    if (editing) {
      y += m.Px(16);
      ImGui::SetCursorScreenPos(ImVec2(left, y));
      y += NoteEditor(page, part).y;
    }

    // 11.–13. Notice line, 12 dp, action row: at the bottom of a card made
    // as tall as the row's tallest.
    const CardNotice notice = editing ? CardNotice{} : NoticeFor(page, s);
    const toolkit::Color notice_color = notice.Accent ? p.Accent : p.MutedText;
    const std::vector<std::string> notice_lines =
        FitLines(toolkit::FontFor(FontRole::kTiny), notice.Text, inner, 2);
    // The 14 dp gap belongs to the notice and disappears with it: two lines at size 11 take 14 +
    // 22 = 36 at scale 1, no lines take 0.
    const float notice_height = notice_lines.empty()
                                    ? 0
                                    : m.Px(14) + static_cast<float>(notice_lines.size()) *
                                                     toolkit::FontFor(FontRole::kTiny)->FontSize;
    const ImVec2 sync = syncSize(page, actions, m, s);
    const float row = std::max(actionButtonSize(m, "").y, sync.y);
    const float bottom = notice_height + m.Px(12) + row;
    // Pushes the notice and actions down to the card's lower edge. At scale 1 with a fixed height
    // of 240 and a `bottom` of 60, they start at 240 - 20 - 60 = 160 below the top. The max keeps
    // them from moving up over the texts.
    if (fixed > 0) y = std::max(y, origin.y + fixed - m.Px(20) - bottom);
    if (!notice_lines.empty()) {
      drawLines(notice_lines, FontRole::kTiny, notice_color, left, y + m.Px(14));
    }
    y += notice_height + m.Px(12);

    const float right = left + inner;
    const auto place = [&](float x, float h) {
      ImGui::SetCursorScreenPos(ImVec2(x, y + (row - h) / 2));
    };
    if (editing) {
      // The widths are worked out before drawing because the group is aligned to the right. The
      // text must follow the Busy state exactly as SaveButton does, or the group would miss the
      // edge while saving.
      const float save =
          actionButtonSize(m, page.Notes.Busy ? i18n::T("Saving…") : i18n::T("Save")).x;
      const float cancel = actionButtonSize(m, i18n::T("Cancel")).x;
      float x = right - save - m.Px(8) - cancel - m.Px(14) - sync.x;
      place(x, sync.y);
      SyncSwitch(page, actions, false, m, s, part.Input);
      x += sync.x + m.Px(14);
      place(x, row);
      CancelButton(page, false, part);
      x += cancel + m.Px(8);
      place(x, row);
      SaveButton(page, false, part);
    } else {
      place(left, row);
      MoreMenu(page, actions, false, part, s);
      // This has to come directly after MoreMenu, whose last item is the "•••" button; the popup
      // is deferred and places no item of its own here.
      pointed = pointed || pointerOnItem(part);
      const std::string shell_text = i18n::T("Shell");
      const std::string connect_text = i18n::T("Connect →");
      const float shell = actionButtonSize(m, shell_text).x;
      const float connect = actionButtonSize(m, connect_text).x;
      // Worked back from the right edge. With right = 282 and widths of 80, 60 and 50 for Connect,
      // Shell and Sync at scale 1, x starts at 74; Shell then lands at 134 and Connect at 202,
      // ending at 282.
      float x = right - connect - m.Px(8) - shell - m.Px(10) - sync.x;
      place(x, sync.y);
      SyncSwitch(page, actions, false, m, s, part.Input);
      x += sync.x + m.Px(10);
      const bool can = page.CanConnect(s);
      place(x, row);
      button(part, actions.Shell, "shell", shell_text, false, false, can);
      pointed = pointed || pointerOnItem(part);
      x += shell + m.Px(8);
      place(x, row);
      button(part, actions.Connect, "connect", connect_text, true, false, can);
      pointed = pointed || pointerOnItem(part);
    }
    y += row + m.Px(20);
    return ImVec2(width, y - origin.y);
  });
  ImGui::PopID();
  return size;
}

// Tells by how many pixels the action row is too wide for a card of the standard width, or 0 if it
// fits; translated labels can differ in length. A computer without buttons yet also gives 0. The
// widths and gaps must mirror those of the action row in ComputerCard.
std::int64_t CardActionsShort(DiscoveryUI& page, const toolkit::Metric& m,
                              const discovery::Service& s) {
  const auto it = page.Buttons.find(ListingKey(s));
  if (it == page.Buttons.end()) return 0;
  const float w = actionButtonSize(m, kMoreText).x + syncSize(page, *it->second, m, s).x +
                  actionButtonSize(m, i18n::T("Shell")).x +
                  actionButtonSize(m, i18n::T("Connect →")).x + m.Px(10) + m.Px(8);
  // If the parts with their gaps come to 248 at scale 1, the card needs 248 + 36 + 2 = 286;
  // against a card of 280 the result would be 6.
  const float excess = w + 2 * m.Px(18) + m.Px(2) - m.Px(kCardWidthDp);
  return excess > 0 ? static_cast<std::int64_t>(std::lround(excess)) : 0;
}

// Matches the button state to the computers now listed: new ones get an entry, and those no longer
// listed lose theirs along with the recorded place of their menu button.
void KeepButtons(DiscoveryUI& page, std::span<const discovery::Service> shown) {
  std::set<std::string> keys;
  for (const discovery::Service& s : shown) {
    std::string key = ListingKey(s);
    // try_emplace leaves an existing entry alone, so clicks recorded but not yet handled survive
    // this call. It takes a copy of the key, which is still needed for the set.
    page.Buttons.try_emplace(key, std::make_shared<ComputerActions>());
    keys.insert(std::move(key));
  }
  std::erase_if(page.Buttons, [&](const auto& entry) { return !keys.contains(entry.first); });
  std::erase_if(page.MoreButtons, [&](const auto& entry) { return !keys.contains(entry.first); });
}

// Draws one row of cards at a common height and passes on their Shell and Connect clicks.
// `connect` is written only when such a click is accepted, so the caller's value otherwise stays.
ImVec2 CardRow(DiscoveryUI& page, const CardContext& c, float card_width,
               std::span<const discovery::Service> row,
               std::optional<discovery::Service>& connect) {
  const toolkit::Metric& m = c.Metric;
  CardContext card = c;
  card.Width = std::max(std::min(card_width, c.Width), 1.0f);
  const ImVec2 o = ImGui::GetCursorScreenPos();
  // Measuring: every card of the row at its width, without input.
  page.CardHeight = 0;
  // Measuring with page.CardHeight at 0 matters: a height left from an earlier row would stretch
  // the cards and spoil the result.
  float tallest = 0;
  for (const discovery::Service& s : row) {
    const auto it = page.Buttons.find(ListingKey(s));
    if (it == page.Buttons.end()) continue;
    CardContext measured = card;
    measured.Input = false;
    tallest = std::max(
        tallest, toolkit::Measure([&] { return ComputerCard(page, *it->second, measured, s); }).y);
  }
  // Rounded up, so that a tallest card of 231.2 gives 232 and its content is not cut short.
  page.CardHeight = static_cast<std::int64_t>(std::ceil(tallest));
  // Drawing: side by side, 12 dp apart, all at that height.
  float x = o.x;
  for (const discovery::Service& s : row) {
    const auto it = page.Buttons.find(ListingKey(s));
    if (it == page.Buttons.end()) continue;
    ComputerActions& actions = *it->second;
    if (card.Input) {
      // Whether the computer can be connected to is asked again here, because that may have
      // changed since the click was recorded on an enabled button.
      if (actions.Shell.Clicked() && page.CanConnect(s)) page.ShellSelected = s;
      if (actions.Connect.Clicked() && page.CanConnect(s)) connect = s;
    }
    ImGui::SetCursorScreenPos(ImVec2(x, o.y));
    ComputerCard(page, actions, card, s);
    x += card.Width + m.Px(12);
  }
  // `x` has passed one gap too many after the last card: two cards of 300 at scale 1 leave it 624
  // past the start, so the row is 612 wide. If no card was drawn the difference would be -12,
  // which the max turns into 0.
  const ImVec2 size(std::max(x - m.Px(12) - o.x, 0.0f), static_cast<float>(page.CardHeight));
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(size);
  return size;
}

}  // namespace quarn::remote_client
