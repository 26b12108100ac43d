// The fake agent serving still sessions (kind 2) as the AI client opens
// them: the control channel says "ready" with Status 0 at once, late or
// never, answers pings, sends what the test scripts and keeps a log of what
// it received. It also serves the AI client's shell sessions (kind 1): the
// command that comes on the control channel is answered on the session's
// first channel as the test scripts it. Built on FakeAgent's openings; its
// other options stay the test's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/proto/ai.h"
#include "internal/proto/ai_workflow.h"
#include "internal/proto/message.h"
#include "internal/proto/script.h"
#include "internal/transport/fake_agent.h"

namespace quarn::transport::testing {

struct FakeStillAgentOptions {
  // The agent's own options; its control opening is replaced.
  FakeAgentOptions Agent;
  // Status 0 goes out on each control channel this long (real time) after
  // it opened; nullopt never sends it.
  std::optional<std::chrono::milliseconds> Ready = std::chrono::milliseconds(0);
  // Ping is answered with Pong.
  bool AnswerPings = true;
  // Called on the serving thread for each AI request and workflow; `send`
  // answers on the same channel while the call lasts (later answers go
  // through FakeStillAgent::Send).
  using Sender = std::function<void(const proto::Message&)>;
  std::function<void(const proto::Message& received, const Sender& send)> Answer;
  // Called on the serving thread for each presentation message
  // (AIPresentation, ExactTile, ExactClear): a presentation agent of the
  // test's own, which answers through FakeStillAgent::Send.
  std::function<void(const proto::Message& received)> Presentation;
  // Called on the serving thread for each SyncOpen, with the control
  // channel to answer on (no other sender writes meanwhile).
  std::function<void(const proto::Message& open, FakeAgentChannel& control)> Sync;
  // The agent's post-it, sent on each control channel right after its ready
  // status; nullopt: the computer has none and sends no state. Each
  // PostitEdit goes to PostitAnswer when it is set; else the agent keeps
  // the edit (append adds a line, set replaces the text when its base is
  // the version, else answers stale) and answers with its state, the
  // edit's id in Reply.
  std::optional<proto::PostitState> Postit;
  std::function<void(const proto::PostitEdit& edit, const Sender& send)> PostitAnswer;
  // Shell sessions: called on the serving thread with the ShellExec or
  // ScriptExec that came on the control channel. `first` is the session's
  // first channel: the script answers there (ShellReady, ShellOutput,
  // ShellExit, Status, anything) or closes it. Without one the command
  // gets no answer.
  std::function<void(const proto::Message& command, FakeAgentChannel& first)> Shell;
  // The agent's side of recordings: for each workflow received ("record",
  // "learn", "record-stop") the messages to send on the video channel, in
  // order, after Answer ran (start, events, shots, video, end, statuses, or
  // faults). With it set the agent keeps each video channel (Next() does not
  // yield them).
  using VideoScript = std::vector<std::shared_ptr<const proto::Message>>;
  std::function<VideoScript(const proto::AIWorkflow&)> Record;
};

// Sends `data` as ShellOutput messages of at most 32768 bytes each.
base::Status SendShellOutput(FakeAgentChannel& first, std::string_view data);

// What the agent received on its control channels.
struct StillReceived {
  std::uint8_t Kind = 0;
  // A Ping whose ID and time are both 0.
  bool ZeroPing = false;
};

class FakeStillAgent {
 public:
  explicit FakeStillAgent(FakeStillAgentOptions options = {});
  ~FakeStillAgent();
  FakeStillAgent(const FakeStillAgent&) = delete;
  FakeStillAgent& operator=(const FakeStillAgent&) = delete;

  FakeAgent& Agent() { return *agent_; }
  std::string Address() const { return agent_->Address(); }
  std::string Key() const { return agent_->Key(); }

  // Control channels opened so far, and those the client has closed.
  int Sessions() const;
  int Ended() const;
  // Sends on the newest control channel.
  base::Status Send(const proto::Message& m);
  // Sends on the newest video channel (with Record set).
  base::Status SendVideo(const proto::Message& m);
  // The On flag of each Recording (indicator) message received, in order.
  std::vector<bool> Indicators() const;
  // Closes the newest control channel: the agent ends the session.
  void EndSession();
  // Closes the newest video channel (with Record set) while the control
  // channel stays open: the session's end as the video reader meets it first.
  void EndVideo();
  // The client's leaf certificate on each control channel, in order (empty
  // when it sent none).
  std::vector<base::Bytes> ControlCertificates() const;
  // Everything received on control channels, in order.
  std::vector<StillReceived> Received() const;
  // The AI requests and workflows received, in order.
  std::vector<proto::AIRequest> Requests() const;
  std::vector<proto::AIWorkflow> Workflows() const;
  // The post-it edits received, in order, and the note as the agent keeps
  // it now.
  std::vector<proto::PostitEdit> PostitEdits() const;
  std::optional<proto::PostitState> Postit() const;
  // The commands of shell sessions received, in order.
  std::vector<proto::ShellExec> ShellExecs() const;
  std::vector<proto::ScriptExec> ScriptExecs() const;
  // Shell sessions opened so far, and those whose first channel the client
  // has closed.
  int ShellSessions() const;
  int ShellsEnded() const;
  // Waits (real time) until `done` holds for the agent's state.
  bool WaitUntil(const std::function<bool(const FakeStillAgent&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeAgent> agent_;
};

}  // namespace quarn::transport::testing
