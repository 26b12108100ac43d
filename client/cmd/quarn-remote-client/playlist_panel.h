// The Musicbox's playlist panel: a card in which the person adds songs
// (files or a folder, chosen in the desktop's file chooser), removes them,
// starts one, and drives the Musicbox (play or pause, back, forward, stop,
// loop). Each window's player keeps one panel over the process's one
// PlaylistModel.
//
// Frame loop only: Update once a frame before Layout; a choice's result is
// handed back on the frame loop (the window's inbox) and taken by the next
// Update while the panel is open.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <imgui.h>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/media_picker.h"
#include "client/cmd/quarn-remote-client/playlist_model.h"
#include "client/internal/toolkit/geometry.h"
#include "internal/presentation/options.h"
#include "internal/presentation/sender.h"

namespace quarn::remote_client {

struct PlaylistRow {
  Clickable Play;    // the song's name
  Clickable Remove;  // its "×"
};

// The panel's own buttons; `Button` is drawn by the player bar.
struct PlaylistButtons {
  Clickable Button;
  Clickable Add;
  Clickable Folder;
  Clickable Loop;
  Clickable Play;
  Clickable Stop;
  Clickable Back;
  Clickable Forward;
  Clickable Close;
};

class PlaylistPanel {
 public:
  // Sends a Musicbox operation ("music-next" ...) through the player.
  using ChangeHook =
      std::function<void(const std::string& operation, const presentation::Options& options)>;
  // Starts the Musicbox at a song ("" for the beginning) through the player.
  using StartHook = std::function<void(const std::string& song)>;
  // Starts a choice of songs (`folder`: one folder) and later calls
  // `deliver` once, on the frame loop, with its result.
  using PickHook =
      std::function<void(bool folder, std::function<void(PickedPresentation)> deliver)>;

  // `change` is empty while there is no session to send to, `start` while
  // starting is not allowed or a start is still pending, `pick` while no
  // choice can be made. `music` is the Sender's MusicState.
  void Update(PlaylistModel& model, const ChangeHook& change, const StartHook& start,
              const PickHook& pick, const presentation::State& music);
  // Draws the card at the cursor in `size` px and returns its size.
  ImVec2 Layout(const toolkit::Metric& m, PlaylistModel& model, const presentation::State& music,
                ImVec2 size);
  // The play button's label and the status line, as Layout draws them.
  std::string PlayText(const presentation::State& music) const;
  std::string StatusText(PlaylistModel& model, const presentation::State& music) const;
  // The path's row, made when missing.
  PlaylistRow& Row(const std::string& path);

  bool Open() const { return open_; }
  bool Picking() const { return picking_ != nullptr; }
  const std::string& Message() const { return message_; }
  // A Musicbox start failed: its error in the status line.
  void SetMessage(std::string message) { message_ = std::move(message); }
  PlaylistButtons& Buttons() { return buttons_; }
  std::size_t Rows() const { return rows_.size(); }

 private:
  bool open_ = false;
  PlaylistButtons buttons_;
  std::map<std::string, PlaylistRow> rows_;
  // The running choice's result, filled in when it arrives; null when no
  // choice is pending.
  std::shared_ptr<std::optional<PickedPresentation>> picking_;
  std::string message_;  // shown through i18n::Known; empty: none
  // Whether the Musicbox ran at the last Update: Layout draws what Update saw.
  bool running_ = false;
};

}  // namespace quarn::remote_client
