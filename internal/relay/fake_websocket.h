// An in-memory WebSocket for tests and fuzz targets: frames to be read are
// pushed by the test, frames written are recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "internal/relay/websocket.h"

namespace quarn::relay::testing {

// Plays both ends of a socket in memory: the test thread queues frames and errors, Read hands them
// to the code under test in that order, and writes are recorded with their time instead of sent.
// One mutex guards the whole state, and one condition variable serves two kinds of waiter, a
// blocked Read and WaitDrained, so changes are announced with notify_all. Close wins over frames
// still queued, while a queued error is handed out once and leaves the socket open.
class FakeWebSocket final : public WebSocket {
 public:
  struct Sent {
    bool Close = false;  // a close frame; code in CloseCode
    FrameKind Kind = FrameKind::kBinary;
    base::Bytes Data;
    std::uint16_t CloseCode = 0;
    base::SteadyTime At;
  };

  // What the next reads return, in order: frames, then possibly an error.
  void Push(FrameKind kind, base::ByteView data) {
    std::lock_guard lock(mu_);
    inbound_.push_back(Frame{kind, base::Bytes(data.begin(), data.end())});
    cv_.notify_all();
  }
  void PushError(base::Error err) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(err));
    cv_.notify_all();
  }
  // Delivers a ping as the socket's own thread would.
  void Ping() {
    std::function<void()> handler;
    {
      // The handler is copied under the lock but run after it is released: it may call Write or
      // Close on this socket, which take the same non-recursive mutex.
      std::lock_guard lock(mu_);
      handler = ping_;
    }
    if (handler) handler();
  }
  // Waits (on real time, at most `limit`) until a reader waits with nothing
  // left to read.
  bool WaitDrained(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // Both halves are needed. After a Push the flag is still true until the reader wakes, and
    // after the last pop the queue is empty while the reader is still working on the frame.
    return cv_.wait_for(lock, limit, [&] { return inbound_.empty() && reader_waiting_; });
  }
  std::vector<Sent> SentFrames() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::optional<base::SteadyTime> ReadDeadline() {
    std::lock_guard lock(mu_);
    return read_deadline_;
  }
  std::size_t ReadLimit() {
    std::lock_guard lock(mu_);
    return read_limit_;
  }
  void SetSubprotocol(std::string s) {
    std::lock_guard lock(mu_);
    subprotocol_ = std::move(s);
  }

  base::Result<Frame> Read() override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return base::Fail(base::ErrClosed);
      if (!inbound_.empty()) {
        auto item = std::move(inbound_.front());
        inbound_.pop_front();
        if (auto* err = std::get_if<base::Error>(&item)) return base::Fail(*err);
        Frame f = std::get<Frame>(std::move(item));
        // A frame of exactly the limit passes. A larger one has already left the queue, so the
        // next Read goes on with the item behind it.
        if (f.Data.size() > read_limit_) return base::Fail(ErrReadLimit);
        return f;
      }
      // Looked at after the queue, so a frame already waiting is delivered even when the deadline
      // has passed.
      if (read_deadline_ && std::chrono::steady_clock::now() >= *read_deadline_) {
        return base::Fail(base::ErrTimeout);
      }
      reader_waiting_ = true;
      cv_.notify_all();
      if (read_deadline_) {
        cv_.wait_until(lock, *read_deadline_);
      } else {
        cv_.wait(lock);
      }
      reader_waiting_ = false;
    }
  }

  base::Status Write(FrameKind kind, base::ByteView data) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    sent_.push_back(Sent{false, kind, base::Bytes(data.begin(), data.end()), 0,
                         std::chrono::steady_clock::now()});
    return base::Ok();
  }

  base::Status WriteClose(std::uint16_t code, std::string_view) override {
    std::lock_guard lock(mu_);
    // Recording a close frame does not set closed_: later writes still succeed until Close is
    // called.
    if (closed_) return base::Fail(base::ErrClosed);
    sent_.push_back(Sent{true, FrameKind::kBinary, {}, code, std::chrono::steady_clock::now()});
    return base::Ok();
  }

  void SetReadDeadline(std::optional<base::SteadyTime> deadline) override {
    std::lock_guard lock(mu_);
    read_deadline_ = deadline;
    // Wakes a blocked Read so that it loops and waits by the new deadline instead of the one it
    // went to sleep with.
    cv_.notify_all();
  }
  void SetWriteDeadline(std::optional<base::SteadyTime>) override {}
  void SetReadLimit(std::size_t bytes) override {
    std::lock_guard lock(mu_);
    read_limit_ = bytes;
  }
  void SetPingHandler(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    ping_ = std::move(handler);
  }
  std::string Subprotocol() const override {
    std::lock_guard lock(mu_);
    return subprotocol_;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::variant<Frame, base::Error>> inbound_;
  std::vector<Sent> sent_;
  std::optional<base::SteadyTime> read_deadline_;
  std::size_t read_limit_ = 16 << 20;
  std::function<void()> ping_;
  std::string subprotocol_;
  bool reader_waiting_ = false;
  bool closed_ = false;
};

}  // namespace quarn::relay::testing
