/*
 * Turns clicks into playlist changes and Musicbox operations, and draws the card that collects
 * those clicks. Layout hands the Clickables in buttons_ and rows_ to the widgets; the next Update
 * takes the clicks from them, edits the model and calls the hooks. Update also stores running_,
 * which Layout, PlayText and StatusText read, so it has to come first in a frame. A file choice
 * travels through a shared slot in picking_, filled by the picker's callback and emptied by a
 * later Update. The helpers at the top measure buttons before drawing, so Layout can decide
 * whether two groups share a line.
 */
#include "client/cmd/quarn-remote-client/playlist_panel.h"

#include <algorithm>
#include <set>
#include <vector>

#include "client/cmd/quarn-remote-client/assist_bar.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

constexpr float kPlaylistRadiusDp = 12;
constexpr float kPlaylistInsetDp = 14;
constexpr float kPlaylistHeaderGapDp = 8;
constexpr float kPlaylistStatusGapDp = 8;
constexpr float kPlaylistListGapDp = 10;
constexpr float kPlaylistButtonGapDp = 6;
constexpr float kPlaylistRowGapDp = 2;
constexpr float kPlaylistRowRadiusDp = 6;
constexpr const char* kPlaylistCurrentMark = "▶ ";

// One button of the rows: its text and state, measured before drawing so
// that the two groups can share a line.
struct PlaylistButtonSpec {
  const char* ID;
  std::string Text;
  bool Selected;
  bool Enabled;
  // Not owned; Layout points it at a member of the panel's buttons_.
  Clickable* Click;
};

// Measures with the default ToolButtonStyle, while playlistGroup draws with ToolButtonStyleFor.
// The two must agree on font and paddings, or buttons would overlap or drift apart.
ImVec2 playlistButtonSize(const toolkit::Metric& m, const PlaylistButtonSpec& b) {
  const ToolButtonStyle style;
  const ImVec2 label = toolkit::TextSize(style.Font, b.Text);
  return ImVec2(m.Px(style.LeftDp) + label.x + m.Px(style.RightDp),
                m.Px(style.TopDp) + label.y + m.Px(style.BottomDp));
}

// The group's width, the space after its last button left out.
ImVec2 playlistGroupSize(const toolkit::Metric& m, const std::vector<PlaylistButtonSpec>& group) {
  ImVec2 size(0, 0);
  for (const auto& b : group) {
    const ImVec2 s = playlistButtonSize(m, b);
    size.x += s.x + m.Px(kPlaylistButtonGapDp);
    size.y = std::max(size.y, s.y);
  }
  // Each button added a gap after itself, so one is taken off again: widths 40, 50 and 60 with a
  // gap of 6 sum to 168 and give 162. An empty group would come to -6 and is held at 0.
  size.x = std::max(size.x - m.Px(kPlaylistButtonGapDp), 0.0f);
  return size;
}

void playlistGroup(const toolkit::Metric& m, const toolkit::Palette& p, ImVec2 at, float height,
                   const std::vector<PlaylistButtonSpec>& group) {
  float x = at.x;
  for (const auto& b : group) {
    const ImVec2 s = playlistButtonSize(m, b);
    // Centres a lower button in the line, on a whole-pixel offset: a 25 px button in a 30 px line
    // starts 2 px down.
    ImGui::SetCursorPos(ImVec2(x, at.y + std::floor((height - s.y) / 2)));
    ToolButtonStyle style = ToolButtonStyleFor(p, b.Selected);
    if (!b.Enabled) {
      style.Background = p.Surface;
      style.Text = p.MutedText;
      ImGui::BeginDisabled();
    }
    ToolButton(m, b.ID, b.Text, style, *b.Click);
    if (!b.Enabled) ImGui::EndDisabled();
    x += s.x + m.Px(kPlaylistButtonGapDp);
  }
}

// The last element of a path, cut with "…" to fit `width` px.
std::string playlistName(ImFont* font, const std::string& path, float width) {
  std::string name =
      path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  // A path ending in "/" has no last element, so the whole path is shown instead.
  if (name.empty()) name = path;
  auto fits = [&](const std::string& s) {
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, s.c_str()).x <= width;
  };
  if (fits(name)) return name;
  while (!name.empty()) {
    // Cut one whole UTF-8 character.
    std::size_t cut = name.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    // For a name ending in "é" (bytes C3 A9) `cut` steps back from A9 to C3, so both bytes go and
    // no broken character is drawn.
    name.resize(cut);
    if (fits(name + "…")) return name + "…";
  }
  // Reached when even the ellipsis is too wide; it is returned all the same, so the row is never
  // blank.
  return "…";
}

}  // namespace

