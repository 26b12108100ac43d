// The per-computer choice to lock the remote computer when the viewer
// leaves: offered while the agent sent its lock offer (never in a Helvo
// session), read from the store for each new connection and sent to it,
// and each toggle stored and then sent.
//
// Threading: Update runs in the window's frame on the main thread (and once
// more when the window leaves the session). The store's read and writes and
// the connection's sends run one after another on the window's store lane,
// in the order they were asked for, and the leave behind them; their
// outcomes come back to the page on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/cmd/quarn-remote-client/store_lane.h"
#include "client/cmd/quarn-remote-client/viewer_settings.h"
#include "client/internal/viewer/connection.h"
#include "internal/preferences/window_store.h"

namespace quarn::remote_client {

class LockSetting {
 public:
  // One frame: `connection` is the window's (null: none), `peer` the
  // identity its choice is stored under, `store` the window store (null:
  // nothing is read or stored).
  void Update(ViewerSettings& page, const std::shared_ptr<viewer::Connection>& connection,
              const std::shared_ptr<preferences::WindowStore>& store, const std::string& peer,
              StoreLane& writes);

  // The connection whose stored choice was loaded and sent; null when none.
  std::shared_ptr<viewer::Connection> Applied() const { return applied_.lock(); }

  // The window leaves the connection of the last Update: a read of its
  // choice still under way is sent to it all the same (the leave, queued
  // behind it, says the choice last); only its outcome on the page is
  // dropped.
  void Leaving();

 private:
  bool isApplied(const std::shared_ptr<viewer::Connection>& connection) const;
  // Cancels the read under way, if any, and drops its outcome.
  void dropLoad();

  // Compared by owner, so a connection made where an ended one was is new.
  std::weak_ptr<viewer::Connection> applied_;
  bool has_applied_ = false;
  // Outcomes of an earlier connection's load are dropped.
  std::uint64_t generation_ = 0;
  // Set when the read under way is dropped; shared with its job on the
  // store lane. Null when no read can still be dropped.
  std::shared_ptr<std::atomic<bool>> load_;
};

}  // namespace quarn::remote_client
