// A relayed channel as a byte stream: binary WebSocket messages in, frames of
// at most 32768 bytes out, emulated read deadlines, pings answered, and a
// polite close. The session transport dials over it as over a TLS socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/relayed_stream.h"
#include "internal/base/stream.h"
#include "internal/relay/websocket.h"

namespace quarn::relay {

// One end of a relayed channel.
struct Addr {
  std::string Relay;  // the relay ID: Address of the endpoint
  std::string Host;   // the relay host
  std::string Peer;   // key fingerprint of this end

  std::string Network() const { return "relay"; }
  std::string String() const { return "via " + Host; }
  bool operator==(const Addr&) const = default;
};

inline constexpr std::size_t kMaxDataMessage = 32768;
inline constexpr std::size_t kIncomingFrames = 16;

inline const base::Error ErrInvalidDataMessage{"relay sent an invalid data message"};
inline const base::Error ErrNoSyncRoute{"no relay sync route"};

// Opens a sync channel over the same relay route: (token, attempt number).
using SyncDialer =
    std::function<base::Result<base::StreamPtr>(const base::Context&, std::uint64_t attempt)>;

struct ConnOptions {
  SyncDialer SyncDial;
  std::uint64_t Attempt = 0;  // of a sync channel, else 0
  std::string Session;        // the relay session the channel belongs to
  // A channel with neither data nor pings for this long fails.
  std::chrono::nanoseconds Idle = std::chrono::seconds(60);
  // The close frame follows Close after this long.
  std::chrono::nanoseconds CloseDelay = std::chrono::milliseconds(300);
  // Times the idle limit and the close delay; the real clock when null.
  base::Clock* Clock = nullptr;
};

// Made by newConn (conn_internal.h). Threads: the pump, which reads the
// socket into a queue of frames, and for the few moments of the polite close
// a closer started by a timer of the clock once the close delay has passed.
class Conn final : public base::Stream, public base::RelayedStream {
 public:
  // Closes and waits for the polite close to finish (about 300 ms after
  // Close, at most about 1.3 s; on a fake clock, until it passes the delay).
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  base::Result<std::size_t> Write(base::ByteView data) override;
  // Always succeeds; effective once.
  base::Status Close() override;
  void SetReadDeadline(std::optional<base::SteadyTime> deadline) override;
  void SetWriteDeadline(std::optional<base::SteadyTime> deadline) override;
  // Network "relay"; the address is the relay ID.
  base::Addr LocalAddr() const override { return {local_.Network(), local_.Relay}; }
  base::Addr RemoteAddr() const override { return {remote_.Network(), remote_.Relay}; }

  const Addr& Local() const { return local_; }
  const Addr& Remote() const { return remote_; }
  // The key fingerprint of the far end.
  const std::string& RelayPeer() const override { return remote_.Peer; }
  std::uint64_t Attempt() const { return options_.Attempt; }
  const std::string& Session() const { return options_.Session; }

  // A new sync channel over this channel's relay route; ErrNoSyncRoute when
  // the channel has none or the attempt is 0.
  base::Result<base::StreamPtr> DialSync(const base::Context& ctx, std::uint64_t attempt);

 private:
  friend std::unique_ptr<Conn> newConn(WebSocketPtr ws, Addr local, Addr remote,
                                       ConnOptions options);
  Conn(WebSocketPtr ws, Addr local, Addr remote, ConnOptions options);

  void pump();
  void finish(base::Error err);
  // Notes data or a ping: the channel is alive.
  void touch();
  void checkIdle();
  void stopIdle();
  void startCloser();
  void closeNow();
  base::Result<std::size_t> writeFrames(base::ByteView data);

  WebSocketPtr ws_;
  const Addr local_;
  const Addr remote_;
  const ConnOptions options_;
  base::Clock& clock_;
  // On clock_; written by the pump and the socket's ping handler.
  std::atomic<base::SteadyTime> last_active_;

  // Guards everything below; never held across socket calls.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Bytes> incoming_;
  bool incoming_closed_ = false;
  std::optional<base::Error> read_err_;  // set before incoming_closed_
  base::Bytes current_;
  std::size_t current_off_ = 0;
  bool closed_ = false;
  // A whole write is under way: writes, and the close frame after them, take
  // turns on it. A flag under mu_ rather than a timed mutex, so that the
  // closing task can give up on a writer stuck without a deadline by a
  // timed wait the race checker sees (its timed mutex lock is invisible to
  // g++ 12's ThreadSanitizer).
  bool writing_ = false;
  std::optional<base::SteadyTime> read_deadline_;
  std::optional<base::SteadyTime> write_deadline_;
  // Fires at the idle limit; moved on from its own callback while the
  // channel lives.
  base::Timer idle_timer_;
  bool idle_stopped_ = false;
  base::Timer close_timer_;
  bool close_done_ = false;

  std::jthread closer_;
  std::jthread pump_;
};

}  // namespace quarn::relay
