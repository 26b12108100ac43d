/*
 * Runs one thread that turns wakes of the application into passes over its AI relays. A pass feeds
 * the event log, opens an approval window for each pending request not yet in the table, and ends
 * the windows whose request is gone. The window contexts hang off one root of the loop's own, so
 * leaving the loop ends them all.
 */
#include "client/cmd/quarn-remote-client/ai_prompts.h"

#include <set>
#include <vector>

namespace quarn::remote_client {

AIPrompts::AIPrompts(ViewerApplication& app, std::shared_ptr<PromptWindowRunner> windows,
                     base::Clock* clock)
    : app_(app), windows_(std::move(windows)), clock_(clock != nullptr ? *clock : app.Clock()) {
  // Derived from Done, so the end of the application stops the loop just as Stop does. It is set
  // before the thread starts, since run reads it at once.
  std::tie(stop_ctx_, stop_) = base::WithCancel(app.Done());
  thread_ = std::jthread([this] { run(); });
}

AIPrompts::~AIPrompts() { Stop(); }

void AIPrompts::Stop() {
  stop_();
  if (thread_.joinable()) thread_.join();
}

void AIPrompts::run() {
  auto [root, cancel_all] = base::WithCancel(base::Context::Background());
  for (;;) {
    // Any number of wakes between two passes make one pass.
    if (!app_.AIWake().Recv(stop_ctx_)) break;
    ++wakes_;
    pass(root);
    ++passes_;
  }
  recheck_.Stop();
  cancel_all();
  open_.clear();
}

void AIPrompts::pass(const base::Context& root) {
  const std::vector<AIRelay> relays = app_.AIRelays();
  AILog& log = app_.AIEvents();
  // Invalidate also wakes this loop: one more pass, which finds nothing new.
  if (log.Observe(relays, clock_.Wall())) app_.Invalidate();
  if (log.Waiting()) {
    recheck_.Stop();
    recheck_ = clock_.After(kRecheck, [&app = app_] { (void)app.AIWake().TrySend(true); });
  }
  // Collects the keys still pending. Entries missing from it are dropped below, which also covers
  // a relay that has left the list.
  std::set<Key> live;
  for (const AIRelay& relay : relays) {
    std::shared_ptr<const void> owner = relay.Viewer->Identity();
    for (const relay::AILoginRequest& request : relay.Viewer->AIState().Requests) {
      Key key{owner.get(), request.ID};
      live.insert(key);
      // A window closed without an answer stays in the table: it is not
      // opened again while its request is pending.
      if (open_.contains(key)) continue;
      auto [ctx, cancel] = base::WithCancel(root);
      open_.emplace(key, Open{owner, cancel});
      windows_->RunAILogin(std::make_shared<AILoginWindow>(
          ctx, relay, [&log](const std::string& id, bool accept) { log.Answered(id, accept); },
          request, app_.Background()));
    }
  }
  for (auto it = open_.begin(); it != open_.end();) {
    if (live.contains(it->first)) {
      ++it;
      continue;
    }
    // This only ends the window's context; the window closes itself in its next frame, with no
    // answer sent.
    it->second.Cancel();
    it = open_.erase(it);
  }
}

ServiceStart AIApprovalService(std::shared_ptr<PromptWindowRunner> windows) {
  return [windows](ViewerApplication& app) -> std::unique_ptr<Service> {
    if (!windows) return nullptr;
    return std::make_unique<AIPrompts>(app, windows);
  };
}

}  // namespace quarn::remote_client
