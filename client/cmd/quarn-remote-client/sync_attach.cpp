/*
 * Adapts the program's sync service to the interfaces the session engine expects. SyncAttach wraps
 * the service once; each Attach then turns the engine's remote into a service session and wraps
 * the agent it gets back. The wrappers keep no state of their own and only forward calls.
 */
#include "client/cmd/quarn-remote-client/sync_attach.h"

#include <utility>

namespace quarn::remote_client {

namespace {

class AttachedSyncAgent final : public viewer::SyncAgent {
 public:
  explicit AttachedSyncAgent(std::shared_ptr<quarnsync::Agent> agent) : agent_(std::move(agent)) {}
  void State(const proto::SyncState& state) override { agent_->State(state.Reason, state.Text); }
  void Detach() override { agent_->Detach(); }

 private:
  // Shared ownership keeps the service's agent alive as long as the engine holds this wrapper.
  std::shared_ptr<quarnsync::Agent> agent_;
};

class AttachedSyncViewer final : public viewer::SyncViewer {
 public:
  explicit AttachedSyncViewer(std::shared_ptr<quarnsync::Viewer> sync) : sync_(std::move(sync)) {}

  std::shared_ptr<viewer::SyncAgent> Attach(viewer::SyncRemote remote) override {
    // The remote arrives by value, so its strings and callbacks can be moved on instead of copied.
    quarnsync::Zirare session;
    session.Computer = std::move(remote.Computer);
    session.QuarnID = std::move(remote.QuarnID);
    session.On = remote.On;
    session.Context = std::move(remote.Context);
    session.Ask = std::move(remote.Ask);
    session.Open = std::move(remote.Open);
    session.Dial = std::move(remote.Dial);
    return std::make_shared<AttachedSyncAgent>(sync_->Attach(std::move(session)));
  }
  void NoteInput() override { sync_->NoteInput(); }

 private:
  std::shared_ptr<quarnsync::Viewer> sync_;
};

}  // namespace

std::shared_ptr<viewer::SyncViewer> SyncAttach(std::shared_ptr<quarnsync::Viewer> sync) {
  return std::make_shared<AttachedSyncViewer>(std::move(sync));
}

}  // namespace quarn::remote_client
