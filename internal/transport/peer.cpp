/*
 * Gives a byte stream whole-message sending and receiving. Send and Receive each put a short-lived
 * adapter between the frame code and the stream, and the adapters update counters kept in the
 * peer. SendClipboard holds its own lock and calls Send once per piece, so the write lock is
 * released between pieces. Receive takes no lock, which is why the arrival stamp belongs to a
 * single reading task.
 */
#include "internal/transport/peer.h"

#include <utility>
#include <vector>

#include "internal/proto/clipboard.h"
#include "internal/proto/frame.h"

namespace quarn::transport {

// The parts of a counting adapter that pass straight to the peer's stream.
class Peer::Forwarding : public base::Stream {
 public:
  explicit Forwarding(Peer& p) : p_(p) {}
  base::Status Close() override { return p_.conn_->Close(); }
  void SetReadDeadline(std::optional<base::SteadyTime> d) override { p_.conn_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<base::SteadyTime> d) override {
    p_.conn_->SetWriteDeadline(d);
  }
  base::Addr LocalAddr() const override { return p_.conn_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return p_.conn_->RemoteAddr(); }

 protected:
  Peer& p_;
};

// Passes reads to the stream, counting bytes and stamping the arrival of the
// message's first bytes.
class Peer::CountingReader final : public Peer::Forwarding {
 public:
  using Forwarding::Forwarding;
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    auto n = p_.conn_->Read(buf);
    if (n && *n > 0) {
      if (!started_) {
        p_.message_started_ = std::chrono::steady_clock::now();
        started_ = true;
      }
      p_.read_bytes_.fetch_add(*n, std::memory_order_relaxed);
    }
    return n;
  }
  base::Result<std::size_t> Write(base::ByteView) override { return base::Fail(base::ErrClosed); }

 private:
  // Receive makes a new reader for each message, so this starts false and only the first non-empty
  // read sets the stamp.
  bool started_ = false;
};

// Passes writes to the stream, counting the bytes it took.
class Peer::CountingWriter final : public Peer::Forwarding {
 public:
  using Forwarding::Forwarding;
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override {
    return base::Fail(base::ErrClosed);
  }
  base::Result<std::size_t> Write(base::ByteView data) override {
    auto n = p_.conn_->Write(data);
    if (n) p_.written_bytes_.fetch_add(*n, std::memory_order_relaxed);
    return n;
  }
  base::Result<std::size_t> WriteV(std::span<const base::ByteView> pieces) override {
    auto n = p_.conn_->WriteV(pieces);
    if (n) p_.written_bytes_.fetch_add(*n, std::memory_order_relaxed);
    return n;
  }
};

Peer::Peer(base::StreamPtr conn, std::chrono::nanoseconds write_timeout)
    : conn_(std::move(conn)), write_timeout_(write_timeout) {}

base::Status Peer::Send(const proto::Message& m) {
  std::lock_guard lock(write_mu_);
  // Set once the lock is held, so waiting for another sender does not use up this frame's own
  // limit.
  conn_->SetWriteDeadline(std::chrono::steady_clock::now() + write_timeout_);
  CountingWriter w(*this);
  base::Status st = proto::WriteMsg(w, m);
  conn_->SetWriteDeadline(std::nullopt);
  return st;
}

base::Result<proto::MessagePtr> Peer::Receive() {
  // Cleared before the read, so a Receive that ends without bytes does not leave the previous
  // message's time.
  message_started_.reset();
  CountingReader r(*this);
  return proto::ReadMsg(r);
}

base::Status Peer::SendClipboard(std::string_view text) {
  // Checked before a number is taken, so refused text leaves no gap in the numbering.
  QUARN_RETURN_IF_ERROR(proto::ValidateClipboardText(text));
  std::lock_guard lock(clipboard_mu_);
  QUARN_ASSIGN_OR_RETURN(std::uint64_t id, proto::NextClipboardTransferID(clipboard_id_));
  QUARN_ASSIGN_OR_RETURN(std::vector<proto::ClipboardChunk> pieces,
                         proto::SplitClipboard(id, text));
  // The first failed piece ends the transfer, and pieces already sent stay sent.
  for (const auto& piece : pieces) QUARN_RETURN_IF_ERROR(Send(piece));
  return base::Ok();
}

base::tls::Chain Peer::PeerCertificates() const {
  if (const auto* t = dynamic_cast<const base::tls::TLSStream*>(conn_.get())) {
    return t->PeerCertificates();
  }
  return {};
}

}  // namespace quarn::transport
