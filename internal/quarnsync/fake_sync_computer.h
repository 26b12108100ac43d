// A remote computer for tests of folder sync through real sessions: the
// transport fake agent on loopback, whose control channels answer each
// SyncOpen from a FakeSyncAgent's script (or only count them, for answers
// the test sends by hand) and answer pings, and whose every sync channel is
// served by that FakeSyncAgent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/proto/core_messages.h"
#include "internal/quarnsync/fake_sync_agent.h"
#include "internal/transport/fake_agent.h"

namespace quarn::quarnsync::testing {

struct FakeSyncComputerOptions {
  // The names of the agent's hellos.
  std::string Hostname = "PC1";
  std::string QuarnID = "0a1-f9c";
  FakeSyncAgentOptions Sync;
  // SyncOpen is only counted; the test answers with Say.
  bool ByHand = false;
  // Sync channels are refused with this status in place of the hello.
  std::optional<proto::Status> RefuseSync;
  // Runs the video channel (a window's picture); none: it stays idle.
  std::function<void(transport::testing::FakeAgentChannel&)> Video;
};

class FakeSyncComputer {
 public:
  explicit FakeSyncComputer(FakeSyncComputerOptions options = {});
  ~FakeSyncComputer();
  FakeSyncComputer(const FakeSyncComputer&) = delete;
  FakeSyncComputer& operator=(const FakeSyncComputer&) = delete;

  transport::testing::FakeAgent& Agent() { return *agent_; }
  FakeSyncAgent& Sync() { return sync_; }
  const std::string& Hostname() const { return options_.Hostname; }

  // SyncOpen questions received so far.
  int Opens() const;
  // Waits (on real time) until at least n were received.
  bool WaitOpens(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sync channels served so far.
  int Channels() const;
  bool WaitChannels(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A SyncState on the latest control channel.
  base::Status Say(std::uint8_t reason, const std::string& text);

 private:
  void serveControl(transport::testing::FakeAgentChannel& ch);

  FakeSyncComputerOptions options_;
  FakeSyncAgent sync_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int opens_ = 0;                                            // guarded by mu_
  int channels_ = 0;                                         // guarded by mu_
  transport::testing::FakeAgentChannel* control_ = nullptr;  // guarded by mu_
  // Serialises the answers on a control channel with the test's own.
  std::mutex send_mu_;
  // Last: its threads use everything above.
  std::unique_ptr<transport::testing::FakeAgent> agent_;
};

}  // namespace quarn::quarnsync::testing
