// The player's drawing: its toolbar button, the card at the bottom of the
// session window and the place of the Musicbox playlist at the right edge.
// Rebuilt every frame from the player's fields and one copy of the Sender's
// State; the clicks recorded here are taken by the next Update.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "client/cmd/quarn-remote-client/assist_bar.h"
#include "client/cmd/quarn-remote-client/player.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

constexpr float kPlayerCardMaxDp = 900;
constexpr float kPlayerCardMinDp = 200;
constexpr float kPlayerCardInsetDp = 10;
constexpr float kPlayerCardAboveDp = 44;
constexpr float kPlayerLineGapDp = 6;
constexpr float kPlayerSliderDp = 16;
constexpr float kPlayerVolumeDp = 90;
// The length set aside for the seek slider when secondLine sizes the status text. The status text
// shrinks to leave it.
constexpr float kPlayerMinSeekDp = 96;
constexpr float kPlaylistMaxDp = 480;
constexpr const char* kPlayerShownMark = "▶ ";
constexpr const char* kPlayerEllipsis = "…";

// Measures at the font's own size with no wrapping, the same font and size that the text is drawn
// with, so a measured width can be used to decide a cut.
float textWidth(ImFont* font, const std::string& s) {
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, s.c_str()).x;
}

// `text` cut at the end with "…" to fit `width` px, one line.
std::string playerCut(ImFont* font, const std::string& text, float width) {
  if (textWidth(font, text) <= width) return text;
  std::string s = text;
  while (!s.empty()) {
    // Drops one whole UTF-8 character per round: it steps back over continuation bytes (10xxxxxx)
    // to the lead byte and cuts there. For the bytes 61 C3 A9 ("aé") the cut starts at 2, moves to
    // 1 and leaves "a". Cutting at a plain byte count could leave half a character in front of the
    // "…".
    std::size_t cut = s.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    if (textWidth(font, s + kPlayerEllipsis) <= width) return s + kPlayerEllipsis;
  }
  return textWidth(font, kPlayerEllipsis) <= width ? kPlayerEllipsis : "";
}

// Fractions are dropped after the sum, so each edge is cut by itself: a start of 10.6 with a width
// of 5.6 gives 10 and 16, and not 10 and 15.
toolkit::Rect playerRect(ImVec2 min, ImVec2 size) {
  return toolkit::Rect{static_cast<int>(min.x), static_cast<int>(min.y),
                       static_cast<int>(min.x + size.x), static_cast<int>(min.y + size.y)};
}

ToolbarItem playerSpace(float width) { return ToolbarSpace(width); }

// One line of text at the cursor, cut with "…" to the width it is drawn
// in; `flexible` lets it take the rest of the row. What it shows is kept
// in `drawn` under `id` when both are given.
ToolbarItem playerText(toolkit::FontRole role, std::string text, toolkit::Color colour,
                       bool flexible, std::map<std::string, PlayerDrawnText>* drawn = nullptr,
                       std::string id = {}) {
  ImFont* font = toolkit::FontFor(role);
  ToolbarItem item;
  // A flexible text claims no width of its own, since the row hands it what is left. A fixed one
  // is rounded up so that its own width does not cut it. The cut itself waits for Draw, where the
  // real width is known.
  item.Size = ImVec2(flexible ? 0 : std::ceil(textWidth(font, text)), font->FontSize);
  item.Flexible = flexible;
  item.Label = text;
  // The text is moved into the closure last, after it was measured and copied to the label.
  // `drawn` is kept as a bare pointer, so the map must still exist when the row is drawn; the
  // callers pass the player's own member.
  item.Draw = [font, text = std::move(text), colour, drawn, id = std::move(id)](float width) {
    const std::string shown = playerCut(font, text, width);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, toolkit::ToImColor(colour),
                                        shown.c_str());
    if (drawn != nullptr && !id.empty()) {
      (*drawn)[id] = PlayerDrawnText{
          shown, playerRect(at, ImVec2(textWidth(font, shown), font->FontSize)), font->FontSize};
    }
  };
  return item;
}

