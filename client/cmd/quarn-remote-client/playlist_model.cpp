/*
 * Keeps the player settings in memory behind one lock and writes them to the store as whole
 * records. Load fills the values and, unless the read failed for a reason other than damage,
 * creates the save queue. Each edit goes through Change, which numbers a copy and hands it to the
 * queue. At most one drain works on the queue at a time, and Flush waits for it to finish.
 */
#include "client/cmd/quarn-remote-client/playlist_model.h"

#include <algorithm>

#include "client/internal/i18n/i18n.h"
#include "internal/base/log.h"
#include "internal/presentation/media_files.h"

namespace quarn::remote_client {

namespace {

const base::Logger kPlaylistLog{"PLAYER"};

}  // namespace

PlaylistModel::PlaylistModel(SaveRunner run) : run_(std::move(run)) {}

void PlaylistModel::Load(std::shared_ptr<preferences::WindowStore> store) {
  if (store == nullptr) return;
  std::lock_guard lock(mu_);
  if (loaded_) return;
  // Set before the read, so a failed read is not tried again.
  loaded_ = true;
  auto [player, status] = store->Player();
  if (!status) kPlaylistLog.Printf("playlist: {}", status.error());
  // Taken even after an error: the flags and interval stay usable, and the
  // next change overwrites a damaged playlist.
  value_ = std::move(player);
  if (!status && !preferences::WindowStore::DamagedPlayer(status.error())) {
    // The store could not be read just then (busy, failing): what it holds
    // may be good, and this run's changes must not replace it.
    kPlaylistLog.Printf("playlist: this run's changes are not saved");
    return;
  }
  saves_ = std::make_shared<SaveQueue>();
  saves_->Store = std::move(store);
}

std::vector<std::string> PlaylistModel::Songs() {
  std::lock_guard lock(mu_);
  return value_.Songs;
}

bool PlaylistModel::Loop() {
  std::lock_guard lock(mu_);
  return value_.MusicLoop;
}

std::pair<int, bool> PlaylistModel::SlideshowLook() {
  std::lock_guard lock(mu_);
  return {value_.Interval, value_.Fade};
}

bool PlaylistModel::SlideshowLoop() {
  std::lock_guard lock(mu_);
  return value_.SlideshowLoop;
}

void PlaylistModel::Change(const std::function<void(preferences::Player&)>& edit) {
  preferences::Player copy;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // Runs under the non-recursive mu_, so an edit must not call back into this model.
    edit(value_);
    if (saves_ == nullptr) return;
    copy = value_;
    // Numbered under the same lock as the copy, so a higher number includes all earlier edits.
    seq = ++seq_;
  }
  save(seq, std::move(copy));
}

void PlaylistModel::save(std::uint64_t seq, preferences::Player copy) {
  std::shared_ptr<SaveQueue> queue;
  {
    std::lock_guard lock(mu_);
    queue = saves_;
  }
  bool start = false;
  {
    std::lock_guard lock(queue->Mu);
    // Two threads' changes may arrive here in either order: keep the newer.
    if (seq > queue->PendingSeq) {
      queue->Pending = std::move(copy);
      queue->PendingSeq = seq;
    }
    if (!queue->Running && queue->Pending) {
      queue->Running = true;
      start = true;
    }
  }
  if (!start) return;
  if (run_) {
    // The job holds the queue, not the model. The runner must run it, or Running stays true and
    // Flush keeps waiting.
    run_([queue] { drainSaves(queue); });
  } else {
    drainSaves(queue);
  }
}

void PlaylistModel::drainSaves(const std::shared_ptr<SaveQueue>& queue) {
  for (;;) {
    preferences::Player p;
    {
      std::lock_guard lock(queue->Mu);
      if (!queue->Pending) {
        // Cleared under the lock that found Pending empty, so a concurrent save either leaves its
        // record to this loop or starts a new drain.
        queue->Running = false;
        queue->Idle.notify_all();
        return;
      }
      p = std::move(*queue->Pending);
      // A moved-from optional still holds a value; without the reset the loop would not end.
      queue->Pending.reset();
    }
    if (auto st =
            queue->Store->SavePlayer(p.Songs, p.MusicLoop, p.SlideshowLoop, p.Interval, p.Fade);
        !st) {
      kPlaylistLog.Printf("playlist not saved: {}", st.error());
    }
  }
}

void PlaylistModel::Flush() {
  std::shared_ptr<SaveQueue> queue;
  {
    std::lock_guard lock(mu_);
    queue = saves_;
  }
  if (queue == nullptr) return;
  std::unique_lock lock(queue->Mu);
  // Pending is already empty while a write is under way, so Running must be checked too.
  queue->Idle.wait(lock, [&] { return !queue->Running && !queue->Pending; });
}

PlaylistModel::Added PlaylistModel::Add(const std::vector<std::string>& paths) {
  auto sounds = presentation::Sounds(paths);
  if (!sounds) return {0, sounds.error().Message()};
  if (sounds->empty()) return {0, std::string(i18n::Mark("No MP3, OGG or FLAC files there."))};
  int added = 0;
  bool full = false;
  Change([&](preferences::Player& p) {
    for (const std::string& s : *sounds) {
      // Tested before the limit, so a duplicate does not report a full list. With one place left
      // and two new paths, the result is a count of 1 plus the message.
      if (std::find(p.Songs.begin(), p.Songs.end(), s) != p.Songs.end()) continue;
      if (p.Songs.size() >= preferences::kMaxSongs) {
        full = true;
        continue;
      }
      p.Songs.push_back(s);
      ++added;
    }
  });
  if (!full) return {added, ""};
  return {added, i18n::N(static_cast<std::int64_t>(preferences::kMaxSongs),
                         "The playlist holds {n} song.", "The playlist holds {n} songs.")};
}

void PlaylistModel::Remove(const std::string& path) {
  Change([&](preferences::Player& p) { std::erase(p.Songs, path); });
}

}  // namespace quarn::remote_client
