// The sync service under test on a Sync folder in memory, with remote
// computers reached through real sessions: each a fake sync computer on
// loopback, a session dialled to it over TLS, and the session engine's part
// played by the test (the Zirare of the session, and a reader of its control
// channel that hands SyncState answers to the attached agent).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/proto/sync.h"
#include "internal/quarnsync/chat.h"
#include "internal/quarnsync/fake_sync_computer.h"
#include "internal/quarnsync/viewer.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/dial.h"

namespace quarn::quarnsync::testing {

using namespace std::chrono_literals;

// One session with a fake sync computer, and the agent attached for it.
class SyncSession {
 public:
  SyncSession(FakeSyncComputer& computer, const std::filesystem::path& pins) : computer_(computer) {
    transport::DialOptions o;
    o.Address = computer.Agent().Address();
    o.Pins = std::make_shared<transport::Pins>(pins);
    o.Hello.Hostname = "viewer-host";
    o.Sync = true;
    auto session = transport::Dial(base::Context::Background(), o);
    if (!session) {
      ADD_FAILURE() << "dial: " << session.error().Message();
      return;
    }
    session_ = *session;
    reader_ = std::jthread([this] { readControl(); });
  }

  ~SyncSession() {
    Detach();
    if (session_) session_->Close();
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    if (reader_.joinable()) reader_.join();
  }

  // What the session engine hands to Attach.
  Zirare Remote(bool on) {
    Zirare z;
    z.Computer = session_->AgentHello.Hostname;
    z.QuarnID = session_->AgentHello.QuarnID;
    z.On = on;
    z.Context = session_->Context;
    z.Ask = [peer = session_->Control] { return peer->Send(proto::SyncOpen{}); };
    std::shared_ptr<transport::Session> s = session_;
    z.Open = [s] { return s->RequestSync(); };
    z.Dial = [s](const base::Context& ctx) { return s->DialSync(ctx); };
    return z;
  }

  std::shared_ptr<Agent> Attach(Viewer& v, bool on = true) { return Attach(v, Remote(on)); }
  std::shared_ptr<Agent> Attach(Viewer& v, Zirare remote) {
    std::shared_ptr<Agent> a = v.Attach(std::move(remote));
    std::lock_guard lock(mu_);
    agent_ = a;
    cv_.notify_all();
    return a;
  }

  void Detach() {
    std::shared_ptr<Agent> a;
    {
      std::lock_guard lock(mu_);
      a = agent_;
    }
    if (a) a->Detach();
  }

  // Ends the session as a closing connection does, before its detach.
  void CloseSession() { session_->Close(); }

  FakeSyncComputer& Computer() { return computer_; }
  std::shared_ptr<Agent> AgentOf() {
    std::lock_guard lock(mu_);
    return agent_;
  }

 private:
  // The control reader's part: SyncState answers go to the agent.
  void readControl() {
    for (;;) {
      base::Result<proto::MessagePtr> m = session_->Control->Receive();
      if (!m) return;
      const auto* st = proto::MessageAs<proto::SyncState>(*m);
      if (st == nullptr) continue;
      std::shared_ptr<Agent> a;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return agent_ != nullptr || closing_; });
        if (closing_) return;
        a = agent_;
      }
      a->State(st->Reason, st->Text);
    }
  }

  FakeSyncComputer& computer_;
  std::shared_ptr<transport::Session> session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Agent> agent_;  // guarded by mu_
  bool closing_ = false;          // guarded by mu_
  std::jthread reader_;
};

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
    std::filesystem::create_directories(syncDir() / "inbound");
  }

  void TearDown() override {
    sessions_.clear();
    computers_.clear();
    viewer_.reset();
    base::SetLogSink(nullptr);
  }

  // The viewer's options before its start; the test may change them.
  ViewerOptions options() {
    ViewerOptions o;
    o.Base = std::filesystem::canonical(base_.Path()).string();
    o.Settle = 30ms;
    o.Log = &SyncLog();
    o.Clock = &clock_;
    o.Changed = [this] {
      std::lock_guard lock(mu_);
      ++changes_;
      cv_.notify_all();
    };
    return o;
  }
  Viewer& start(ViewerOptions o) {
    viewer_ = NewViewer(std::move(o));
    return *viewer_;
  }
  Viewer& start() { return start(options()); }

  FakeSyncComputer& computer(FakeSyncComputerOptions o = {}) {
    computers_.push_back(std::make_unique<FakeSyncComputer>(std::move(o)));
    return *computers_.back();
  }
  FakeSyncComputer& computerNamed(const std::string& name, FakeSyncAgentOptions sync = {}) {
    return computer({.Hostname = name, .Sync = std::move(sync)});
  }
  SyncSession& session(FakeSyncComputer& c) {
    sessions_.push_back(
        std::make_unique<SyncSession>(c, base_.Path() / ("pins-" + std::to_string(++pins_))));
    return *sessions_.back();
  }
  // A computer, its session and its agent, attached with its switch on.
  SyncSession& attach(const std::string& name, FakeSyncAgentOptions sync = {}) {
    SyncSession& s = session(computerNamed(name, std::move(sync)));
    s.Attach(*viewer_);
    return s;
  }

  std::filesystem::path syncDir() const { return base_.Path() / "Quarn Sync"; }
  std::filesystem::path inboundDir() const { return syncDir() / "inbound"; }
  void put(const std::string& name, const std::string& content) {
    std::ofstream(syncDir() / name, std::ios::binary) << content;
  }
  static base::Bytes bytesOf(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

  // Waits (on real time, at most 60 s) until pred holds, looking again at
  // each change the service announces and every 20 ms for its events. The
  // limit is far above what a passing test waits: hashing 2 GiB or probing
  // 999 names under the sanitizers takes over 20 s on a loaded machine.
  template <class Pred>
  bool waitFor(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      if (pred()) return true;
      lock.lock();
      if (std::chrono::steady_clock::now() > limit) return false;
      cv_.wait_for(lock, 20ms);
    }
  }

  quarnsync::Computer computerLine(const std::string& name) {
    for (const quarnsync::Computer& c : viewer_->Snapshot().Computers) {
      if (c.Name == name) return c;
    }
    return {};
  }
  bool waitState(const std::string& name, const std::string& state) {
    const bool ok = waitFor([&] { return computerLine(name).State == state; });
    EXPECT_TRUE(ok) << name << " is in \"" << computerLine(name).State << "\", not \"" << state
                    << "\"";
    return ok;
  }

  std::vector<Event> eventsOf(std::string_view kind) {
    std::vector<Event> out;
    for (const Event& e : viewer_->Events()) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }
  // Whether an event satisfies pred.
  bool logged(const std::function<bool(const Event&)>& pred) {
    for (const Event& e : viewer_->Events()) {
      if (pred(e)) return true;
    }
    return false;
  }
  bool waitLogged(const std::function<bool(const Event&)>& pred) {
    return waitFor([&] { return logged(pred); });
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  bool waitLogLine(const std::string& text) {
    return waitFor([&] {
      for (const std::string& line : logLines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  testkit::TempDir base_ = testkit::TempDir::InMemory();
  base::FakeClock clock_;
  std::shared_ptr<Viewer> viewer_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;  // guarded by mu_
  std::mutex log_mu_;
  std::vector<std::string> log_;  // guarded by log_mu_
  int pins_ = 0;
  // Computers outlive their sessions.
  std::vector<std::unique_ptr<FakeSyncComputer>> computers_;
  std::vector<std::unique_ptr<SyncSession>> sessions_;
};

}  // namespace quarn::quarnsync::testing
