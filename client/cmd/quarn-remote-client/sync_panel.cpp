/*
 * Draws the folder-sync panel and derives the texts in it. Free functions turn the service's
 * snapshot and messages into lines, inks, totals and bubble looks without drawing, and
 * SyncPanelView places them: the header with priority and totals, then a scrolling log in the
 * height that is left. A click on a priority button is recorded while drawing and read at the
 * start of the next Layout, so the view asks for another frame. WindowSyncPanel passes the choice
 * and the redraw request on through callbacks.
 */
#include "client/cmd/quarn-remote-client/sync_panel.h"

#include <algorithm>
#include <utility>

#include "client/cmd/quarn-remote-client/ai_log.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

// Compared with Computer.State as plain text, so both this and the "on" below must match the
// service's wording exactly; with any difference SyncComputerLines would report the computer as
// unavailable.
constexpr std::string_view kSyncOffState = "Quarn Sync is off for this computer.";
constexpr std::string_view kSyncOnState = "on";
// The service's own problems, shown through the catalogue.
[[maybe_unused]] constexpr std::string_view kSyncProblems[] = {
    i18n::Mark("The Sync folder is a link."), i18n::Mark("The Sync folder could not be used.")};
// SyncFreeLine leaves this placeholder unfilled on purpose and cuts the text at it.
constexpr std::string_view kSizePlaceholder = "{size}";
constexpr std::string_view kCheck = "  \u2713";
constexpr std::string_view kArrow = "\u2192 ";

constexpr float kSyncRadiusDp = 12;
constexpr float kSyncInsetDp = 14;
constexpr std::uint8_t kSyncFillAlpha = 245;
constexpr float kSyncSegmentGapDp = 4;
constexpr float kSyncTitleGapDp = 6;
constexpr float kSyncRowGapDp = 3;
constexpr float kSyncSectionGapDp = 16;
constexpr float kSyncLogLabelGapDp = 8;
constexpr float kSyncBubbleGapDp = 8;
constexpr float kSyncBarGapDp = 4;
constexpr float kSyncBarDp = 3;
constexpr float kSyncTimeGapDp = 2;
constexpr float kSyncTotalCellDp = 76;
constexpr float kSyncTotalPadDp = 6;
constexpr toolkit::Color kSyncBarTrack{255, 255, 255, 40};

// Returns the colour unchanged for the dark palette and three fifths of each channel for the light
// one, where the bright originals would be hard to read: 0x60E2BA, that is 96, 226, 186, becomes
// 57, 135, 111. The products are computed as int, so they do not overflow the 8-bit channels.
toolkit::Color lighter(toolkit::Color c, bool dark) {
  if (dark) return c;
  return toolkit::Color{static_cast<std::uint8_t>(c.R * 3 / 5),
                        static_cast<std::uint8_t>(c.G * 3 / 5),
                        static_cast<std::uint8_t>(c.B * 3 / 5), 255};
}

// Adds exactly this height only while the item spacing is zero, as Layout sets it.
void syncSpace(const toolkit::Metric& m, float dp) { ImGui::Dummy(ImVec2(0, m.Px(dp))); }

// A text at the cursor in the font of `role`, wrapped at `wrap` px.
void syncText(toolkit::FontRole role, toolkit::Color colour, std::string_view text, float wrap) {
  ImGui::PushFont(toolkit::FontFor(role));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(colour));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(wrap, 1.0f));
  // Passing the end pointer matters because a string_view need not be null-terminated.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A text aligned in a column `width` px wide; one that does not fit wraps
// from the start.
void syncAligned(toolkit::FontRole role, toolkit::Color colour, const std::string& text,
                 SyncAlign align, float width) {
  // Measured without wrapping. In a column of 200 px a text of 60 is shifted by 140 at the end or
  // by 70 in the centre; a text wider than the column is not shifted, since wrapping needs the
  // full width.
  const float w = toolkit::TextSize(role, text).x;
  const ImVec2 at = ImGui::GetCursorPos();
  if (w <= width && align != SyncAlign::kStart) {
    const float shift = align == SyncAlign::kEnd ? width - w : (width - w) / 2;
    ImGui::SetCursorPos(ImVec2(at.x + shift, at.y));
  }
  syncText(role, colour, text, width);
  ImGui::SetCursorPosX(at.x);
}

