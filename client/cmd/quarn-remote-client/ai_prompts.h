// The AI approval loop (runAIPrompts): one worker thread for the life of
// the viewer that, on every wake of the application's AIWake and until its
// Done, brings the AI event log up to date and keeps exactly one approval
// window open per pending request and relay connection.
//
// Threads: the loop's own thread owns the open-window table (no lock); the
// windows run on the runner's thread (the main thread in the program); an
// answer runs on the application's workers. The loop holds no lock while it
// calls the log, the relays, the runner or Invalidate.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "client/cmd/quarn-remote-client/ai_login.h"
#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/run.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace quarn::remote_client {

class AIPrompts final : public Service {
 public:
  // While a vanished request waits for its verdict, a pass follows within
  // this time.
  static constexpr std::chrono::seconds kRecheck{3};

  // Starts the loop; it waits for the first wake.
  AIPrompts(ViewerApplication& app, std::shared_ptr<PromptWindowRunner> windows,
            base::Clock* clock = nullptr);
  // Stops and joins the loop; every approval window closes.
  ~AIPrompts() override;
  void Stop() override;

  // Wakes taken and passes finished so far (tests).
  int Wakes() const { return wakes_.load(); }
  int Passes() const { return passes_.load(); }

 private:
  // A window's key: the relay connection by identity and the request ID.
  using Key = std::pair<const void*, std::string>;
  struct Open {
    std::shared_ptr<const void> Owner;  // keeps the key's address unique
    base::CancelFunc Cancel;
  };

  void run();
  void pass(const base::Context& root);

  ViewerApplication& app_;
  const std::shared_ptr<PromptWindowRunner> windows_;
  base::Clock& clock_;
  base::Context stop_ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::map<Key, Open> open_;  // the loop thread only
  base::Timer recheck_;       // the loop thread only
  std::atomic<int> wakes_{0};
  std::atomic<int> passes_{0};
  std::jthread thread_;
};

// The AI approval service of the start sequence: AIPrompts over `windows`.
ServiceStart AIApprovalService(std::shared_ptr<PromptWindowRunner> windows);

}  // namespace quarn::remote_client