// Entries as one: laid out as a row in the width the entry is given.
ToolbarItem playerRow(ToolbarItems items, bool flexible) {
  ToolbarItem item;
  // The size and the joined label are taken before the entries are moved into the Draw closure,
  // since `items` is empty after that. Entries without a label are skipped: "A", "" and "B" give
  // "A | B".
  item.Size = LayOutRow(items, 0).Size;
  item.Flexible = flexible;
  for (const ToolbarItem& i : items) {
    if (i.Label.empty()) continue;
    if (!item.Label.empty()) item.Label += " | ";
    item.Label += i.Label;
  }
  item.Draw = [items = std::move(items)](float width) { DrawRow(items, width); };
  return item;
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string PresentationUI::IdleText(bool allowed) const {
  // The order is the precedence: missing permission hides a pending file choice, and a pending
  // choice hides a start that is under way.
  if (!allowed) return i18n::T("Showing needs Assist on this computer.");
  if (file_ != nullptr) return i18n::T("Choosing a file…");
  if (working_) return i18n::F("Starting {name}…", "name", starting_);
  return i18n::T("Nothing shown · PNG, JPEG, MKV, MP4, MP3, OGG, FLAC");
}

std::string PresentationUI::StatusText(const presentation::State& state) const {
  // The key hint is the starting text for all modes besides "show" and "live", the empty mode
  // included. A live screen that is both covered and reopening reports the covering.
  std::string text = i18n::T("Space pause · ← →");
  if (state.Mode == "show") {
    text.clear();
  } else if (state.Mode == "live") {
    if (state.Covered) {
      text = i18n::F("Paused while a session window is on {screen}", "screen", state.Name);
    } else if (state.Reopening) {
      text = i18n::F("Paused until Windows lets {screen} be captured again", "screen", state.Name);
    } else {
      text = i18n::T("Live: the person sees this screen as you do");
    }
  }
  // Joins parts with " · " and then strips a separator that ended up in front. In mode "show" the
  // text starts empty, so a note "x" first gives " · x" and then "x"; after other text the
  // separator stays.
  const auto append = [&text](const std::string& part) {
    text += " · " + part;
    if (text.starts_with(" · ")) text.erase(0, std::string_view(" · ").size());
  };
  // Why sharing is not possible is told just while nothing is shown; once a mode is on, the line
  // belongs to that mode, the skipped files and the Sender's note.
  if (state.Mode.empty() && !share_why_.empty()) append(i18n::Known(share_why_));
  if (!skipped_.empty()) append(skipped_);
  if (!state.Note.empty()) append(state.Note);
  return text;
}

// During a drag the text follows the slider and not the playback: with a duration of 200 s and the
// slider at 0.25 it reads "0:50 / 3:20". The slider fields date from the last time it was drawn,
// because this text is built before the card is. A duration of 0 counts as unknown and gives the
// position alone; otherwise the position is held at the duration.
std::string PresentationUI::TimeText(const presentation::State& state) const {
  std::uint64_t p = state.Position;
  if (seek_.Dragging) {
    const double v = static_cast<double>(std::clamp(seek_.Value, 0.0f, 1.0f));
    p = static_cast<std::uint64_t>(static_cast<double>(state.Duration) * v);
  }
  if (state.Duration == 0) return PlayerTime(p);
  return PlayerTime(std::min(p, state.Duration)) + " / " + PlayerTime(state.Duration);
}

// ---------------------------------------------------------------- places

bool PresentationUI::Active() const { return sender_ != nullptr && !sender_->State().Mode.empty(); }

// PlaylistLayout relies on the sender test here: it uses sender_ without a check of its own once
// this returns true.
bool PresentationUI::PlaylistVisible() const {
  return open_ && sender_ != nullptr && playlist_.Open();
}

ToolbarItem PresentationUI::ToolbarButton(const toolkit::Metric& m, bool allowed) {
  // While something is shown the button stays even without permission. The card's Stop button does
  // not depend on `allowed` either, so what shows can still be ended from here.
  if (sender_ == nullptr || !(allowed || Active())) return {};
  ToolbarItem item = ToolbarActionButton(m, "player", i18n::T("Player"), open_, &button_);
  item.Size.x += m.Px(6);
  return item;
}

toolkit::Rect PresentationUI::PlaylistLayout(const toolkit::Metric& m, int width, int bottom,
                                             int top) {
  if (!PlaylistVisible()) return {};
  // The margins are 8 plain pixels, not dp. Where 480 dp are 480 px, a window 1000 px wide gives w
  // = 480 and x = 512, ending at 992; one 300 px wide gives w = 284 and x = 8. The lower bounds
  // keep size and place positive in a tiny window.
  const int w = std::max(1, std::min(m.Dp(kPlaylistMaxDp), width - 16));
  const int h = std::max(1, bottom - top - 8);
  const int x = std::max(8, width - w - 8);
  const int y = top;
  ImGui::SetCursorScreenPos(ImVec2(static_cast<float>(x), static_cast<float>(y)));
  const ImVec2 size = playlist_.Layout(m, music_, sender_->MusicState(),
                                       ImVec2(static_cast<float>(w), static_cast<float>(h)));
  // The place reported is built from the size the panel returned, which may differ from the size
  // it was offered.
  return toolkit::Rect{x, y, x + static_cast<int>(size.x), y + static_cast<int>(size.y)};
}

toolkit::Rect PresentationUI::Layout(const toolkit::Metric& m, int width, int height, bool allowed,
                                     std::string_view helper, toolkit::Color colour) {
  // The recorded rectangles and texts are dropped with the card, so that none of them outlives the
  // frame in which it was drawn.
  if (!open_ || sender_ == nullptr) {
    controls_.clear();
    drawn_.clear();
    return {};
  }
  return Bar(m, width, height, allowed, helper, colour, sender_->State());
}

// ---------------------------------------------------------------- the card

toolkit::Rect PresentationUI::Bar(const toolkit::Metric& m, int width, int height, bool allowed,
                                  std::string_view helper, toolkit::Color colour,
                                  const presentation::State& state) {
  // Cleared before the width test, so a window too narrow for the card also leaves no controls
  // behind. At one pixel per dp a width of 210 gives w = 194 and no card; 216 is the first width
  // that shows one.
  controls_.clear();
  drawn_.clear();
  // 1.
  const int w = std::min(m.Dp(kPlayerCardMaxDp), width - 16);
  if (w < m.Dp(kPlayerCardMinDp)) return {};
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float pad = m.Px(kPlayerCardInsetDp);
  const float inner = std::max(0.0f, static_cast<float>(w) - 2 * pad);
  // 2. Both lines are measured before the card is placed.
  inner_ = inner;
  // The order matters. Both lines read inner_, so it is set first, and firstLine must run before
  // secondLine because it stores first_line_width_, from which secondLine sizes the status text.
  // Nothing is drawn yet; the entries keep closures that DrawRow runs inside the panel.
  const ToolbarItems first = firstLine(m, allowed, helper, colour, state);
  const ToolbarItems second = secondLine(m, state);
  const float h1 = LayOutRow(first, inner).Size.y;
  const float h2 = LayOutRow(second, inner).Size.y;
  // The height is the two measured lines, the gap between them and the inset above and below,
  // limited to the window's height. The inner max keeps the upper limit at 0 or more, as
  // std::clamp is undefined when its limits are reversed.
  const int card_h =
      std::clamp(static_cast<int>(std::ceil(pad + h1 + m.Px(kPlayerLineGapDp) + h2 + pad)), 0,
                 std::max(height, 0));
  // 3.
  const int x = (width - w) / 2;
  const int y = height - card_h - m.Dp(kPlayerCardAboveDp);
  ImGui::SetCursorScreenPos(ImVec2(static_cast<float>(x), static_cast<float>(y)));
  toolkit::Panel(
      m, palette.Background, palette.Accent, 12,
      ImVec2(static_cast<float>(w), static_cast<float>(card_h)), [&] {
        ImGui::SetCursorScreenPos(ImVec2(x + pad, y + pad));
        DrawRow(first, inner);
        ImGui::SetCursorScreenPos(ImVec2(x + pad, y + pad + h1 + m.Px(kPlayerLineGapDp)));
        DrawRow(second, inner);
        return ImVec2(static_cast<float>(w), static_cast<float>(card_h));
      });
  const toolkit::Rect rect{x, y, x + w, y + card_h};
  // The last argument turns off clipping, so the test covers the whole card and not just the part
  // inside the clip rectangle that is current at this point.
  if (ImGui::IsMouseHoveringRect(ImVec2(static_cast<float>(x), static_cast<float>(y)),
                                 ImVec2(static_cast<float>(rect.X1), static_cast<float>(rect.Y1)),
                                 false)) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Arrow);
  }
  // 4.
  return rect;
}

