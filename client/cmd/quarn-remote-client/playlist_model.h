// The Musicbox's song list and the player's other stored settings (music
// loop, slide-show loop, interval, fade), kept in the window-state store.
// One model serves the whole process: every window's player and playlist
// panel edit it, and the Musicbox reads it as its Playlist.
//
// Threads: every method may run on any thread. The Musicbox's thread calls
// Songs and Loop while a window's frame loop edits. Saving never happens
// under the model's lock, and never on the caller's thread when a save
// runner is given (a save may wait out SQLite's busy time-out).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/preferences/window_store.h"
#include "internal/presentation/sender.h"

namespace quarn::remote_client {

class PlaylistModel final : public presentation::Playlist {
 public:
  // Starts a function off the frame loop (the application's workers).
  using SaveRunner = std::function<void(std::function<void()>)>;
  // Without a runner every save runs on the thread that made the change.
  explicit PlaylistModel(SaveRunner run = {});

  // Reads the stored settings, once: later calls, and calls without a
  // store, do nothing. Until then nothing is saved and the list is empty.
  void Load(std::shared_ptr<preferences::WindowStore> store);

  std::vector<std::string> Songs() override;  // a copy
  bool Loop() override;
  // (interval in seconds, 0 when none was stored; fade).
  std::pair<int, bool> SlideshowLook();
  bool SlideshowLoop();

  // Applies `edit` and saves the whole settings record.
  void Change(const std::function<void(preferences::Player&)>& edit);

  struct Added {
    int Count = 0;
    // For the status line, to be shown through i18n::Known; empty: none.
    std::string Message;
  };
  // Appends the sound files among `paths` (folders give theirs), each path
  // once, up to kMaxSongs.
  Added Add(const std::vector<std::string>& paths);
  // Deletes every entry equal to `path`.
  void Remove(const std::string& path);

  // Returns once every save asked for so far has ended.
  void Flush();

 private:
  // The saves of one model, one after another; the newest record wins.
  // Shared with the worker that drains it, which may outlive a window.
  struct SaveQueue {
    std::mutex Mu;
    std::condition_variable Idle;
    std::shared_ptr<preferences::WindowStore> Store;
    std::optional<preferences::Player> Pending;  // guarded by Mu
    std::uint64_t PendingSeq = 0;                // guarded by Mu
    bool Running = false;                        // guarded by Mu
  };
  static void drainSaves(const std::shared_ptr<SaveQueue>& queue);
  void save(std::uint64_t seq, preferences::Player copy);

  const SaveRunner run_;
  std::mutex mu_;  // guards value_, loaded_, seq_ and saves_
  preferences::Player value_;
  bool loaded_ = false;
  std::uint64_t seq_ = 0;  // raised by every change, so an older copy never overwrites a newer
  std::shared_ptr<SaveQueue> saves_;
};

}  // namespace quarn::remote_client
