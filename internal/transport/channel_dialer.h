// The channel dialer shared by Dial and DialUpdate: gets a channel's stream,
// runs TLS with the agent check and the protocol check, and for session
// channels the hello exchange. Internal to this folder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/proto/core_messages.h"
#include "internal/transport/dial.h"
#include "internal/transport/peer.h"

namespace quarn::transport {

// Application protocol names of the two kinds of connection.
std::string SessionProtocol();  // "quarn-remote/48"
inline constexpr std::string_view kUpdateProtocol = "quarn-remote-update/1";

// The start-up reader refuses larger frames before reading them.
inline constexpr std::uint32_t kMaxStartupPayload = 16384;

// A dialler's own errors are network errors: the errno of an operation on a
// connection, a time-out, a closed or ended stream, an ended context, or a
// failed look-up. A LAN dialer's refusal of its own, and the errno of a file
// operation, are none of these.
bool IsNetworkError(const base::Error& err);

// One frame of the agent before the channel is accepted: the protocol byte
// and a size bound are checked before the payload is read.
base::Result<proto::MessagePtr> ReadStartup(base::Stream& s);

// Text form of an unexpected message for error texts.
std::string DescribeMessage(const proto::Message& m);

class ChannelDialer {
 public:
  ChannelDialer(DialOptions options, std::string protocol);

  // Stream, deadlines, TLS, protocol and certificate checks of one channel
  // (role r, attempt a). The stream keeps the handshake deadline; the caller
  // clears it. The end of ctx closes the stream while this runs.
  base::Result<base::StreamPtr> OpenStream(const base::Context& ctx, proto::ChannelRole role,
                                           std::uint64_t attempt);

  // OpenStream followed by the hello exchange: an accepted session channel.
  base::Result<std::shared_ptr<Peer>> OpenChannel(const base::Context& ctx, proto::ChannelRole role,
                                                  std::uint64_t attempt, const SessionID& id);

  // Sends the channel's hello on peer and checks the agent's hello and its
  // answer; on success the stream's deadlines are cleared.
  base::Status HelloExchange(Peer& peer, proto::ChannelRole role, const SessionID& id);

  // The agent key accepted on the first non-sync channel.
  std::string RecordedKey() const;
  // The agent's hello on the video channel.
  std::optional<proto::Hello> AgentHello() const;
  const DialOptions& Options() const { return options_; }

 private:
  base::Result<base::StreamPtr> connect(const base::Context& ctx, proto::ChannelRole role,
                                        std::uint64_t attempt, bool& relayed);
  base::Result<base::StreamPtr> secure(const base::Context& ctx, base::StreamPtr raw,
                                       proto::ChannelRole role);
  base::Error mismatch() const;

  const DialOptions options_;
  const std::string protocol_;
  const std::string pin_identity_;

  mutable std::mutex mu_;
  std::string recorded_key_;                 // guarded by mu_
  std::string selected_address_;             // guarded by mu_
  std::optional<proto::Hello> agent_hello_;  // guarded by mu_
};

}  // namespace quarn::transport