// Measures now and draws later. The closure copies the style and the text but keeps `click` by
// reference, so the Clickable must live until the row is drawn. It therefore has to be a field of
// the player or of its panel, or an element of a container whose elements do not move.
ToolbarItem PresentationUI::button(const toolkit::Metric& m, const std::string& id,
                                   const std::string& text, bool marked, bool enabled,
                                   Clickable& click, float gap_dp) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  ToolButtonStyle style = ToolButtonStyleFor(palette, marked);
  if (!enabled) {
    style.Background = palette.Surface;
    style.Text = palette.MutedText;
  }
  const ImVec2 label = toolkit::TextSize(style.Font, text);
  ToolbarItem item;
  // The gap after the button is part of the entry's width, so rows need no separate space between
  // buttons. The rectangle recorded in Draw uses the size ToolButton returned instead of this one.
  item.Size = ImVec2(m.Px(style.LeftDp) + label.x + m.Px(style.RightDp) + m.Px(gap_dp),
                     m.Px(style.TopDp) + label.y + m.Px(style.BottomDp));
  item.Label = text;
  item.Draw = [this, m, id, text, style, enabled, &click](float) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (!enabled) ImGui::BeginDisabled();
    const ImVec2 size = ToolButton(m, "player-" + id, text, style, click);
    if (!enabled) ImGui::EndDisabled();
    // Disabled buttons are not recorded: an id missing from controls_ means that the button was
    // not drawn or could not be pressed.
    if (enabled) controls_[id] = playerRect(at, size);
  };
  return item;
}

