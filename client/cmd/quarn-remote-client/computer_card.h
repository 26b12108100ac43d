// A computer's card on the Computers page: its name and route, its own
// texts and profile lines, the private note, a notice line and the action
// row with the "•••" menu (Details, Edit note, Update), the Sync switch,
// "Shell" and "Connect →"; and the parts the table reuses: the menu, the
// note editor with Save and Cancel, the compact button and the width of a
// card's action row.
//
// Clicks are recorded on the computer's ComputerActions (and the notes'
// Save and Cancel) while a part is drawn and taken at the next frame. A
// part laid out without input (a measuring pass) takes no click, moves no
// focus and opens no menu; only the Sync switch's first load may happen
// there.
//
// Threading: the window's task, inside its frame.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/internal/toolkit/geometry.h"
#include "internal/discovery/service.h"

namespace quarn::remote_client {

// A card is this wide plus the action row's excess (CardActionsShort).
inline constexpr float kCardWidthDp = 372;

// Where a card or a part of it is laid out: the frame's metric, the width
// given in px, and whether it takes input.
struct CardContext {
  toolkit::Metric Metric;
  float Width = 0;
  bool Input = true;
};

// The lines of `text` in `font` wrapped to `width` px (line breaks kept),
// at most `max_lines`; a text cut short ends its last line in "…".
std::vector<std::string> FitLines(ImFont* font, std::string_view text, float width, int max_lines);

// The route chip's text: "via {relay}" with the relay's short name, "via
// relay" without one, "LAN" for a computer found on the local network.
std::string RouteChipText(const discovery::Service& s);

// A card's notice line: the agent update's line, in the accent colour
// while it runs or after it succeeded; else why the computer cannot be
// connected now; empty when neither.
struct CardNotice {
  std::string Text;
  bool Accent = false;
};
CardNotice NoticeFor(const DiscoveryUI& page, const discovery::Service& s);

// One card at the cursor, c.Width wide and, while page.CardHeight is
// positive, exactly that high. Returns its size.
ImVec2 ComputerCard(DiscoveryUI& page, ComputerActions& actions, const CardContext& c,
                    const discovery::Service& s);

// How much wider than 372 dp (px, ≥ 0) a card must be for the action row
// of `s` to fit; 0 when `s` has no buttons record.
std::int64_t CardActionsShort(DiscoveryUI& page, const toolkit::Metric& m,
                              const discovery::Service& s);

// The "•••" button at the cursor: takes the clicks of the button and of the
// menu's entries, then draws the button and, while the menu is open for
// `s` and c.Input is set, the menu above everything. Returns the button's
// size.
ImVec2 MoreMenu(DiscoveryUI& page, ComputerActions& actions, bool compact, const CardContext& c,
                const discovery::Service& s);
// The open menu of `actions` kept for the end of the frame: opening upwards
// from the button whose top-left corner is `at`, over a dismiss layer.
void MenuPopup(DiscoveryUI& page, ComputerActions& actions, bool update_offered,
               const CardContext& c, ImVec2 at);

// Opens the note editor on the saved note of `identity`; nothing while a
// save runs.
void StartEditing(DiscoveryUI& page, const std::string& identity);
// The editor block of the note being edited, c.Width wide, at the cursor.
ImVec2 NoteEditor(DiscoveryUI& page, const CardContext& c);
ImVec2 SaveButton(DiscoveryUI& page, bool compact, const CardContext& c);
ImVec2 CancelButton(DiscoveryUI& page, bool compact, const CardContext& c);
// The small button of the table and of the compact menu, Save and Cancel:
// 12 sp text, 6 dp corners, 7 dp inside on every side.
ImVec2 CompactComputerButton(const CardContext& c, Clickable& clickable, std::string_view id,
                             std::string_view text, bool primary);
ImVec2 RouteChip(const CardContext& c, const discovery::Service& s);
// "Note:" in bold and the note, two lines at most; nothing for no note.
ImVec2 NoteLine(std::string_view note, const CardContext& c);

// The page's buttons records made for the shown computers that have none,
// those of computers no longer shown dropped.
void KeepButtons(DiscoveryUI& page, std::span<const discovery::Service> shown);

// One row of cards at the cursor as the Computers page lays it out: every
// card measured at `card_width` px (or the width given, when smaller), then
// drawn side by side 12 dp apart at the tallest height. Before a card is
// drawn its Shell click (first) and Connect click (second) are taken: each
// acts only for a computer that can be connected, Shell into
// page.ShellSelected, Connect into `connect`.
ImVec2 CardRow(DiscoveryUI& page, const CardContext& c, float card_width,
               std::span<const discovery::Service> row, std::optional<discovery::Service>& connect);

}  // namespace quarn::remote_client
