#include "internal/relay/conn.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/relay/conn_internal.h"

namespace quarn::relay {

namespace {

base::SteadyTime now() { return std::chrono::steady_clock::now(); }

constexpr auto kCloseFrameTimeout = std::chrono::seconds(1);

}  // namespace

Conn::Conn(WebSocketPtr ws, Addr local, Addr remote, ConnOptions options)
    : ws_(std::move(ws)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      options_(std::move(options)),
      clock_(options_.Clock != nullptr ? *options_.Clock : base::RealClock()),
      last_active_(clock_.Now()) {
  ws_->SetReadLimit(kMaxDataMessage);
  // The socket answers the ping itself; a ping proves the relay alive.
  ws_->SetPingHandler([this] { touch(); });
  idle_timer_ = clock_.At(last_active_.load() + options_.Idle, [this] { checkIdle(); });
  pump_ = std::jthread([this] { pump(); });
}

Conn::~Conn() {
  (void)Close();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return close_done_; });
  }
  closer_.join();       // assigned before close_done_, under mu_
  pump_.join();         // its Close has armed close_timer_ by now
  close_timer_.Stop();  // waits until its callback has returned
  stopIdle();
}

void Conn::touch() { last_active_.store(clock_.Now()); }

void Conn::checkIdle() {
  const base::SteadyTime due = last_active_.load() + options_.Idle;
  if (clock_.Now() < due) {
    // Declared before the lock, so that both end after it is released.
    base::Timer next = clock_.At(due, [this] { checkIdle(); });
    base::Timer self;
    std::lock_guard lock(mu_);
    if (!idle_stopped_) self = std::exchange(idle_timer_, std::move(next));
    return;
  }
  // Neither data nor pings for the idle limit: the socket's read fails now as
  // at a passed deadline, and the pump ends the channel with ErrTimeout.
  ws_->SetReadDeadline(now());
}

void Conn::stopIdle() {
  base::Timer timer;
  {
    std::lock_guard lock(mu_);
    idle_stopped_ = true;
    timer = std::move(idle_timer_);
  }
  // A check running now holds itself in idle_timer_ until it has moved the
  // limit on, so this waits for it, or it has already finished with `this`.
  timer.Stop();
}

void Conn::pump() {
  for (;;) {
    auto frame = ws_->Read();
    if (!frame) return finish(frame.error());
    if (frame->Kind != FrameKind::kBinary || frame->Data.empty()) {
      return finish(ErrInvalidDataMessage);
    }
    touch();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || incoming_.size() < kIncomingFrames; });
    if (incoming_.size() >= kIncomingFrames) return;  // closed while full
    incoming_.push_back(std::move(frame->Data));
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
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !writing_; });
    if (closed_) return base::Fail(base::ErrClosed);
    writing_ = true;
  }
  auto written = writeFrames(data);
  std::lock_guard lock(mu_);
  writing_ = false;
  cv_.notify_all();
  return written;
}

base::Result<std::size_t> Conn::writeFrames(base::ByteView data) {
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
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    cv_.notify_all();
  }
  base::Timer timer = clock_.After(options_.CloseDelay, [this] { startCloser(); });
  std::lock_guard lock(mu_);
  close_timer_ = std::move(timer);
  return base::Ok();
}

// On the timer's thread, which must not block: the close frame may wait on a
// writer or a stalled socket, so a thread of its own sends it.
void Conn::startCloser() {
  std::lock_guard lock(mu_);
  closer_ = std::jthread([this] { closeNow(); });
}

void Conn::closeNow() {
  stopIdle();
  // A writer stuck without a deadline must not keep the socket open for
  // ever: past the close frame's own time the socket is closed regardless.
  // closed_ is set, so no write starts after the one that may be running.
  bool idle_writer = false;
  {
    std::unique_lock lock(mu_);
    idle_writer = cv_.wait_for(lock, kCloseFrameTimeout, [&] { return !writing_; });
  }
  if (idle_writer) {
    ws_->SetWriteDeadline(now() + kCloseFrameTimeout);
    (void)ws_->WriteClose(kCloseNormal, "");
  }
  ws_->Close();
  std::lock_guard lock(mu_);
  close_done_ = true;
  cv_.notify_all();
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
  if (!options_.SyncDial || attempt == 0) return base::Fail(ErrNoSyncRoute);
  return options_.SyncDial(ctx, attempt);
}

std::unique_ptr<Conn> newConn(WebSocketPtr ws, Addr local, Addr remote, ConnOptions options) {
  return std::unique_ptr<Conn>(
      new Conn(std::move(ws), std::move(local), std::move(remote), std::move(options)));
}

}  // namespace quarn::relay