ToolbarItems PresentationUI::firstLine(const toolkit::Metric& m, bool allowed,
                                       std::string_view helper, toolkit::Color colour,
                                       const presentation::State& state) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  ToolbarItems items;
  float measured = 0;
  // `measure` marks the entries that stand before the name: the tag, the four controls, the space
  // and the "▶ ". Their sum becomes first_line_width_. An entry added there without the flag would
  // shift the seek slider away from the name above it.
  const auto add = [&](ToolbarItem item, bool measure) {
    if (measure) measured += item.Size.x;
    items.push_back(std::move(item));
  };
  // 1. The helper's name tag.
  if (!helper.empty()) {
    const NameTagShape tag = NameTag(m, helper, colour);
    ToolbarItem item;
    // The entry is 10 dp wider than the tag as a gap to the next button; Draw paints the tag at
    // its own size.
    item.Size = ImVec2(tag.Size.x + m.Px(10), tag.Size.y);
    item.Label = std::string(helper);
    item.Draw = [tag](float) {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      tag.Draw(at, ImVec2(at.x + tag.Size.x, at.y + tag.Size.y));
    };
    add(std::move(item), true);
  }
  // 2. to 4.
  add(button(m, "select", i18n::T("Select"), false, allowed, show_), true);
  add(button(m, "folder", i18n::T("Folder"), false, allowed, folder_), true);
  // While the chooser is open or a screen is live the button stays usable, even if permission has
  // gone or a reason against sharing is set. In other cases it needs permission and an empty
  // share_why_.
  const bool share_marked = choosing_ || state.Mode == "live";
  const bool share_enabled = share_marked || (allowed && share_why_.empty());
  add(button(m, "share", i18n::T("Share screen"), share_marked, share_enabled, share_), true);
  // 5. The full-screen check box.
  {
    const std::string text = i18n::T("Full screen");
    ImFont* font = toolkit::FontFor(toolkit::FontRole::kCaption);
    const float box = m.Px(26);
    ToolbarItem item;
    item.Size =
        ImVec2(box + m.Px(4) + std::ceil(textWidth(font, text)), std::max(box, font->FontSize));
    item.Label = text;
    item.Draw = [this, m, text, font, box, allowed, palette, h = item.Size.y](float) {
      // One invisible button covers box and label, so a click on either counts. The click is
      // recorded in full_click_ and full_ is left alone, so the tick drawn below in this frame
      // still shows the old setting.
      const ImVec2 o = ImGui::GetCursorScreenPos();
      const ImVec2 size(box + m.Px(4) + textWidth(font, text), h);
      if (!allowed) ImGui::BeginDisabled();
      if (ImGui::InvisibleButton("##player-full", size)) full_click_.Click();
      if (!allowed) ImGui::EndDisabled();
      if (allowed) controls_["full"] = playerRect(o, size);
      ImDrawList* draw = ImGui::GetWindowDrawList();
      const toolkit::Color accent = allowed ? palette.Accent : palette.MutedText;
      const float inset = m.Px(4);
      // The square is inset by 4 dp on each side and centred in the entry's height: a 26 px box
      // gives a square of 18 px at one pixel per dp.
      const ImVec2 s0(o.x + inset, o.y + std::floor((h - box) / 2) + inset);
      const ImVec2 s1(o.x + box - inset, s0.y + box - 2 * inset);
      if (full_) {
        draw->AddRectFilled(s0, s1, toolkit::ToImColor(accent), m.Px(3));
        const float bw = s1.x - s0.x;
        // The tick's three points are fractions of the square's side, so it scales with the box.
        // With 18 px they lie near (4, 9), (8, 13) and (14, 5) from the upper left corner.
        draw->PathLineTo(ImVec2(s0.x + bw * 0.22f, s0.y + bw * 0.52f));
        draw->PathLineTo(ImVec2(s0.x + bw * 0.42f, s0.y + bw * 0.72f));
        draw->PathLineTo(ImVec2(s0.x + bw * 0.78f, s0.y + bw * 0.30f));
        draw->PathStroke(toolkit::ToImColor(palette.AccentText), 0, std::max(m.Px(2), 1.0f));
      } else {
        draw->AddRect(s0, s1, toolkit::ToImColor(accent), m.Px(3), 0, std::max(m.Px(2), 1.0f));
      }
      draw->AddText(font, font->FontSize,
                    ImVec2(o.x + box + m.Px(4), o.y + std::floor((h - font->FontSize) / 2)),
                    toolkit::ToImColor(allowed ? palette.Text : palette.MutedText), text.c_str());
    };
    add(std::move(item), true);
  }
  // 6.
  add(playerSpace(m.Px(10)), true);
  // 7. The middle.
  std::optional<std::size_t> chooser;
  // The chooser comes before the mode: while it is open, neither the name nor the idle text is
  // shown, though the mode's own buttons still follow.
  if (choosing_) {
    // An index and not a reference, because later additions can move the vector's storage.
    chooser = items.size();
    add(playerText(toolkit::FontRole::kCaption, i18n::T("Share which screen?"), palette.MutedText,
                   false, &drawn_, "chooser"),
        false);
    add(playerSpace(m.Px(8)), false);
    // Each button keeps a reference to its entry in choices_. That holds while the loop adds more
    // names, since a std::map does not move its elements on insertion.
    for (const screenshare::Screen& screen : offered_) {
      add(button(m, "screen-" + screen.Name, screen.Title(), false, true, Choice(screen.Name)),
          false);
    }
    // An empty flexible entry takes the spare width, which moves the buttons after it to the right
    // end.
    ToolbarItem rest = playerSpace(0);
    rest.Flexible = true;
    add(std::move(rest), false);
  } else if (!state.Mode.empty()) {
    add(playerText(toolkit::FontRole::kCaption, kPlayerShownMark, palette.Text, false), true);
    add(fileName(m, state), false);
  } else {
    add(playerText(toolkit::FontRole::kCaption, IdleText(allowed), palette.MutedText, true), false);
  }
  // 8. to 11.
  if (state.Mode == "play" || state.Mode == "slides") {
    add(button(m, "pause", state.Paused ? i18n::T("Play") : i18n::T("Pause"), false, true, pause_),
        false);
  }
  // A played list of more than one entry gets the same arrows as a slide show. fileName uses the
  // same condition to choose the "3 / 12" tag, so the two should change together.
  if (state.Mode == "slides" || (state.Mode == "play" && state.Slides > 1)) {
    add(button(m, "back", "‹", false, true, back_), false);
    add(button(m, "forward", "›", false, true, forward_), false);
  }
  if (state.Mode == "play") {
    constexpr int kSpeeds[3] = {1, 2, 4};
    for (int k = 0; k < 3; ++k) {
      add(button(m, "speed-" + std::to_string(kSpeeds[k]), fmt::format("{}×", kSpeeds[k]),
                 kSpeeds[k] == state.Speed, true, speeds_[k]),
          false);
    }
  }
  if (!state.Mode.empty()) add(button(m, "stop", i18n::T("Stop"), false, true, stop_), false);
  // The chooser's label gives way to the screen buttons: it keeps what the
  // rest of the line leaves and is cut there.
  if (chooser) {
    // With 880 px inside the card and 800 px taken by the other entries, a label of 130 px is
    // reduced to 80 px and cut by its Draw. If the others need 900 px, the difference is negative
    // and the label's width becomes 0.
    float others = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != *chooser) others += items[i].Size.x;
    }
    ToolbarItem& label = items[*chooser];
    label.Size.x = std::clamp(inner_ - others, 0.0f, label.Size.x);
  }
  first_line_width_ = static_cast<int>(measured);
  return items;
}

