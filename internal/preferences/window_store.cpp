/*
 * Keeps one Viewer record in memory and reads and writes settings in the computers store.
 * NewWindowStore loads the record and opens the store; Snapshot copies it out under viewer_mu_
 * alone, while Update merges a caller's changes into it, checks the result, writes it and only
 * then replaces the cached copy. The per-computer choices and window placements use neither the
 * cache nor this class's mutexes: each call goes straight to the store, in a scope made of a fixed
 * prefix and the caller's key. Values missing there become defaults or an empty optional, not
 * errors.
 */
#include "internal/preferences/window_store.h"

#include <string>

namespace quarn::preferences {

namespace {

constexpr std::string_view kInvalidPreference = "invalid viewer preference";

// The prefix keeps settings of one computer apart: "bitrate:" with the alias "key:ee" gives
// "bitrate:key:ee".
std::string scoped(std::string_view prefix, std::string_view key) {
  return std::string(prefix) + std::string(key);
}

int valueOr(const computers::IntSettings& s, const char* name, int fallback) {
  auto it = s.find(name);
  return it == s.end() ? fallback : it->second;
}

}  // namespace

base::Result<std::unique_ptr<WindowStore>> NewWindowStore(const std::filesystem::path& path) {
  QUARN_ASSIGN_OR_RETURN(Viewer viewer, LoadViewer(path));
  QUARN_ASSIGN_OR_RETURN(auto db, computers::Store::Open(path));
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  return std::unique_ptr<WindowStore>(new WindowStore(std::move(db), std::move(viewer)));
}

// Later reads through the store fail, but Snapshot still answers from the cached record.
base::Status WindowStore::Close() { return db_->Close(); }

Viewer WindowStore::Snapshot() {
  std::lock_guard lock(viewer_mu_);
  return viewer_;
}

base::Result<Viewer> WindowStore::Update(const Viewer& before, const Viewer& after) {
  // Held to the end, so two updates cannot both merge into the same old record and lose one's
  // change.
  std::lock_guard lock(mu_);
  Viewer next = Snapshot();
  // Only what this caller changed is applied, so a window holding an older
  // record never undoes another window's change.
  auto take = [&](auto Viewer::*field) {
    if (before.*field != after.*field) next.*field = after.*field;
  };
  take(&Viewer::ListView);
  take(&Viewer::Statistics);
  take(&Viewer::InputHint);
  take(&Viewer::Scale);
  take(&Viewer::ControllerName);
  take(&Viewer::FullscreenPinned);
  take(&Viewer::FullscreenOffset);
  take(&Viewer::RemotePointer);
  take(&Viewer::ScreenShortcuts);
  take(&Viewer::SyncPanel);
  take(&Viewer::SyncHigh);
  take(&Viewer::CommandAsControl);
  take(&Viewer::Theme);
  if (before.ComputersFilter != after.ComputersFilter) {
    // An unusable filter is replaced, not refused: one of 600 characters becomes empty, in the
    // cache as in the store.
    next.ComputersFilter = preferences::ComputersFilter(after.ComputersFilter);
  }
  if (before.Language != after.Language) next.Language = preferences::Language(after.Language);

  // A name that is too long fails the whole update here, before anything is written; the cleaned
  // form goes only into the texts below.
  QUARN_ASSIGN_OR_RETURN(std::string name, preferences::ControllerName(next.ControllerName));
  // The merged record is checked as a whole, so a Theme of 3 also discards a valid Statistics
  // change made in the same call.
  if (next.Scale < 0 || next.Scale > 2 || next.Theme < 0 || next.Theme > 2 ||
      next.FullscreenOffset < -kMaxFullscreenOffset ||
      next.FullscreenOffset > kMaxFullscreenOffset) {
    return base::Fail(std::string(kInvalidPreference));
  }
  computers::TextMap texts = {
      {"controller_name", name},
      {"computers_filter", next.ComputersFilter},
      {"language", next.Language},
  };
  // Runs without viewer_mu_, so Snapshot stays quick during a slow write; a failure returns before
  // the cache is touched.
  QUARN_RETURN_IF_ERROR(db_->SetPreferences(kViewerScope, Values(next), texts));
  {
    // The name as the caller gave it; the store holds it trimmed.
    std::lock_guard viewer(viewer_mu_);
    viewer_ = next;
  }
  return next;
}

base::Result<bool> WindowStore::HQ(std::string_view key_alias) {
  QUARN_ASSIGN_OR_RETURN(auto s, db_->Settings(scoped("quality:", key_alias)));
  return valueOr(s, "hq", 0) == 1;
}

base::Status WindowStore::SaveHQ(std::string_view key_alias, bool on) {
  return db_->SetSettings(scoped("quality:", key_alias), {{"hq", on ? 1 : 0}});
}

base::Result<int> WindowStore::Bitrate(std::string_view key_alias) {
  QUARN_ASSIGN_OR_RETURN(auto s, db_->Settings(scoped("bitrate:", key_alias)));
  // A missing level and one outside 0..2 both read as 1: a stored 7 or -1 gives 1, while 0 and 2
  // are kept.
  int level = valueOr(s, "level", 1);
  return level >= 0 && level <= 2 ? level : 1;
}

base::Result<std::optional<bool>> WindowStore::LockOnEnd(std::string_view key_alias) {
  QUARN_ASSIGN_OR_RETURN(auto s, db_->Settings(scoped("lock:", key_alias)));
  auto it = s.find("on");
  // Keeps "never chosen" distinct from a saved "off", which is stored as 0.
  if (it == s.end()) return std::optional<bool>();
  return std::optional<bool>(it->second == 1);
}

base::Status WindowStore::SaveLockOnEnd(std::string_view key_alias, bool on) {
  return db_->SetSettings(scoped("lock:", key_alias), {{"on", on ? 1 : 0}});
}

base::Result<std::optional<windowstate::Placement>> WindowStore::Placement(std::string_view scope) {
  QUARN_ASSIGN_OR_RETURN(auto s, db_->Settings(scoped("window:", scope)));
  windowstate::Placement p{
      .X = valueOr(s, "x", 0),
      .Y = valueOr(s, "y", 0),
      .Width = valueOr(s, "width", 0),
      .Height = valueOr(s, "height", 0),
      .DPI = valueOr(s, "dpi", 0),
      .WorkX = valueOr(s, "work_x", 0),
      .WorkY = valueOr(s, "work_y", 0),
      .Maximized = valueOr(s, "maximized", 0) == 1,
  };
  // A missing size was read as 0 above, so an unsaved scope ends here too; negative positions are
  // valid and pass.
  if (p.Width <= 0 || p.Height <= 0) return std::optional<windowstate::Placement>();
  return std::optional<windowstate::Placement>(p);
}

base::Status WindowStore::SavePlacement(std::string_view scope, const windowstate::Placement& p) {
  return db_->SetSettings(scoped("window:", scope), {
                                                        {"x", p.X},
                                                        {"y", p.Y},
                                                        {"width", p.Width},
                                                        {"height", p.Height},
                                                        {"dpi", p.DPI},
                                                        {"work_x", p.WorkX},
                                                        {"work_y", p.WorkY},
                                                        {"maximized", p.Maximized ? 1 : 0},
                                                    });
}

}  // namespace quarn::preferences