// Texts side by side on one baseline, then the cursor below them.
struct SyncPiece {
  std::string_view Text;
  toolkit::FontRole Role;
  toolkit::Color Colour;
  float Width = 0;  // a cell at least this wide
};
// Works in two passes, because the tallest ascent must be known before the first piece is placed.
// The pieces do not wrap.
void syncPieces(const std::vector<SyncPiece>& pieces) {
  float ascent = 0;
  float height = 0;
  for (const SyncPiece& p : pieces) {
    const ImFont* font = toolkit::FontFor(p.Role);
    ascent = std::max(ascent, font->Ascent);
    height = std::max(height, toolkit::TextSize(p.Role, p.Text).y);
  }
  const ImVec2 at = ImGui::GetCursorPos();
  float x = at.x;
  for (const SyncPiece& p : pieces) {
    // Lowers a piece by the difference in ascent so the baselines meet: beside a font with ascent
    // 12, one with ascent 10 starts 2 px lower.
    ImGui::SetCursorPos(ImVec2(x, at.y + ascent - toolkit::FontFor(p.Role)->Ascent));
    ImGui::PushFont(toolkit::FontFor(p.Role));
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(p.Colour));
    ImGui::TextUnformatted(p.Text.data(), p.Text.data() + p.Text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    // Width is a minimum: a shorter text is padded to it, which lines up columns over several
    // rows, while a longer one pushes the next piece on.
    x += std::max(toolkit::TextSize(p.Role, p.Text).x, p.Width);
  }
  ImGui::SetCursorPos(ImVec2(at.x, at.y + height));
  // Moving the cursor alone does not count as content in Dear ImGui; the empty item makes the
  // enclosing group include the new position.
  ImGui::Dummy(ImVec2(0, 0));
}

// One priority button: 12 sp, radius 6 dp, insets 5 and 10 dp; the accent
// when selected, else the surface with muted text.
void syncSegment(const toolkit::Metric& m, std::string_view id, const std::string& text,
                 bool selected, Clickable& click) {
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const toolkit::Color fill = selected ? p.Accent : p.Surface;
  // Everything after "##" is hidden but still part of the ImGui ID, so the two buttons stay
  // distinct even if a language gives them the same text.
  const std::string label = text + "##" + std::string(id);
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kTiny));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, m.Px(6));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(m.Px(10), m.Px(5)));
  ImGui::PushStyleColor(ImGuiCol_Button, toolkit::ToImVec4(fill));
  // The selected button keeps the accent under the pointer too; only the other one reacts to
  // hovering.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, toolkit::ToImVec4(selected ? p.Accent : p.Line));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, toolkit::ToImVec4(selected ? p.Accent : p.Line));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(selected ? p.AccentText : p.MutedText));
  // Only recorded here: the click queue has already been read for this frame, so Layout acts on it
  // in the next one.
  if (ImGui::Button(label.c_str())) click.Click();
  // The counts must equal the four colours and two style variables pushed above, or the style
  // leaks into later widgets.
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
}

// Repeats the font and padding of syncSegment so the header can place the buttons before drawing
// them. Change both together; a text of 20 px at one pixel per dp makes a button 40 px wide.
ImVec2 syncSegmentSize(const toolkit::Metric& m, const std::string& text) {
  const ImVec2 t = toolkit::TextSize(toolkit::FontRole::kTiny, text);
  return ImVec2(t.x + 2 * m.Px(10), t.y + 2 * m.Px(5));
}

}  // namespace

std::string SyncButtonLabel(quarnsync::Viewer* sync, base::WallTime seen) {
  // Without a sync service the label is empty.
  if (sync == nullptr) return {};
  return quarnsync::ButtonLabel(quarnsync::Chat(sync->Events()), seen);
}