// A single played file or a shown picture uses name_, the player's own name for it. Slides, longer
// lists and live screens take the name from the Sender's state, as it can change while they run.
ToolbarItem PresentationUI::fileName(const toolkit::Metric& m, const presentation::State& state) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  std::string name = name_;
  std::string tag;
  if (state.Mode == "slides" || (state.Mode == "play" && state.Slides > 1)) {
    name = state.Name;
    tag = fmt::format("{} / {}", state.Slide, state.Slides);
  } else if (state.Mode == "live") {
    name = state.Name;
    if (state.Covered || state.Paused || state.Reopening) tag = i18n::T("paused");
  }
  ImFont* font = toolkit::FontFor(toolkit::FontRole::kCaption);
  ToolbarItem item;
  item.Size = ImVec2(0, font->FontSize);
  item.Flexible = true;
  item.Label = tag.empty() ? name : name + " " + tag;
  item.Draw = [this, m, font, name, tag, palette](float width) {
    // The tag first, so that the name leaves it its room.
    const float tag_w = tag.empty() ? 0 : m.Px(8) + textWidth(font, tag);
    // With 200 px and a tag that takes 38 px with its gap, the name gets 152 px, as 10 px stay
    // free on the right. The tag is drawn right behind the name as cut, not at the end of the
    // room.
    const float room = std::max(0.0f, width - m.Px(10) - tag_w);
    const std::string shown = playerCut(font, name, room);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddText(font, font->FontSize, at, toolkit::ToImColor(palette.Text), shown.c_str());
    const float name_w = textWidth(font, shown);
    drawn_["name"] =
        PlayerDrawnText{shown, playerRect(at, ImVec2(name_w, font->FontSize)), font->FontSize};
    if (!tag.empty()) {
      const ImVec2 tag_at(at.x + name_w + m.Px(8), at.y);
      draw->AddText(font, font->FontSize, tag_at, toolkit::ToImColor(palette.MutedText),
                    tag.c_str());
      drawn_["tag"] = PlayerDrawnText{
          tag, playerRect(tag_at, ImVec2(textWidth(font, tag), font->FontSize)), font->FontSize};
    }
  };
  return item;
}

