// The parts of other subsystems that a session connection carries, as the
// connection sees them: the presentation sender, the folder-sync service and
// its per-session agent, and the MP4 recorder. Each is a narrow interface so
// that the connection works (and is tested) before those subsystems exist.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proto/ai_presentation.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/sync.h"
#include "internal/proto/video_control.h"
#include "internal/transport/dial.h"

namespace quarn::viewer {

// The session's presentation sender. Calls come from the control reader and,
// once, from the teardown; an implementation takes its own lock.
class PresentationSender {
 public:
  virtual ~PresentationSender() = default;
  // The session has ended: every running presentation job ends as
  // "disconnected".
  virtual void Close() = 0;
  virtual void Deliver(const proto::AIPresentationResult& result) = 0;
  virtual void DeliverExact(const proto::ExactAck& ack) = 0;
};

// Makes the session's sender from the session's token, a send function (one
// control message) and a disconnect function that ends the session.
using PresentationFactory = std::function<std::shared_ptr<PresentationSender>(
    const base::Context& session, std::function<base::Status(const proto::Message&)> send,
    std::function<void()> disconnect)>;

// What a session offers to folder sync.
struct SyncRemote {
  std::string Computer;  // the agent's host name
  std::string QuarnID;
  bool On = false;  // the computer's sync switch
  base::Context Context = base::Context::Background();
  // Sends SyncOpen on the control channel.
  std::function<base::Status()> Ask;
  // RequestSync and DialSync of the session.
  std::function<base::Result<transport::SyncDialFunc>()> Open;
  std::function<base::Result<std::shared_ptr<transport::Peer>>(const base::Context&)> Dial;
};

// The folder-sync agent of one session.
class SyncAgent {
 public:
  virtual ~SyncAgent() = default;
  // The agent's sync state from the control channel.
  virtual void State(const proto::SyncState& state) = 0;
  // The session has ended.
  virtual void Detach() = 0;
};

// The program's folder-sync service.
class SyncViewer {
 public:
  virtual ~SyncViewer() = default;
  // Registers the session's agent. Never fails.
  virtual std::shared_ptr<SyncAgent> Attach(SyncRemote remote) = 0;
  // The user gave input just now; sync sending pauses for a while.
  virtual void NoteInput() = 0;
};

// The session recorder as the video reader feeds it. Called from the video
// reader's task only.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // A main-stream configuration was accepted.
  virtual base::Status RecordConfig(const proto::VideoConfig& config) = 0;
  // A main-stream frame was accepted (before decoding).
  virtual base::Status RecordFrame(const proto::VideoFrame& frame) = 0;
  // The video reader ends: a running recording stops.
  virtual void Stop() = 0;
};

}  // namespace quarn::viewer
