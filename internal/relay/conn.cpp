#include "internal/relay/conn.h"

#include <algorithm>
#include <cstring>

namespace quarn::relay {

namespace {

base::SteadyTime now() { return std::chrono::steady_clock::now(); }

constexpr auto kCloseFrameTimeout = std::chrono::seconds(1);

}  // namespace

Conn::Conn(WebSocketPtr ws, Addr local, Addr remote, ConnOptions options)
    : ws_(std::move(ws)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      options_(std::move(options)) {
  ws_->SetReadLimit(kMaxDataMessage);
  ws_->SetReadDeadline(now() + options_.idle);
  // The socket answers the ping itself; a ping proves the relay alive.
  WebSocket* raw = ws_.get();
  auto idle = options_.idle;
  ws_->SetPingHandler([raw, idle] { raw->SetReadDeadline(now() + idle); });
  pump_ = std::jthread([this] { pump(); });
}

Conn::~Conn() {
  (void)Close();
  {
    std::lock_guard lock(mu_);  // closer_ is assigned under mu_
  }
  if (closer_.joinable()) closer_.join();
  if (pump_.joinable()) pump_.join();
}

void Conn::pump() {
  for (;;) {
    auto frame = ws_->Read();
    if (!frame) return finish(frame.error());
    if (frame->kind != FrameKind::kBinary || frame->data.empty()) {
      return finish(ErrInvalidDataMessage);
    }
    ws_->SetReadDeadline(now() + options_.idle);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || incoming_.size() < kIncomingFrames; });
    if (incoming_.size() >= kIncomingFrames) return;  // closed while full
    incoming_.push_back(std::move(frame->data));
    cv_.notify_all();
  }
}

void Conn::finish(base::Error err) {
  // The relay's normal close, and a read on a socket already closed here, are
  // the end of the stream.
  const auto* close = err.As<CloseFrame>();
  bool end =
      (close != nullptr && (close->Code == kCloseNormal || close->Code == kCloseGoingAway)) ||
      err.Is(base::ErrClosed);
  {
    std::lock_guard lock(mu_);
    read_err_ = end ? base::ErrEOF : std::move(err);
    incoming_closed_ = true;
    cv_.notify_all();
  }
  (void)Close();
}

base::Result<std::size_t> Conn::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  for (;;) {
    if (current_off_ < current_.size()) {
      std::size_t n = std::min(buf.size(), current_.size() - current_off_);
      std::memcpy(buf.data(), current_.data() + current_off_, n);
      current_off_ += n;
      return n;
    }
    if (read_deadline_ && now() >= *read_deadline_) return base::Fail(base::ErrTimeout);
    if (!incoming_.empty()) {
      current_ = std::move(incoming_.front());
      incoming_.pop_front();
      current_off_ = 0;
      cv_.notify_all();  // room for the pump
      continue;
    }
    if (incoming_closed_) return base::Fail(*read_err_);
    if (closed_) return base::Fail(base::ErrClosed);
    if (read_deadline_) {
      cv_.wait_until(lock, *read_deadline_);
    } else {
      cv_.wait(lock);
    }
  }
}

base::Result<std::size_t> Conn::Write(base::ByteView data) {
  std::lock_guard write_lock(write_mu_);
  std::size_t written = 0;
  while (written < data.size()) {
    std::optional<base::SteadyTime> deadline;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(base::ErrClosed);
      deadline = write_deadline_;
    }
    ws_->SetWriteDeadline(deadline);
    std::size_t n = std::min(kMaxDataMessage, data.size() - written);
    auto st = ws_->Write(FrameKind::kBinary, data.subspan(written, n));
    if (!st) {
      if (st.error().Is(base::ErrTimeout)) return base::Fail(base::ErrTimeout);
      return base::Fail(st.error());
    }
    written += n;
  }
  return written;
}

base::Status Conn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  cv_.notify_all();
  closer_ = std::jthread([this] { closeLater(); });
  return base::Ok();
}

void Conn::closeLater() {
  std::this_thread::sleep_for(options_.close_delay);
  // A writer stuck without a deadline must not keep the socket open for
  // ever: past the close frame's own time the socket is closed regardless.
  if (write_mu_.try_lock_for(kCloseFrameTimeout)) {
    ws_->SetWriteDeadline(now() + kCloseFrameTimeout);
    (void)ws_->WriteClose(kCloseNormal, "");
    write_mu_.unlock();
  }
  ws_->Close();
}

void Conn::SetReadDeadline(std::optional<base::SteadyTime> deadline) {
  std::lock_guard lock(mu_);
  read_deadline_ = deadline;
  cv_.notify_all();
}

void Conn::SetWriteDeadline(std::optional<base::SteadyTime> deadline) {
  {
    std::lock_guard lock(mu_);
    write_deadline_ = deadline;
  }
  ws_->SetWriteDeadline(deadline);
}

base::Result<base::StreamPtr> Conn::DialSync(const base::Context& ctx, std::uint64_t attempt) {
  if (!options_.syncDial || attempt == 0) return base::Fail(ErrNoSyncRoute);
  return options_.syncDial(ctx, attempt);
}

std::unique_ptr<Conn> newConn(WebSocketPtr ws, Addr local, Addr remote, ConnOptions options) {
  return std::make_unique<Conn>(std::move(ws), std::move(local), std::move(remote),
                                std::move(options));
}

}  // namespace quarn::relay