ToolbarItem PresentationUI::statusLine(const toolkit::Metric& /*m*/,
                                       const presentation::State& state) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const std::string text = StatusText(state);
  if (text.empty()) {
    // A transparent space keeps the line's height.
    toolkit::Color clear = palette.MutedText;
    clear.A = 0;
    return playerText(toolkit::FontRole::kTiny, " ", clear, true);
  }
  return playerText(toolkit::FontRole::kTiny, text, palette.MutedText, true);
}

ToolbarItem PresentationUI::soundControls(const toolkit::Metric& m,
                                          const presentation::State& state) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  ToolbarItems items;
  items.push_back(playerSpace(m.Px(12)));
  // Sound can be controlled at normal speed alone. At another speed the button shows the reason in
  // place of "Mute", loses its mark even if sound_muted_ is set, and the slider is disabled with
  // it.
  const bool normal = state.Speed == 1;
  const std::string text =
      normal ? i18n::T("Mute")
             : i18n::F("No sound at {speed}×", "speed", std::to_string(state.Speed));
  items.push_back(button(m, "mute", text, sound_muted_ && normal, normal, mute_, 6));
  const bool enabled = !sound_muted_ && normal;
  const float h = m.Px(kPlayerSliderDp);
  ToolbarItem slider;
  slider.Size = ImVec2(m.Px(kPlayerVolumeDp), h);
  slider.Label = "volume";
  slider.Draw = [this, m, enabled, h, palette](float) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The flag is set here and not cleared: a change stays noted through later frames without
    // movement until it is taken.
    if (drawSlider(m, "##player-volume", volume_, m.Px(kPlayerVolumeDp), h, enabled, palette)) {
      volume_.Changed = true;
    }
    if (enabled) controls_["volume"] = playerRect(at, ImVec2(m.Px(kPlayerVolumeDp), h));
  };
  items.push_back(std::move(slider));
  return playerRow(std::move(items), false);
}

