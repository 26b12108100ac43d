// One open channel of a session: whole frames of the session protocol over a
// stream, with a send that many tasks may call at once, a time bound on every
// write, byte counters for the statistics and the arrival time of the
// message being read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/proto/message.h"

namespace quarn::transport {

class Peer {
 public:
  // A sender whose stream is stuck holds up the peer's other senders for at
  // most this long.
  static constexpr std::chrono::seconds kWriteTimeout{10};

  explicit Peer(base::StreamPtr conn, std::chrono::nanoseconds write_timeout = kWriteTimeout);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Writes m as exactly one frame with one write call, under the write lock
  // and the write deadline. Safe for any number of concurrent callers.
  base::Status Send(const proto::Message& m);

  // Reads the next frame. One reader at a time; a reader that wants a time
  // bound sets the read deadline on Conn() first.
  base::Result<proto::MessagePtr> Receive();

  // Sends a clipboard text as one numbered transfer of pieces; transfers of
  // one peer follow one another and are numbered 1, 2, 3, ...
  base::Status SendClipboard(std::string_view text);

  // The stream (TLS, or plain in diagnostic mode). Its owner closes it.
  base::Stream& Conn() const { return *conn_; }
  // Closes the stream; blocked reads and writes return.
  base::Status Close() { return conn_->Close(); }

  // Bytes read through Receive and written through Send since the peer was
  // made. Readable from any task.
  std::uint64_t ReadBytes() const { return read_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t WrittenBytes() const { return written_bytes_.load(std::memory_order_relaxed); }

  // When the first bytes of the message being received arrived; nullopt
  // until then. For the reading task only.
  std::optional<base::SteadyTime> MessageStarted() const { return message_started_; }

  // The agent's certificates from the channel's TLS state (empty on a plain
  // stream).
  base::tls::Chain PeerCertificates() const;

 private:
  class Forwarding;
  class CountingReader;
  class CountingWriter;

  const base::StreamPtr conn_;
  const std::chrono::nanoseconds write_timeout_;
  std::atomic<std::uint64_t> read_bytes_{0};
  std::atomic<std::uint64_t> written_bytes_{0};
  std::optional<base::SteadyTime> message_started_;
  // Two locks on purpose: write_mu_ makes one frame one write, and other
  // senders' frames may go between the pieces of a clipboard transfer;
  // clipboard_mu_ keeps the pieces of one transfer, and the transfers'
  // numbers, in order.
  std::mutex write_mu_;
  // Taken before write_mu_ (through Send) for a whole clipboard transfer.
  std::mutex clipboard_mu_;
  std::uint64_t clipboard_id_ = 0;  // guarded by clipboard_mu_
};

}  // namespace quarn::transport
