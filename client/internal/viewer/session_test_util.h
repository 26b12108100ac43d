// A session with the fake agent over TLS on loopback for the connection,
// control, refinement and recording tests: the two channels as the agent
// sees them and the connection attached to them, on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/viewer/connection.h"
#include "internal/base/clock.h"
#include "internal/proto/video_control.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/dial.h"
#include "internal/transport/fake_agent.h"

namespace quarn::viewer {

// Reaches the connection's private parts for the tests.
struct SessionTestAccess {
  static base::Status SendClipboard(Connection& c, const std::string& text, std::uint64_t epoch) {
    return c.sendClipboard(text, epoch);
  }
  static std::uint64_t ClipboardEpoch(Connection& c) { return c.clipboard_epoch_.load(); }
  // Held by the clipboard writer across a transfer: a test that holds it
  // keeps the writer busy with the offer it has taken.
  static std::mutex& ClipboardSendMu(Connection& c) { return c.clipboard_send_mu_; }
  static std::size_t OffersWaiting(Connection& c) { return c.outgoing_.Size(); }
};

namespace testing {

using namespace std::chrono_literals;

// The configuration of the tests' short H.264 streams: 64 × 48 at 30 frames
// a second.
inline proto::VideoConfig SmallVideoConfig(std::uint64_t generation = 1) {
  proto::VideoConfig c;
  c.Generation = generation;
  c.Codec = 3;
  c.Width = 64;
  c.Height = 48;
  c.VisibleWidth = 64;
  c.VisibleHeight = 48;
  c.FPS = 30;
  return c;
}

class SessionTest : public ::testing::Test {
 protected:
  // `dial` adjusts the viewer's dial options (the agent's address, its pins
  // and a Hello offering H.264 are set) before the dial.
  void start(AttachOptions options = {}, bool clipboard_allowed = true,
             transport::testing::FakeAgentOptions agent_options = {},
             const std::function<void(transport::DialOptions&)>& dial = {}) {
    agent_ = std::make_unique<transport::testing::FakeAgent>(std::move(agent_options));
    // Every agent has a new key: pins of a test's earlier agents would refuse
    // this one where it listens on a port one of them had.
    pins_ = std::make_shared<transport::Pins>(tmp_ / ("fingerprints-" + std::to_string(++agents_)));
    transport::DialOptions o;
    o.Address = agent_->Address();
    o.Pins = pins_;
    o.Hello.Hostname = "viewer-host";
    o.Hello.Codecs = {proto::Codec::kH264};
    if (dial) dial(o);
    auto session = transport::Dial(base::Context::Background(), o);
    ASSERT_TRUE(session) << session.error().Message();
    auto video = agent_->Next();
    auto control = agent_->Next();
    ASSERT_TRUE(video && control);
    video_ = *video;
    control_ = *control;
    if (options.Clock == nullptr) options.Clock = &clock_;
    conn_ = Connection::Attach(
        *session,
        [this] {
          std::lock_guard lock(mu_);
          ++invalidated_;
          cv_.notify_all();
        },
        clipboard_allowed, std::move(options));
  }

  // The next message of type T on `ch`, skipping the others; nullopt after
  // a failure was recorded.
  template <class T>
  std::optional<T> next(transport::testing::FakeAgentChannel& ch) {
    for (;;) {
      auto m = ch.Receive(5s);
      if (!m) {
        ADD_FAILURE() << "no " << typeid(T).name() << ": " << m.error().Message();
        return std::nullopt;
      }
      if (const auto* t = proto::MessageAs<T>(*m)) return *t;
    }
  }

  // Returns once the reader of `ch` has handled everything sent before: a
  // ping's answer comes back on the same channel. Messages on the way are
  // dropped.
  void roundTrip(transport::testing::FakeAgentChannel& ch) {
    proto::Ping ping;
    ping.ID = 99;
    ASSERT_TRUE(ch.Send(ping));
    for (;;) {
      auto m = ch.Receive(5s);
      ASSERT_TRUE(m) << m.error().Message();
      if (const auto* p = proto::MessageAs<proto::Pong>(*m); p != nullptr && p->ID == 99) return;
    }
  }

  // Sends the messages on `ch` and returns the error that ends the session.
  std::string endsWith(transport::testing::FakeAgentChannel& ch,
                       const std::vector<const proto::Message*>& msgs) {
    for (const proto::Message* m : msgs) {
      if (!ch.Send(*m)) break;
    }
    if (!conn_->Done().WaitFor(10s)) return "<still running>";
    auto err = conn_->Err();
    return err ? err->Message() : "<no error>";
  }

  int invalidated() {
    std::lock_guard lock(mu_);
    return invalidated_;
  }
  // Waits (on real time, at most 5 s) until the window was asked to redraw
  // at least n times in all.
  bool waitInvalidated(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return invalidated_ >= n; });
  }

  // Waits (on real time, at most 5 s) until pred holds, checking it again
  // at each request to redraw.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, pred);
  }

  // Spins (at most 5 s of real time) until pred holds: for states that
  // nothing announces, such as an offer taken by the clipboard writer.
  template <class Pred>
  static bool spinUntil(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  // The connection's tasks wake these until conn_ is destroyed, so they are
  // declared before it and outlive it.
  std::mutex mu_;
  std::condition_variable cv_;
  int invalidated_ = 0;  // guarded by mu_
  int agents_ = 0;       // started by start(), each with its own pins

 protected:
  testkit::TempDir tmp_;
  std::shared_ptr<transport::Pins> pins_;
  base::FakeClock clock_;
  std::unique_ptr<transport::testing::FakeAgent> agent_;
  std::shared_ptr<transport::testing::FakeAgentChannel> video_;
  std::shared_ptr<transport::testing::FakeAgentChannel> control_;
  std::shared_ptr<Connection> conn_;
};

}  // namespace testing
}  // namespace quarn::viewer
