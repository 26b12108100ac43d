// The agent-update connection: the session dial's channels, TLS and agent
// check under the update protocol name, each stream opened with an update
// open frame instead of a hello. What travels afterwards belongs to the agent
// update.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/transport/dial.h"

namespace quarn::transport {

class UpdateConn {
 public:
  UpdateConn(base::StreamPtr main, base::StreamPtr companion, std::string agent_key)
      : Main(std::move(main)), Companion(std::move(companion)), AgentKey(std::move(agent_key)) {}
  UpdateConn(const UpdateConn&) = delete;
  UpdateConn& operator=(const UpdateConn&) = delete;

  // Closes the companion stream when present, then the main stream; returns
  // the main stream's close error. Safe to call again and from another task:
  // later calls close nothing and return base::ErrClosed, as a closed
  // stream's operations do (the streams themselves answer a second Close
  // with success).
  base::Status Close();

  // Carries the update exchange (channel role 2).
  const base::StreamPtr Main;
  // Role 1; present only on relayed routes (Channel set in the options).
  const base::StreamPtr Companion;
  // The agent's key fingerprint as the certificate check accepted it.
  const std::string AgentKey;

 private:
  std::atomic<bool> closed_{false};
};

// Opens the update connection and sends the open frames; request is the main
// channel's request ("status" or "update"). Hello, OnPending, SyncChannel and
// Sync of the options play no part.
base::Result<std::unique_ptr<UpdateConn>> DialUpdate(const base::Context& ctx,
                                                     std::string_view request, DialOptions options);

}  // namespace quarn::transport