// The values are positional, so their order must follow the members of SyncColours. The hex
// colours are the ones for the dark palette.
SyncColours SyncPanelColours(bool dark) {
  return SyncColours{lighter(toolkit::Hex(0x60E2BA), dark), lighter(toolkit::Hex(0x7AB6FF), dark),
                     lighter(toolkit::Hex(0xFF7070), dark), lighter(toolkit::Hex(0xFFA840), dark)};
}

toolkit::Color SyncInkColour(SyncInk ink, const toolkit::Palette& palette, const SyncColours& c) {
  switch (ink) {
    case SyncInk::kText:
      return palette.Text;
    case SyncInk::kWarning:
      return c.Warning;
    case SyncInk::kOutgoing:
      return c.Outgoing;
    case SyncInk::kIncoming:
      return c.Incoming;
    case SyncInk::kFailure:
      return c.Failure;
    // Muted leaves the switch and shares the return below, which also gives a value outside the
    // enumerators a usable colour.
    case SyncInk::kMuted:
      break;
  }
  return palette.MutedText;
}

// Low means under the fixed limit or too little for the whole folder: 6 GB of files against 5 GB
// free is low whatever the limit. The sign is checked before the cast because a negative size
// would turn into a huge unsigned one and always warn.
bool SyncSpaceLow(std::uint64_t free, std::int64_t folder_bytes) {
  return free < kSyncLowSpace ||
         (folder_bytes > 0 && static_cast<std::uint64_t>(folder_bytes) > free);
}

SyncLine SyncFreeLine(std::string_view computer, std::uint64_t free, std::int64_t folder_bytes) {
  // The size is drawn bold between the text's two parts.
  const std::string text = i18n::F("{computer} {size} free", "computer", computer);
  SyncLine line;
  line.Free = true;
  line.Size = quarnsync::Size(free);
  line.Ink = SyncSpaceLow(free, folder_bytes) ? SyncInk::kWarning : SyncInk::kMuted;
  const std::size_t at = text.find(kSizePlaceholder);
  // A translation without the placeholder is kept whole. Size is already set by then, so the
  // header still draws it, after the text instead of inside it.
  if (at == std::string::npos) {
    line.Text = text;
    return line;
  }
  // For a computer PC1 the English text splits into "PC1 " and " free", with the size between
  // them.
  line.Text = text.substr(0, at);
  line.After = text.substr(at + kSizePlaceholder.size());
  return line;
}

std::vector<SyncLine> SyncComputerLines(const quarnsync::Computer& c, std::int64_t folder_bytes) {
  std::vector<SyncLine> lines;
  // The off state has to be tested first, since it is also a state other than "on" and would fall
  // into the warning below. An empty state is no problem report: it shows the free space if known,
  // else just the name.
  if (c.State == kSyncOffState) {
    lines.push_back({.Text = i18n::F("{computer} · Sync off", "computer", c.Name)});
  } else if (c.State != kSyncOnState && !c.State.empty()) {
    lines.push_back({.Text = i18n::F("{computer} · sync unavailable: {state}", "computer", c.Name,
                                     "state", c.State),
                     .Ink = SyncInk::kWarning});
  } else if (c.HasFree) {
    lines.push_back(SyncFreeLine(c.Name, c.Free, folder_bytes));
  } else {
    lines.push_back({.Text = c.Name});
  }
  // A missing destination is mentioned only while sync is on. A reported one is shown in any
  // state, so a computer takes one or two lines.
  if (c.State == kSyncOnState && c.Destination.empty()) {
    lines.push_back(
        {.Text = std::string(kArrow) + i18n::T("Destination not reported by this agent")});
  } else if (!c.Destination.empty()) {
    lines.push_back({.Text = std::string(kArrow) + c.Destination});
  }
  return lines;
}

SyncTotals SyncReceived(const std::vector<quarnsync::Message>& messages) {
  SyncTotals t;
  for (const quarnsync::Message& m : messages) {
    // Files still on their way do not count, so the total rises only when a message is complete.
    // Each message counts as one file, however many targets it has.
    if (m.Kind != quarnsync::MessageKind::kMessageIncoming || !m.Complete()) continue;
    ++t.Files;
    for (const quarnsync::Target& target : m.Targets) t.Bytes += target.Size;
  }
  return t;
}