ToolbarItem PresentationUI::intervalControl(const toolkit::Metric& m) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  ToolbarItems items;
  // The buttons stop at the ends of the range: at 5 s "−" is disabled, at 30 s "+" is.
  items.push_back(button(m, "slower", "−", false, Seconds() > 5, slower_, 6));
  items.push_back(playerText(toolkit::FontRole::kCaption,
                             i18n::F("{seconds} s", "seconds", std::to_string(Seconds())),
                             palette.Text, false));
  items.push_back(playerSpace(m.Px(6)));
  items.push_back(button(m, "faster", "+", false, Seconds() < 30, faster_, 0));
  return playerRow(std::move(items), false);
}

ToolbarItems PresentationUI::secondLine(const toolkit::Metric& m,
                                        const presentation::State& state) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  // The right part is built first because its width decides how much room the left part gets; it
  // is appended after whichever left part was chosen.
  ToolbarItems right;
  right.push_back(playerSpace(m.Px(12)));
  right.push_back(intervalControl(m));
  right.push_back(playerSpace(m.Px(6)));
  right.push_back(button(m, "fade", i18n::T("Fade"), fade_, true, fade_turn_));
  right.push_back(button(m, "loop", i18n::T("Loop"), loop_, true, loop_button_));
  right.push_back(button(m, "musicbox", i18n::T("Musicbox"), playlist_.Open(), true,
                         playlist_.Buttons().Button, 0));

  ToolbarItems items;
  if (!message_.empty()) {
    // The message alone, wrapped in the room the right part leaves.
    float right_w = 0;
    // The label wraps in what the right part leaves, at least 1 px. A long message makes this
    // entry higher, and the whole card with it, since Bar measures the line before it places the
    // card.
    for (const auto& i : right) right_w += i.Size.x;
    const float room = std::max(1.0f, inner_ - right_w);
    const Label label =
        MakeLabel(toolkit::FontRole::kTiny, i18n::Known(message_), palette.Text, room);
    ToolbarItem item;
    item.Size = ImVec2(0, label.Size.y);
    item.Flexible = true;
    item.Label = i18n::Known(message_);
    item.Draw = [label](float) { label.Draw(ImGui::GetCursorScreenPos()); };
    items.push_back(std::move(item));
  } else if (music_playing_ && state.Mode != "play") {
    // Music beside a slide show or a picture has no speed of its own, so the controls get a state
    // with speed 1; passing `state` would let its speed disable them.
    presentation::State plain;
    plain.Speed = 1;
    items.push_back(statusLine(m, state));
    items.push_back(soundControls(m, plain));
  } else if (state.Mode == "play") {
    // The status stands under the first line's fixed part, so that the
    // slider starts under the name; where the line is short of room it
    // gives way, leaving the slider a usable length inside the card.
    ToolbarItems tail;
    tail.push_back(playerSpace(m.Px(6)));
    tail.push_back(playerText(toolkit::FontRole::kMonoTiny, TimeText(state), palette.Text, false,
                              &drawn_, "time"));
    if (state.Sound) tail.push_back(soundControls(m, state));
    // Adds up what must fit beside the status: 96 dp of slider, the tail and the right part. With
    // 880 px inside and 576 px taken, 304 px are left; a first line of 400 px would ask for 394,
    // so the status gets 304, while one of 280 px gives it 274.
    float taken = m.Px(kPlayerMinSeekDp);
    for (const auto& i : tail) taken += i.Size.x;
    for (const auto& i : right) taken += i.Size.x;
    ToolbarItem status = statusLine(m, state);
    // Made fixed, so that the seek slider is the one flexible entry and receives all the spare
    // width.
    status.Flexible = false;
    status.Size.x =
        std::max(0.0f, std::min(static_cast<float>(first_line_width_) - m.Px(6), inner_ - taken));
    items.push_back(std::move(status));
    // The seek slider takes the rest.
    const float h = m.Px(kPlayerSliderDp);
    ToolbarItem seek;
    seek.Size = ImVec2(0, h);
    seek.Flexible = true;
    seek.Label = "seek";
    // Without a known duration a slider position has no time to stand for, so the slider is
    // disabled and is not recorded.
    seek.Draw = [this, m, h, palette, known = state.Duration != 0](float width) {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      if (drawSlider(m, "##player-seek", seek_, width, h, known, palette)) seek_.Changed = true;
      if (known) controls_["seek"] = playerRect(at, ImVec2(width, h));
    };
    items.push_back(std::move(seek));
    for (auto& i : tail) items.push_back(std::move(i));
  } else {
    items.push_back(statusLine(m, state));
  }
  for (auto& i : right) items.push_back(std::move(i));
  return items;
}

