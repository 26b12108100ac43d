// The viewer's process-wide handle on its local settings: the cached
// preferences record with field-by-field updates, per-computer choices,
// window placements, the media player's settings and the recent computers.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/computers/store.h"
#include "internal/preferences/preferences.h"
#include "internal/preferences/recent_computers.h"
#include "internal/windowstate/placement.h"

namespace quarn::preferences {

inline constexpr std::string_view kPlayerScope = "viewer:player";
inline constexpr std::size_t kMaxSongs = 1000;
inline constexpr std::size_t kMaxSongBytes = 4096;
// The longest playlist text SavePlayer can write: every song at its longest
// with every byte escaped to six ("\u003c"), quotes, commas and brackets.
inline constexpr std::size_t kMaxPlaylistBytes =
    kMaxSongs * (6 * kMaxSongBytes + 2) + (kMaxSongs - 1) + 2;
inline constexpr std::size_t kMaxRecentComputers = 5;
inline const base::Error ErrInvalidPlaylist{"invalid saved playlist"};

struct Player {
  std::vector<std::string> Songs{};  // file paths
  bool MusicLoop = false;
  bool SlideshowLoop = false;
  int Interval = 0;  // seconds between slides, 5..30, else 0
  bool Fade = false;

  bool operator==(const Player&) const = default;
};

// A song path worth keeping: non-empty, at most 4096 bytes, valid UTF-8.
bool ValidSong(std::string_view song);

class WindowStore;

// Loads the preferences (writing defaults or migrating on a new store) and
// opens the computers store at `path` for the life of the process.
base::Result<std::unique_ptr<WindowStore>> NewWindowStore(const std::filesystem::path& path);

// Lock order: mu_, then recent_mu_ or viewer_mu_, then the computers store's
// own lock. Snapshot takes only viewer_mu_, which no one holds over a write,
// so a window's frame never waits for the database.
class WindowStore {
 public:
  WindowStore(const WindowStore&) = delete;
  WindowStore& operator=(const WindowStore&) = delete;

  base::Status Close();
  // For callers that read or write scopes directly.
  std::shared_ptr<computers::Store> Database() const { return db_; }

  Viewer Snapshot();
  // Applies the fields in which `after` differs from `before` to the newest
  // cached record and stores it; on error the cache and the store keep the
  // previous record (Snapshot gives it).
  base::Result<Viewer> Update(const Viewer& before, const Viewer& after);

  // Per-computer choices by "key:" alias. On a read error the caller falls
  // back to the defaults: fast colour mode, bitrate level 1, no lock choice.
  base::Result<bool> HQ(std::string_view key_alias);
  base::Status SaveHQ(std::string_view key_alias, bool on);
  base::Result<int> Bitrate(std::string_view key_alias);
  // The saved choice, or nothing when none was saved.
  base::Result<std::optional<bool>> LockOnEnd(std::string_view key_alias);
  base::Status SaveLockOnEnd(std::string_view key_alias, bool on);

  // A saved placement with width and height above 0, else nothing.
  base::Result<std::optional<windowstate::Placement>> Placement(std::string_view scope);
  base::Status SavePlacement(std::string_view scope, const windowstate::Placement& placement);

  // What was read, together with the error of a later step: the loop and
  // fade flags stay usable when only the playlist fails.
  std::pair<preferences::Player, base::Status> Player();
  // Whether an error of Player says the stored settings themselves are
  // damaged (so that writing new ones repairs them), rather than that the
  // store could not be read just then.
  static bool DamagedPlayer(const base::Error& err);
  base::Status SavePlayer(const std::vector<std::string>& songs, bool music_loop,
                          bool slideshow_loop, int interval, bool fade);

  // The recent computers that have a name, newest first.
  base::Result<std::vector<RecentComputer>> RecentComputers();
  // Records a successful connection to an address without details.
  base::Status Connected(std::string_view address);
  // Records a successful connection with the computer's details.
  base::Status ConnectedComputer(std::string_view address, std::string_view name, bool relay,
                                 bool helvo, std::string_view ip, std::string_view key);
  // A relayed computer's new IP address, by the "key:" alias of its agent.
  base::Status RecentIP(std::string_view key_alias, std::string_view ip);

 private:
  friend base::Result<std::unique_ptr<WindowStore>> NewWindowStore(const std::filesystem::path&);
  WindowStore(std::shared_ptr<computers::Store> db, Viewer viewer)
      : db_(std::move(db)), viewer_(std::move(viewer)) {}

  base::Result<std::vector<std::string>> readRecent();
  base::Result<std::vector<RecentComputer>> readRecentComputers();
  base::Status saveRecentComputers(std::vector<RecentComputer> list);  // holds mu_

  std::mutex mu_;  // serialises Update and the recent-list writers
  std::shared_ptr<computers::Store> db_;
  std::mutex viewer_mu_;  // guards viewer_, only for a copy in or out
  Viewer viewer_;
  std::mutex recent_mu_;  // guards the recent-computers cache
  bool computers_loaded_ = false;
  std::vector<RecentComputer> computers_;
};

}  // namespace quarn::preferences