std::string SyncTotalText(std::int64_t files, std::int64_t bytes) {
  // A negative total is shown as zero; cast to unsigned it would read as an enormous size.
  return i18n::N(files, "{n} file · {size}", "{n} files · {size}", "size",
                 quarnsync::Size(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0))));
}

SyncBubbleLook SyncBubble(const quarnsync::Message& m) {
  SyncBubbleLook look;
  look.Line = quarnsync::Line(m);
  if (m.Complete()) look.Line += kCheck;
  switch (m.Kind) {
    case quarnsync::MessageKind::kMessageOutgoing:
      look.Ink = SyncInk::kOutgoing;
      look.Align = SyncAlign::kEnd;
      break;
    case quarnsync::MessageKind::kMessageIncoming:
      look.Ink = SyncInk::kIncoming;
      look.Align = SyncAlign::kStart;
      break;
    case quarnsync::MessageKind::kMessageFailure:
      look.Ink = SyncInk::kFailure;
      look.Align = SyncAlign::kStart;
      break;
    case quarnsync::MessageKind::kMessageNotice:
      // A notice keeps the ink and alignment that SyncBubbleLook starts with.
      break;
  }
  look.Bar = m.Moving();
  std::int64_t bytes = 0;
  std::int64_t size = 0;
  // One bar stands for all targets together: two targets of 1000 bytes with 1000 and 500 done give
  // 1500 / 2000 = 0.75. Negative counts are taken as zero so they cannot pull the sum down.
  for (const quarnsync::Target& t : m.Targets) {
    bytes += std::max<std::int64_t>(t.Bytes, 0);
    size += std::max<std::int64_t>(t.Size, 0);
  }
  // A total of zero keeps the default fraction and avoids the division. The min caps the result at
  // 1, and dividing as double keeps large byte counts precise.
  if (size > 0) {
    look.Fraction =
        static_cast<float>(static_cast<double>(std::min(bytes, size)) / static_cast<double>(size));
  }
  look.Time = AILogTime(m.Time);
  // The detail follows the time after a dot only when there is one, so no separator is left
  // dangling.
  if (const std::string detail = quarnsync::Detail(m); !detail.empty()) {
    look.Time += " \u00b7 " + detail;
  }
  return look;
}

// ---------------------------------------------------------------- the panel

SyncPanelView::Outcome SyncPanelView::Layout(const toolkit::Metric& m, quarnsync::Viewer& sync,
                                             float width, float height) {
  const quarnsync::SyncSnapshot snapshot = sync.Snapshot();
  Outcome out;
  // A choice the service has not taken yet (it is applied off the frame)
  // stays the shown one, so a second click on it is no change.
  if (pending_high_ && *pending_high_ == snapshot.High) pending_high_.reset();
  // The pending choice wins over the snapshot until the service reports the same value; without it
  // the buttons would jump back for the frames in between.
  out.High = pending_high_.value_or(snapshot.High);
  // The loops drain all recorded clicks. Low is read before High, so if both were clicked since
  // the last frame, High is the result. A click on the side already chosen changes nothing.
  while (low_.Clicked()) {
    if (out.High) {
      out.High = false;
      out.Changed = true;
    }
  }
  while (high_.Clicked()) {
    if (!out.High) {
      out.High = true;
      out.Changed = true;
    }
  }
  // Remembered here and dropped in a later Layout, once the snapshot agrees.
  if (out.Changed) pending_high_ = out.High;
  const std::vector<quarnsync::Message> messages = quarnsync::Chat(sync.Events());
  const SyncTotals received = SyncReceived(messages);

  const toolkit::Palette& p = toolkit::CurrentPalette();
  toolkit::Color fill = p.Background;
  fill.A = kSyncFillAlpha;
  const float inset = m.Px(kSyncInsetDp);
  out.Size = toolkit::Panel(m, fill, p.Line, kSyncRadiusDp, ImVec2(width, height), [&] {
    const ImVec2 origin = ImGui::GetCursorPos();
    const float inner = std::max(width - 2 * inset, 1.0f);
    // The panel's spaces are the ones given, not ImGui's item spacing.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::SetCursorPos(ImVec2(origin.x + inset, origin.y + inset));
    // Inside a group each new line starts at the group's left edge, which keeps the inset for
    // everything drawn below.
    ImGui::BeginGroup();
    // Gets the chosen priority, not the snapshot's, so the buttons follow a click before the
    // service does.
    header(m, snapshot, out.High, received, inner);
    syncSpace(m, kSyncSectionGapDp);
    syncText(toolkit::FontRole::kCaption, p.MutedText, i18n::T("Log:"), inner);
    syncSpace(m, kSyncLogLabelGapDp);
    // The height used so far, measured from the panel's top. The log gets the rest: with a height
    // of 600, 250 used and an inset of 14 it is 336 px high.
    const float top = ImGui::GetCursorPosY() - origin.y;
    chat(m, messages, inner, std::max(height - top - inset, 1.0f), out.Redraw);
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    return ImVec2(width, height);
  });
  // The buttons were drawn after the clicks were read, so a click from this frame is still pending
  // and needs another frame to take effect.
  out.Redraw = out.Redraw || low_.Pending > 0 || high_.Pending > 0;
  return out;
}

