#include "client/cmd/quarn-remote-client/lock_setting.h"

#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

#include "client/cmd/quarn-remote-client/logs.h"
#include "client/internal/i18n/i18n.h"

namespace quarn::remote_client {

namespace {

const base::Logger kLockSendLog{"LOCK"};

constexpr std::string_view kLockNotSaved =
    i18n::Mark("Could not save this computer’s lock choice.");
constexpr std::string_view kLockNotLoaded =
    i18n::Mark("Could not load this computer’s lock choice.");

// Nothing goes out on a connection that has ended.
void sendLockChoice(viewer::Connection& connection, bool lock) {
  if (connection.Done().Done()) return;
  if (auto st = connection.SetLock(lock); !st) kLockSendLog.Printf("{}", st.error());
}

}  // namespace

bool LockSetting::isApplied(const std::shared_ptr<viewer::Connection>& connection) const {
  return has_applied_ && !applied_.owner_before(connection) && !connection.owner_before(applied_);
}

void LockSetting::dropLoad() {
  if (load_) load_->store(true);
  load_.reset();
  // An outcome already on its way to the page is not taken either.
  ++generation_;
}

void LockSetting::Leaving() { load_.reset(); }

void LockSetting::Update(ViewerSettings& page,
                         const std::shared_ptr<viewer::Connection>& connection,
                         const std::shared_ptr<preferences::WindowStore>& store,
                         const std::string& peer, StoreLane& writes) {
  // A read still under way for a connection that is gone or replaced
  // neither sends nor reaches the page.
  if (has_applied_ && (!connection || !isApplied(connection))) dropLoad();
  // 1.
  if (!connection) {
    applied_.reset();
    has_applied_ = false;
    page.LockOffered = false;
    page.LockLoading = false;
    (void)page.LockOnEndChanged();
    return;
  }
  // 2.
  const auto [offered, by_default] = connection->LockOffer();
  page.LockOffered = offered && !page.HelvoSession;
  if (!page.LockOffered) {
    (void)page.LockOnEndChanged();
    return;
  }
  // 3. Stored first, then sent, whether storing failed or not.
  if (isApplied(connection)) {
    if (!page.LockOnEndChanged()) return;
    const bool lock = page.LockOnEnd;
    writes.Post([&page, store, peer, connection, lock]() -> std::function<void()> {
      base::Status saved = base::Ok();
      if (store && !peer.empty()) saved = store->SaveLockOnEnd(peer, lock);
      if (!saved) kSettingsLog.Printf("lock save: {}", saved.error());
      sendLockChoice(*connection, lock);
      if (saved) return {};
      return [&page] { page.ErrorText = std::string(kLockNotSaved); };
    });
    return;
  }
  // 4. A connection not handled yet: its stored choice, else the agent's.
  applied_ = connection;
  has_applied_ = true;
  const std::uint64_t generation = ++generation_;
  load_ = std::make_shared<std::atomic<bool>>(false);
  page.LockOnEnd = by_default;
  page.LockLoading = true;
  (void)page.LockOnEndChanged();
  writes.Post([this, &page, store, peer, connection, by_default, generation,
               dropped = load_]() -> std::function<void()> {
    if (dropped->load()) return {};
    std::optional<bool> stored;
    bool failed = false;
    if (store && !peer.empty()) {
      auto read = store->LockOnEnd(peer);
      if (read) {
        stored = *read;
      } else {
        failed = true;
        kSettingsLog.Printf("lock load: {}", read.error());
      }
    }
    // The connection went while the store was read.
    if (dropped->load()) return {};
    const bool lock = stored.value_or(by_default);
    sendLockChoice(*connection, lock);
    return [this, &page, lock, failed, generation] {
      if (generation != generation_) return;
      page.LockOnEnd = lock;
      page.LockLoading = false;
      if (failed) page.ErrorText = std::string(kLockNotLoaded);
    };
  });
}

}  // namespace quarn::remote_client
