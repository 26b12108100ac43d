// Opening a session with a remote agent: a video and a control channel bound
// to one 16-byte session identifier, each a TLS 1.3 stream with its own hello
// exchange and acceptance, and on demand sync channels for folder sync. The
// stream under a channel is a TCP connection to one of the agent's addresses
// (directly or through a LAN dialer) or a stream the caller hands over (a
// relayed channel).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/homegroup/membership.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/version.h"
#include "internal/transport/peer.h"
#include "internal/transport/pins.h"

namespace quarn::transport {

// The agent speaks another protocol number (or no matching application
// protocol). The viewer explains it with a release notice.
inline const base::Error ErrProtocolMismatch{fmt::format(
    "Please update Quarn Zirare on both computers to protocol {}.", proto::kProtocolVersion)};
inline const base::Error ErrUpdateTooOld{
    "This agent is too old to be updated from the viewer. Update it by hand once; later updates "
    "can come from the viewer."};
inline const base::Error ErrNoSyncConnection{"this session has no sync connection"};

// The agent refused the session.
struct RefusalError {
  std::uint8_t Code = 0;
  std::string Text;
  std::string Message() const { return fmt::format("agent refused ({}): {}", Code, Text); }
};

using SessionID = std::array<std::uint8_t, 16>;

// Time limits of a dial. Tests shorten them.
struct DialLimits {
  // TCP connect, per address.
  std::chrono::nanoseconds Connect = std::chrono::seconds(2);
  // Handshake, hello and status answer on channels this package connects...
  std::chrono::nanoseconds DirectHandshake = std::chrono::seconds(5);
  // ...and on channels the caller hands over (relayed).
  std::chrono::nanoseconds RelayedHandshake = std::chrono::seconds(10);
  // How long a pending session waits for the remote user's decision.
  std::chrono::nanoseconds Pending = std::chrono::seconds(500);
  // Write deadline of every Send on the channels' peers.
  std::chrono::nanoseconds PeerWrite = Peer::kWriteTimeout;
};

using StreamDialer =
    std::function<base::Result<base::StreamPtr>(const base::Context&, const std::string& address)>;

struct DialOptions {
  // The viewer's home-group membership for this route. Without
  // ConfirmFirstUse the agent is trusted by its member certificate and the
  // viewer presents its own.
  std::shared_ptr<const homegroup::Identity> HomeGroup;
  // Loading the membership failed; Dial returns this at once.
  std::optional<base::Error> HomeError;
  // A route to a computer outside the home group: members are refused and a
  // first meeting is reported for review instead of pinned silently.
  bool ConfirmFirstUse = false;
  // Replaces the plain TCP connect for each address (the LAN-access gate).
  StreamDialer DialLAN;
  // Client certificate presented to the agent.
  std::optional<base::tls::KeyPair> Certificate;
  // Picks the client certificate once the agent's key fingerprint is known;
  // nullopt falls back to Certificate.
  std::function<std::optional<base::tls::KeyPair>(const std::string& agent_key)> CertificateFor;
  // Candidate addresses ("host:port"), tried in order; Address when empty.
  std::vector<std::string> Addresses;
  std::string Address;
  // The computer's identity in the pin store; Address when empty.
  std::string Identity;
  // Diagnostic mode: plain streams, no TLS and no key check.
  bool DebugNoTLS = false;
  std::shared_ptr<transport::Pins> Pins;
  // Template of every channel's hello; Role and SessionID are filled in.
  proto::Hello Hello;
  // The agent is asking its user.
  std::function<void()> OnPending;
  // Called once per session after the video channel's handshake with the
  // agent's key fingerprint; an error aborts the dial.
  std::function<base::Status(const std::string& agent_key)> OnVerifiedPeer;
  // Supplies a channel's stream instead of connecting (relayed route).
  std::function<base::Result<base::StreamPtr>(const base::Context&, proto::ChannelRole)> Channel;
  // Supplies a sync channel's stream by attempt number (relayed route).
  std::function<base::Result<base::StreamPtr>(const base::Context&, std::uint64_t attempt)>
      SyncChannel;
  // Agent key fingerprint this route requires, or empty.
  std::string ExpectedKey;
  // The session may open sync channels.
  bool Sync = false;
  DialLimits Limits;
};

class ChannelDialer;
using SyncDialFunc = std::function<base::Result<std::shared_ptr<Peer>>(const base::Context&)>;

// An open session. The owner ends it with Close (the destructor does too).
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::shared_ptr<Peer> Video;
  const std::shared_ptr<Peer> Control;
  const SessionID ID;
  // The agent's hello on the video channel: the remote computer's names,
  // QuarnID, description, codecs and session kind.
  const proto::Hello AgentHello;
  // Ends when the session ends; derived from the context given to Dial.
  const base::Context Context;

  // Cancels Context and closes the video and control streams. Runs once;
  // later calls, from any task, do nothing. Sync channels stay open.
  void Close();

  // Asks the agent for a sync channel with SyncOpen on the control channel
  // and returns the function that opens the channel of that request.
  base::Result<SyncDialFunc> RequestSync();
  // Opens a sync channel with attempt number 0, without SyncOpen.
  base::Result<std::shared_ptr<Peer>> DialSync(const base::Context& ctx);

 private:
  struct Closer;
  Session(std::shared_ptr<Peer> video, std::shared_ptr<Peer> control, const SessionID& id,
          proto::Hello agent_hello, base::Context ctx, std::shared_ptr<Closer> closer,
          std::shared_ptr<ChannelDialer> sync_dialer);
  SyncDialFunc syncDialer(std::uint64_t attempt) const;

  const std::shared_ptr<Closer> closer_;
  // Present when the session was dialled with Sync.
  const std::shared_ptr<ChannelDialer> sync_dialer_;
  std::mutex sync_mu_;
  std::uint64_t sync_attempts_ = 0;  // guarded by sync_mu_

  friend base::Result<std::shared_ptr<Session>> Dial(const base::Context&, DialOptions);
  // Tests reach the end of the attempt counter without 2^64 requests.
  friend struct SessionTestAccess;
};

// Opens the video channel, then the control channel, and returns once both
// are accepted, or with the first error; nothing of a failed dial stays open.
// ctx bounds the dial and the life of the session.
base::Result<std::shared_ptr<Session>> Dial(const base::Context& ctx, DialOptions options);

}  // namespace quarn::transport