void SyncPanelView::header(const toolkit::Metric& m, const quarnsync::SyncSnapshot& s, bool high,
                           const SyncTotals& received, float width) {
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const SyncColours colours = SyncPanelColours(toolkit::PaletteDark());
  const float gap = m.Px(kSyncRowGapDp);

  // 1. The title and the priority.
  const std::string low_text = i18n::T("Low");
  const std::string high_text = i18n::T("High");
  const ImVec2 low_size = syncSegmentSize(m, low_text);
  const ImVec2 high_size = syncSegmentSize(m, high_text);
  const std::string title = i18n::T("Quarn Sync");
  const ImVec2 title_size = toolkit::TextSize(toolkit::FontRole::kBody, title);
  // The title and both buttons are centred on the tallest of the three.
  const float row = std::max({title_size.y, low_size.y, high_size.y});
  const ImVec2 at = ImGui::GetCursorPos();
  const float buttons = low_size.x + m.Px(kSyncSegmentGapDp) + high_size.x;
  ImGui::SetCursorPos(ImVec2(at.x, at.y + (row - title_size.y) / 2));
  // Cuts a long translated title where the buttons begin, so it cannot run beneath them.
  ImGui::PushClipRect(ImGui::GetCursorScreenPos(),
                      ImVec2(ImGui::GetCursorScreenPos().x + std::max(width - buttons, 1.0f),
                             ImGui::GetCursorScreenPos().y + title_size.y),
                      true);
  // The huge wrap width keeps the title on one line; the clip rectangle does the limiting.
  syncText(toolkit::FontRole::kBody, p.Text, title, 100000);
  ImGui::PopClipRect();
  // In a panel narrower than the two buttons they start at the left edge instead of left of it.
  const float buttons_x = at.x + std::max(width - buttons, 0.0f);
  ImGui::SetCursorPos(ImVec2(buttons_x, at.y + (row - low_size.y) / 2));
  syncSegment(m, "sync-low", low_text, !high, low_);
  ImGui::SetCursorPos(
      ImVec2(buttons_x + low_size.x + m.Px(kSyncSegmentGapDp), at.y + (row - high_size.y) / 2));
  syncSegment(m, "sync-high", high_text, high, high_);
  ImGui::SetCursorPos(ImVec2(at.x, at.y + row));
  // 2.
  syncSpace(m, kSyncTitleGapDp);
  // 3.
  if (!s.Problem.empty()) {
    syncText(toolkit::FontRole::kCaption, colours.Warning, i18n::Known(s.Problem), width);
  }
  // Lines with a free size are drawn in pieces to get the bold middle and do not wrap; the others
  // wrap at the panel's width.
  auto line = [&](const SyncLine& l) {
    ImGui::Dummy(ImVec2(0, gap));
    const toolkit::Color colour = SyncInkColour(l.Ink, p, colours);
    if (!l.Free) {
      syncText(toolkit::FontRole::kCaption, colour, l.Text, width);
      return;
    }
    syncPieces({{l.Text, toolkit::FontRole::kCaption, colour},
                {l.Size, toolkit::FontRole::kEmphasis, colour},
                {l.After, toolkit::FontRole::kCaption, colour}});
  };
  // 4. This computer, 5. the folder.
  line(SyncFreeLine(i18n::T("This PC"), s.Free, s.Bytes));
  syncText(toolkit::FontRole::kCaption, p.MutedText, s.Folder, width);
  // 6. The attached computers.
  for (const quarnsync::Computer& c : s.Computers) {
    // The size of the local folder is held against each computer's own free space, so a warning
    // can appear for one computer and not for another.
    for (const SyncLine& l : SyncComputerLines(c, s.Bytes)) line(l);
  }
  // 7.
  syncSpace(m, kSyncSectionGapDp);
  // 8. The totals, their labels in one column.
  const std::string sent = i18n::T("Sent:");
  const std::string got = i18n::T("Received:");
  // Capped at half the width so a long translation does not claim the whole row in the cell below.
  const float label = std::min(std::max(toolkit::TextSize(toolkit::FontRole::kEmphasis, sent).x,
                                        toolkit::TextSize(toolkit::FontRole::kEmphasis, got).x),
                               width / 2);
  // Both rows use the same cell, so their values line up. At one pixel per dp a label of 60 gives
  // the minimum of 76, one of 90 gives 96.
  const float cell = std::max(m.Px(kSyncTotalCellDp), label + m.Px(kSyncTotalPadDp));
  // The sent total comes from the snapshot's folder figures, the received one from completed
  // messages in the log.
  const std::string sent_value = SyncTotalText(s.Files, s.Bytes);
  const std::string got_value = SyncTotalText(received.Files, received.Bytes);
  ImGui::Dummy(ImVec2(0, gap));
  syncPieces({{sent, toolkit::FontRole::kEmphasis, p.Text, cell},
              {sent_value, toolkit::FontRole::kEmphasis, p.Text}});
  ImGui::Dummy(ImVec2(0, gap));
  syncPieces({{got, toolkit::FontRole::kEmphasis, p.Text, cell},
              {got_value, toolkit::FontRole::kEmphasis, p.Text}});
}

