// The relayed route to one computer as the session transport dials it: the
// video and control channels handed out once each, and sync channels over
// the same relay session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/relay/conn.h"
#include "internal/relay/viewer.h"

namespace quarn::relay {

inline const base::Error ErrChannelTaken{"relayed channel already taken"};
inline const base::Error ErrRouteNotReady{"desktop route is not ready"};

// Safe for concurrent callers; the opening runs under the pair's lock, so a
// second Channel waits for the first one's Connect.
class Pair {
 public:
  Pair(std::shared_ptr<Viewer> viewer, std::string agent)
      : viewer_(std::move(viewer)), agent_(std::move(agent)) {}
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // The first call, whichever channel it asks for, connects through the
  // viewer; its error is kept and returned by every later call. Each
  // channel is handed out once.
  base::Result<base::StreamPtr> Channel(const base::Context& ctx, bool video);
  // Closes the channels not handed out; sync channels can still be opened.
  void Close();
  // A sync channel of the opened route.
  base::Result<base::StreamPtr> Sync(const base::Context& ctx, std::uint64_t attempt);

 private:
  const std::shared_ptr<Viewer> viewer_;
  const std::string agent_;

  std::mutex mu_;  // guards all below
  bool opened_ = false;
  std::optional<base::Error> err_;
  std::unique_ptr<Conn> video_;
  std::unique_ptr<Conn> other_;
  SyncDialer route_;
};

}  // namespace quarn::relay