// The slider is drawn by hand: the toolkit's own is as high as its font,
// and these stay within 16 dp.
bool PresentationUI::drawSlider(const toolkit::Metric& m, const char* id, PlayerSlider& slider,
                                float width, float height, bool enabled,
                                const toolkit::Palette& palette) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // InvisibleButton does not accept a size of zero, which a crowded row could hand over as the
  // width.
  const ImVec2 size(std::max(width, 1.0f), std::max(height, 1.0f));
  if (!enabled) ImGui::BeginDisabled();
  ImGui::InvisibleButton(id, size);
  const bool active = ImGui::IsItemActive();
  if (!enabled) ImGui::EndDisabled();
  bool changed = false;
  // The item stays active while the mouse button is held, even when the pointer leaves it, hence
  // the clamp. A pointer 50 px into a 200 px slider gives 0.25. Pressing where the value already
  // is does not count as a change.
  if (active) {
    const float v = std::clamp((ImGui::GetIO().MousePos.x - at.x) / size.x, 0.0f, 1.0f);
    changed = v != slider.Value;
    slider.Value = v;
  }
  // The old state is kept to notice the one frame in which a drag ends.
  const bool was = slider.Dragging;
  slider.Dragging = active;
  // The release sends the seek: the next frame must come.
  if (was && !slider.Dragging && invalidate_) invalidate_();

  ImDrawList* draw = ImGui::GetWindowDrawList();
  const toolkit::Color fill = enabled ? palette.Accent : palette.MutedText;
  // A height of 16 px gives a track of 4 px, a radius of 8 px and, at one pixel per dp, a knob of
  // radius 7. The track is inset by the radius at both ends so that the knob stays inside the
  // item: on 200 px it runs from 8 to 192, and 0.25 puts the knob at 54. A slider narrower than
  // two radii gets a track of no length instead of a reversed one.
  const float track = std::max(1.0f, std::round(size.y / 4));
  const float radius = std::floor(size.y / 2);
  const float x0 = at.x + radius;
  const float x1 = std::max(x0, at.x + size.x - radius);
  const float cy = at.y + std::floor(size.y / 2);
  const float v = std::clamp(slider.Value, 0.0f, 1.0f);
  const float gx = x0 + (x1 - x0) * v;
  draw->AddRectFilled(ImVec2(x0, cy - track / 2), ImVec2(x1, cy + track / 2),
                      toolkit::ToImColor(palette.Line), track / 2);
  draw->AddRectFilled(ImVec2(x0, cy - track / 2), ImVec2(gx, cy + track / 2),
                      toolkit::ToImColor(fill), track / 2);
  draw->AddCircleFilled(ImVec2(gx, cy), std::max(1.0f, radius - m.Px(1)), toolkit::ToImColor(fill));
  return changed;
}

}  // namespace quarn::remote_client