void SyncPanelView::chat(const toolkit::Metric& m, const std::vector<quarnsync::Message>& messages,
                         float width, float height, bool& redraw) {
  const toolkit::Palette& p = toolkit::CurrentPalette();
  // Rebuilt in each call, so no rectangle of an earlier frame survives, not even when the log is
  // empty.
  bubbles_.clear();
  if (messages.empty()) {
    // With the count back at zero, the next first message is seen as new and brought into view.
    count_ = 0;
    content_ = 0;
    syncText(toolkit::FontRole::kCaption, p.MutedText,
             i18n::F("Switch Sync on for a computer in the Computers list (after Shell). Files you "
                     "put in ~/Quarn Sync then go to every connected computer with Sync on; what "
                     "they send back lands in {folder}. Your source files and returns stay until "
                     "you move them.",
                     "folder", "Quarn Sync/inbound"),
             width);
    return;
  }
  const SyncColours colours = SyncPanelColours(toolkit::PaletteDark());
  // A log that fits is drawn from the top; a longer one keeps its newest
  // message in view, and a new message brings it back into view.
  const bool stick = height < content_;
  // Height and overflow are taken from the previous frame here, before content_ is measured again
  // below.
  const float last_content = content_;
  bool to_end = false;
  // Any change of the count goes to the end, a shorter log included.
  if (messages.size() != count_) {
    count_ = messages.size();
    to_end = true;
  }
  ImGui::BeginChild("##sync-log", ImVec2(width, height), false, ImGuiWindowFlags_NoBackground);
  // Taken inside the child window, so a scrollbar is already subtracted and end-aligned text does
  // not slide under it.
  const float column = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  for (const quarnsync::Message& message : messages) {
    const SyncBubbleLook look = SyncBubble(message);
    const toolkit::Color ink = SyncInkColour(look.Ink, p, colours);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    syncAligned(toolkit::FontRole::kCaption, ink, look.Line, look.Align, column);
    if (look.Bar) {
      syncSpace(m, kSyncBarGapDp);
      const ImVec2 o = ImGui::GetCursorScreenPos();
      const float h = m.Px(kSyncBarDp);
      ImDrawList* draw = ImGui::GetWindowDrawList();
      draw->AddRectFilled(o, ImVec2(o.x + column, o.y + h), toolkit::ToImColor(kSyncBarTrack),
                          h / 2);
      if (look.Fraction > 0) {
        draw->AddRectFilled(o, ImVec2(o.x + column * look.Fraction, o.y + h),
                            toolkit::ToImColor(ink), h / 2);
      }
      // Draw-list shapes do not move the cursor; this reserves the bar's height so the time lands
      // below it.
      ImGui::Dummy(ImVec2(column, h));
    }
    syncSpace(m, kSyncTimeGapDp);
    syncAligned(toolkit::FontRole::kTiny, p.MutedText, look.Time, look.Align, column);
    const ImVec2 bottom = ImGui::GetCursorScreenPos();
    // In screen pixels and without the gap below the bubble. Messages scrolled out of view are
    // listed as well.
    bubbles_.push_back(toolkit::Rect{static_cast<int>(top.x), static_cast<int>(top.y),
                                     static_cast<int>(top.x + column), static_cast<int>(bottom.y)});
    syncSpace(m, kSyncBubbleGapDp);
  }
  // The cursor's position in the child includes the scroll offset, so this is the full content
  // height wherever the list stands.
  content_ = ImGui::GetCursorPosY();
  // A list at its end stays there while its content changes; one the user
  // scrolled up stays where it is until a new message comes.
  if (stick && at_end_ && content_ != last_content) to_end = true;
  // If the list was at its end with content of 500 px in a height of 300 and a progress bar makes
  // it 510, it follows. Content that fits needs no scrolling, whatever to_end says.
  if (to_end && content_ > height) {
    // ImGui applies a requested scroll in the next frame, which is why a redraw is asked for.
    ImGui::SetScrollHereY(1.0f);
    redraw = true;
  }
  scroll_ = ImGui::GetScrollY();
  scroll_max_ = ImGui::GetScrollMaxY();
  // The one pixel of slack absorbs rounding. The next call reads this to tell a list left at its
  // end from one the user scrolled up.
  at_end_ = scroll_ >= scroll_max_ - 1;
  ImGui::EndChild();
}