// References into a std::map stay valid while other rows are added, until Update erases this one.
// A path listed twice shares one row.
PlaylistRow& PlaylistPanel::Row(const std::string& path) { return rows_[path]; }

std::string PlaylistPanel::PlayText(const presentation::State& music) const {
  return running_ && !music.Paused ? i18n::T("Pause") : i18n::T("Play");
}

// The first case that applies wins: the panel's own message, then the running Musicbox's note, the
// hint for an empty list, and last the count, with "paused" where it fits. A paused Musicbox with
// a note therefore shows the note.
std::string PlaylistPanel::StatusText(PlaylistModel& model,
                                      const presentation::State& music) const {
  const auto count = static_cast<std::int64_t>(model.Songs().size());
  if (!message_.empty()) return i18n::Known(message_);
  if (running_ && !music.Note.empty()) return music.Note;
  if (count == 0) return i18n::T("Music beside your pictures, or on its own · MP3, OGG, FLAC");
  if (running_ && music.Paused) return i18n::N(count, "{n} song · paused", "{n} songs · paused");
  return i18n::N(count, "{n} song", "{n} songs");
}

void PlaylistPanel::Update(PlaylistModel& model, const ChangeHook& change, const StartHook& start,
                           const PickHook& pick, const presentation::State& music) {
  // Takes all waiting clicks, so two in one frame leave the panel as it was. Opening and closing
  // by this button both drop the old message.
  while (buttons_.Button.Clicked()) {
    open_ = !open_;
    message_.clear();
  }
  // Includes the test for a usable hook, so code below may call `change` after checking running_
  // alone. Set before the early return, so it stays current while the panel is closed.
  running_ = music.Mode == "music" && static_cast<bool>(change);
  if (!open_) return;
  // The rest of this Update still runs; the early return above takes effect from the next one. The
  // message is kept.
  if (buttons_.Close.Clicked()) open_ = false;

  if (picking_ != nullptr && picking_->has_value()) {
    PickedPresentation picked = std::move(**picking_);
    // Released before the buttons are handled, so a click on Add or Folder in this same Update can
    // start a new choice.
    picking_.reset();
    if (picked.Err) {
      message_ = picked.Err->Message();
    } else if (!picked.Paths.empty()) {
      // No error and no paths means the choice was cancelled, which changes nothing here. Add can
      // both add songs and return a message, for instance when the list fills up part of the way.
      const auto added = model.Add(picked.Paths);
      message_ = added.Message;
      if (added.Count > 0 && running_) change("music-update", {});
    }
  }

  for (const auto& [button, folder] : {std::pair{&buttons_.Add, false}, {&buttons_.Folder, true}}) {
    while (button->Clicked()) {
      // The click is used up without effect, so it cannot start a second choice later. With both
      // buttons clicked in one frame, Add wins because it comes first.
      if (picking_ != nullptr || !pick) continue;
      message_.clear();
      auto slot = std::make_shared<std::optional<PickedPresentation>>();
      // Set before `pick` is called, so the choice already counts as pending if the result comes
      // at once. The callback holds the slot and not the panel, so a late result is harmless after
      // the panel has gone.
      picking_ = slot;
      pick(folder, [slot](PickedPresentation picked) { *slot = std::move(picked); });
    }
  }

  while (buttons_.Loop.Clicked()) {
    model.Change([](preferences::Player& p) { p.MusicLoop = !p.MusicLoop; });
  }
  while (buttons_.Play.Clicked()) {
    if (running_) {
      change(music.Paused ? "music-resume" : "music-pause", {});
    } else if (start) {
      message_.clear();
      start("");
    }
  }
  // Operations go out in this order, whatever order the clicks came in. Clicks made while nothing
  // runs are taken and dropped, so they cannot act on a Musicbox started later.
  for (const auto& [button, operation] : {std::pair{&buttons_.Stop, "music-stop"},
                                          {&buttons_.Back, "music-prev"},
                                          {&buttons_.Forward, "music-next"}}) {
    while (button->Clicked()) {
      if (running_) change(operation, {});
    }
  }

  // A copy, so that removing songs from the model does not disturb the loop.
  const std::vector<std::string> songs = model.Songs();
  for (const std::string& path : songs) {
    PlaylistRow& row = Row(path);
    while (row.Remove.Clicked()) {
      model.Remove(path);
      // One skip is sent even when the path was listed twice: both entries share the row, and its
      // click is used up on the first pass.
      if (running_ && path == music.Song) change("music-next", {});
    }
    while (row.Play.Clicked()) {
      if (running_) {
        presentation::Options options;
        options.Song = path;
        change("music-play", options);
      } else if (start) {
        message_.clear();
        start(path);
      }
    }
  }
  // Uses the copy taken before the removals, so the row of a song removed just now stays until the
  // next Update.
  const std::set<std::string> listed(songs.begin(), songs.end());
  std::erase_if(rows_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

ImVec2 PlaylistPanel::Layout(const toolkit::Metric& m, PlaylistModel& model,
                             const presentation::State& music, ImVec2 size) {
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const std::vector<std::string> songs = model.Songs();
  const bool loop = model.Loop();
  const std::string play_text = PlayText(music);

  return toolkit::Panel(m, toolkit::UiOverlay(), p.Line, kPlaylistRadiusDp, size, [&] {
    const ImVec2 origin = ImGui::GetCursorPos();
    const float inset = m.Px(kPlaylistInsetDp);
    // The lower bounds of 1 px here and below keep sizes positive on a very small card. ImGui
    // gives zero and negative child sizes a meaning of their own.
    const float inner = std::max(size.x - 2 * inset, 1.0f);
    // With no automatic spacing, positions come from `y` and `left` alone. It is popped at the end
    // of the lambda, so an early return in between would leave the style stack unbalanced.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    float y = origin.y + inset;
    const float left = origin.x + inset;

    // Header: the title, and "×" at the right.
    PlaylistButtonSpec close{"playlist-close", "×", false, true, &buttons_.Close};
    const ImVec2 close_size = playlistButtonSize(m, close);
    ImFont* title_font = toolkit::FontFor(toolkit::FontRole::kBody);
    const std::string title = i18n::T("Musicbox");
    // The draw list takes screen coordinates, while `left` and `y` are local to the window; hence
    // the window position is added and the scroll offset taken off.
    ImGui::GetWindowDrawList()->AddText(
        title_font, title_font->FontSize,
        ImVec2(ImGui::GetWindowPos().x + left - ImGui::GetScrollX(),
               ImGui::GetWindowPos().y + y - ImGui::GetScrollY() +
                   std::floor((close_size.y - title_font->FontSize) / 2)),
        toolkit::ToImColor(p.Text), title.c_str());
    playlistGroup(m, p, ImVec2(left + inner - close_size.x, y), close_size.y, {close});
    y += close_size.y + m.Px(kPlaylistHeaderGapDp);

    // The two button groups: on one line when both fit.
    const bool can_pick = picking_ == nullptr;
    const std::vector<PlaylistButtonSpec> first{
        {"playlist-add", i18n::T("Add"), false, can_pick, &buttons_.Add},
        {"playlist-folder", i18n::T("Folder"), false, can_pick, &buttons_.Folder},
        {"playlist-loop", i18n::T("Loop"), loop, true, &buttons_.Loop},
    };
    // Play stays enabled while the Musicbox runs, even over an empty list, so it can still be
    // paused.
    const std::vector<PlaylistButtonSpec> second{
        {"playlist-back", "‹", false, running_, &buttons_.Back},
        {"playlist-play", play_text, running_, running_ || !songs.empty(), &buttons_.Play},
        {"playlist-forward", "›", false, running_, &buttons_.Forward},
        {"playlist-stop", i18n::T("Stop"), false, running_, &buttons_.Stop},
    };
    const ImVec2 a = playlistGroupSize(m, first), b = playlistGroupSize(m, second);
    // With 392 px inside, groups of 150 and 180 px and a 6 px gap need 336 and share the line;
    // with 232 px inside they wrap.
    if (a.x + m.Px(kPlaylistButtonGapDp) + b.x <= inner) {
      const float h = std::max(a.y, b.y);
      playlistGroup(m, p, ImVec2(left, y), h, first);
      playlistGroup(m, p, ImVec2(left + inner - b.x, y), h, second);
      y += h;
    } else {
      playlistGroup(m, p, ImVec2(left, y), a.y, first);
      y += a.y + m.Px(kPlaylistButtonGapDp);
      // Right-aligned like the one-line case, but never further left than the card's inset when
      // the group is too wide.
      playlistGroup(m, p, ImVec2(left + std::max(inner - b.x, 0.0f), y), b.y, second);
      y += b.y;
    }
    y += m.Px(kPlaylistStatusGapDp);

    // The status line.
    const std::string status = StatusText(model, music);
    const Label line = MakeLabel(toolkit::FontRole::kTiny, status, p.MutedText, inner);
    ImGui::SetCursorPos(ImVec2(left, y));
    line.Draw(ImGui::GetCursorScreenPos());
    // The measured height is used, so a taller status line pushes the list down and shortens it.
    y += line.Size.y + m.Px(kPlaylistListGapDp);

    // The song list, in the remaining height.
    const float list_height = std::max(origin.y + size.y - inset - y, 1.0f);
    ImGui::SetCursorPos(ImVec2(left, y));
    if (ImGui::BeginChild("##playlist-songs", ImVec2(inner, list_height), false,
                          ImGuiWindowFlags_NoBackground)) {
      // Room for the scrollbar is kept even when none shows, so rows do not change width as the
      // list grows.
      const float width = std::max(inner - ImGui::GetStyle().ScrollbarSize, 1.0f);
      ImFont* font = toolkit::FontFor(toolkit::FontRole::kCaption);
      const ToolButtonStyle remove_style{
          toolkit::FontRole::kCaption, kPlaylistRowRadiusDp, 3, 3, 8, 8, p.Surface, p.MutedText};
      for (const std::string& path : songs) {
        PlaylistRow& row = Row(path);
        const bool current = running_ && path == music.Song;
        // The 16 here and the 6 in remove_h match remove_style's 8 + 8 and 3 + 3; change them
        // together.
        const float remove_w = m.Px(16) + toolkit::TextSize(toolkit::FontRole::kCaption, "×").x;
        const float row_h = m.Px(12) + font->FontSize;
        const ImVec2 row_min = ImGui::GetCursorScreenPos();
        const ImVec2 row_max(row_min.x + width, row_min.y + row_h);
        ImDrawList* draw = ImGui::GetWindowDrawList();
        if (current) {
          draw->AddRectFilled(row_min, row_max, toolkit::ToImColor(p.Surface),
                              m.Px(kPlaylistRowRadiusDp));
        }
        const float name_w = std::max(width - remove_w, 1.0f);
        // Built from the path and not the index, so a row keeps its identity when songs above it
        // are removed.
        const std::string id = "##playlist-song-" + path;
        // Covers the name alone and leaves the "×" its own area. The click is passed on to the row
        // for the next Update to act on.
        if (ImGui::InvisibleButton(id.c_str(), ImVec2(name_w, row_h))) row.Play.Click();
        float text_x = row_min.x + m.Px(8);
        const float text_y = row_min.y + m.Px(6);
        // 8 at each side: a name area of 300 px at scale 1 leaves 284 for the text, less the mark
        // on the current row.
        float room = name_w - m.Px(16);
        if (current) {
          draw->AddText(font, font->FontSize, ImVec2(text_x, text_y), toolkit::ToImColor(p.Accent),
                        kPlaylistCurrentMark);
          const float mark =
              font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, kPlaylistCurrentMark).x;
          text_x += mark;
          room -= mark;
        }
        const std::string name = playlistName(font, path, std::max(room, 1.0f));
        draw->AddText(font, font->FontSize, ImVec2(text_x, text_y), toolkit::ToImColor(p.Text),
                      name.c_str());
        const float remove_h = m.Px(6) + toolkit::TextSize(toolkit::FontRole::kCaption, "×").y;
        ImGui::SetCursorScreenPos(
            ImVec2(row_min.x + name_w, row_min.y + std::floor((row_h - remove_h) / 2)));
        ToolButton(m, "playlist-remove-" + path, "×", remove_style, row.Remove);
        if (ImGui::IsMouseHoveringRect(row_min, row_max))
          ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // Placed from the row's own corner, so it does not matter where the remove button left the
        // cursor.
        ImGui::SetCursorScreenPos(ImVec2(row_min.x, row_max.y + m.Px(kPlaylistRowGapDp)));
      }
      // Moving the cursor submits no item; this empty one makes the scrollable content reach the
      // end of the last row.
      ImGui::Dummy(ImVec2(0, 0));
    }
    // ImGui requires EndChild even when BeginChild returned false, so it stands outside the `if`.
    ImGui::EndChild();
    ImGui::PopStyleVar();
    return size;
  });
}

}  // namespace quarn::remote_client