// ---------------------------------------------------------------- the window's seam

WindowSyncPanel::WindowSyncPanel(std::shared_ptr<quarnsync::Viewer> sync, base::Clock& clock,
                                 std::function<void(bool high)> high, std::function<void()> redraw)
    : sync_(std::move(sync)), clock_(clock), high_(std::move(high)), redraw_(std::move(redraw)) {}

toolkit::Rect WindowSyncPanel::Panel(const PanelFrame& frame) {
  // Without a service nothing is drawn and seen_ is left alone; the empty rectangle covers
  // nothing.
  if (!sync_) return {};
  const PanelPlace place = SyncPanelPlace(frame);
  ImGui::SetCursorPos(ImVec2(static_cast<float>(place.X), static_cast<float>(place.Y)));
  const SyncPanelView::Outcome out = view_.Layout(
      frame.Metric, *sync_, static_cast<float>(place.Width), static_cast<float>(place.MaxHeight));
  // Failures logged before now are no longer new.
  seen_ = clock_.Wall();
  // Both callbacks are optional. This one runs only in the frame that read the click, not while
  // the choice is pending.
  if (out.Changed && high_) high_(out.High);
  if (out.Redraw && redraw_) redraw_();
  // Uses MaxHeight because Layout fills the whole height it is given, however short the log is.
  return toolkit::Rect{place.X, place.Y, place.X + place.Width, place.Y + place.MaxHeight};
}

}  // namespace quarn::remote_client
