/*
 * Plays the agent's side of still and shell sessions for tests: scripts hung on FakeAgent's
 * openings run on its serving threads and share one State with the test's thread. Serve handles a
 * still session's control channel, logging each message before the test's callbacks see it;
 * ServeShell handles a shell session's and finds the session's first channel by session
 * identifier. The test reads copies of the records or sends on the newest open channel. Mu guards
 * the records and channel pointers, and where a send lock is needed too, Mu is taken first.
 */
#include "internal/transport/fake_still_agent.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/proto/ai_presentation.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"
#include "internal/proto/shell.h"
#include "internal/proto/sync.h"
#include "internal/proto/video_control.h"

namespace quarn::transport::testing {

// Shared by FakeStillAgent and the channel scripts, so a script that is still running keeps it
// alive. Options is filled before the FakeAgent is made and not written afterwards, so the serving
// threads read it without Mu.
struct FakeStillAgent::State {
  FakeStillAgentOptions Options;
  mutable std::mutex Mu;
  int Sessions = 0;
  int Ended = 0;
  // Points at the channel without owning it. The control script clears it under Mu when serving
  // ends, so a user must hold Mu for as long as it uses the pointer.
  std::shared_ptr<FakeAgentChannel> Newest;
  FakeAgentChannel* NewestVideo = nullptr;
  std::vector<bool> Indicators;
  std::vector<StillReceived> Received;
  std::vector<base::Bytes> Certificates;
  std::vector<proto::AIRequest> Requests;
  std::vector<proto::AIWorkflow> Workflows;
  std::vector<proto::PostitEdit> PostitEdits;
  // Starts as Options.Postit and changes only in KeepEdit; when PostitAnswer is set the edits go
  // there and this stays as it began.
  std::optional<proto::PostitState> KeptNote;
  std::vector<proto::ShellExec> ShellExecs;
  std::vector<proto::ScriptExec> ScriptExecs;
  int ShellSessions = 0;
  int ShellsEnded = 0;
  // The first channels of open shell sessions by session identifier, until
  // the client closes them.
  std::map<std::array<std::uint8_t, 16>, FakeAgentChannel*> Firsts;
  std::condition_variable FirstCv;
  // One writer at a time on a channel: the serving thread's answers and
  // the test's sends.
  std::mutex SendMu;
  std::mutex VideoSendMu;

  // SendMu is one lock for all control channels, and it is not recursive: code that already holds
  // it must write to the channel directly.
  base::Status SendOn(FakeAgentChannel& ch, const proto::Message& m) {
    std::lock_guard lock(SendMu);
    return ch.Send(m);
  }

  // Fails as well when Record is not set, since only ServeVideo sets NewestVideo.
  base::Status SendVideo(const proto::Message& m) {
    std::lock_guard lock(Mu);
    if (NewestVideo == nullptr) return base::Fail("no video channel is open");
    // Sent under Mu, so that the channel cannot end meanwhile.
    std::lock_guard send(VideoSendMu);
    return NewestVideo->Send(m);
  }

  // Runs on the agent's thread of a video channel until the client closes it.
  void ServeVideo(FakeAgentChannel& ch) {
    {
      std::lock_guard lock(Mu);
      NewestVideo = &ch;
    }
    // A wait that runs out is simply begun again, so the channel is served for as long as the
    // client keeps it open.
    while (!ch.WaitClosed(std::chrono::seconds(3600))) {
    }
    std::lock_guard lock(Mu);
    // An older channel may end after a newer one has opened; clearing the pointer then would make
    // sends fail although the newer one is still there.
    if (NewestVideo == &ch) NewestVideo = nullptr;
  }

  void Note(StillReceived r) {
    std::lock_guard lock(Mu);
    Received.push_back(r);
  }

  // The agent's own keeping of the note: the answer to `edit`.
  proto::PostitState KeepEdit(const proto::PostitEdit& edit) {
    // Held from the version check to the new version, so of two "set" edits with the same base,
    // arriving on two channels, only one is taken and the other is answered as stale.
    std::lock_guard lock(Mu);
    if (!KeptNote) {
      proto::PostitState none;
      none.Reply = edit.ID;
      none.Error = "This computer has no post-it.";
      return none;
    }
    // Copied before any change, so a stale answer carries the text and version that stand. With
    // the note at version 3, a "set" with base 2 gets version 3 back marked stale; with base 3 it
    // replaces the text and makes version 4.
    proto::PostitState answer = *KeptNote;
    answer.Reply = edit.ID;
    if (edit.Op == "set" && edit.Base != KeptNote->Version) {
      answer.Stale = true;
      return answer;
    }
    // The base is not looked at for an append. A newline goes in only where the text does not
    // already end a line: "a" plus "b" gives "a\nb", while an empty text or "a\n" gets the new
    // text directly.
    if (edit.Op == "append") {
      KeptNote->Text +=
          (KeptNote->Text.empty() || KeptNote->Text.ends_with('\n') ? "" : "\n") + edit.Text;
    } else {
      KeptNote->Text = edit.Text;
    }
    ++KeptNote->Version;
    // The edit's ID goes into the copy only, so the kept note, as later sessions receive it, does
    // not name an edit it answers.
    answer = *KeptNote;
    answer.Reply = edit.ID;
    return answer;
  }

  // Runs on the agent's thread of a shell session's first channel: it stays
  // open for the control channel's command until the client closes it.
  void ServeFirst(FakeAgentChannel& ch) {
    const auto id = ch.ClientHello().SessionID;
    {
      std::lock_guard lock(Mu);
      ++ShellSessions;
      // Entered under Mu before the notify, so a ServeShell that wakes up finds it.
      Firsts[id] = &ch;
    }
    FirstCv.notify_all();
    (void)ch.WaitClosed(std::chrono::minutes(5));
    std::lock_guard lock(Mu);
    // Removed before the call returns, so that no later lookup finds a channel that is no longer
    // served.
    Firsts.erase(id);
    ++ShellsEnded;
  }

  // The shell session's control channel: the command goes to the test's
  // script with the session's first channel; pings are answered.
  void ServeShell(FakeAgentChannel& ch) {
    FakeAgentChannel* first = nullptr;
    {
      std::unique_lock lock(Mu);
      // The session's two channels run on separate threads, so the control side may get here first
      // and waits up to 10 s for ServeFirst to enter the same identifier. If it does not come,
      // serving ends without a command being read.
      FirstCv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return Firsts.contains(ch.ClientHello().SessionID); });
      auto it = Firsts.find(ch.ClientHello().SessionID);
      if (it == Firsts.end()) return;
      first = it->second;
    }
    for (;;) {
      auto m = ch.Receive(std::chrono::minutes(5));
      if (!m) break;
      const auto* ping = proto::MessageAs<proto::Ping>(*m);
      // Logged ahead of the answer, so pings show up in Received() even when AnswerPings is off.
      Note({(*m)->Type(), ping != nullptr && ping->ID == 0 && ping->SentAtMicros == 0});
      if (ping != nullptr && Options.AnswerPings) {
        proto::Pong pong;
        (void)SendOn(ch, pong);
        continue;
      }
      const auto* exec = proto::MessageAs<proto::ShellExec>(*m);
      const auto* script = proto::MessageAs<proto::ScriptExec>(*m);
      if (exec == nullptr && script == nullptr) continue;
      {
        // The command is recorded before the callback runs, so a test that sees the script's
        // output also finds the command. Mu is released again by then, which lets the callback use
        // the accessors.
        std::lock_guard lock(Mu);
        if (exec != nullptr) ShellExecs.push_back(*exec);
        if (script != nullptr) ScriptExecs.push_back(*script);
      }
      // The first channel lives while the client keeps it open, and the
      // client closes it only after the control channel's end or its own.
      if (Options.Shell) Options.Shell(**m, *first);
    }
  }

  // Runs on the agent's thread of the control channel until it closes.
  void Serve(FakeAgentChannel& ch, const std::shared_ptr<FakeAgentChannel>& shared) {
    // Shell sessions leave here, so they do not count in Sessions() or Ended(), and Send() keeps
    // aiming at the newest still session.
    if (ch.ClientHello().Kind == proto::SessionKind::kShell) {
      ServeShell(ch);
      return;
    }
    {
      std::lock_guard lock(Mu);
      ++Sessions;
      Newest = shared;
      // A client without a certificate adds an empty entry, which keeps the list in step with the
      // sessions: entry 0 belongs to the first one.
      Certificates.push_back(ch.ClientCertificates().empty() ? base::Bytes{}
                                                             : ch.ClientCertificates().front());
    }
    const auto opened = std::chrono::steady_clock::now();
    // Without a Ready time the status counts as sent, so the loop neither reads the empty optional
    // nor sends the post-it.
    bool ready_sent = !Options.Ready.has_value();
    for (;;) {
      // Tested once per pass. With Ready at 0 the status goes out before the first read; with 50
      // ms it goes out on the first pass at or after 50 ms, which on a quiet channel is about one
      // 20 ms read later at most.
      if (!ready_sent && std::chrono::steady_clock::now() - opened >= *Options.Ready) {
        ready_sent = true;
        if (!SendOn(ch, FakeAgentOpening::Accept())) break;
        std::optional<proto::PostitState> note;
        {
          std::lock_guard lock(Mu);
          // Taken at this moment and not from Options, so a new session gets the note with the
          // edits earlier sessions made.
          note = KeptNote;
        }
        if (note && !SendOn(ch, *note)) break;
      }
      // The short limit keeps the loop turning on a silent channel, or a late ready status would
      // wait for the client's next message. A timeout is therefore no end; any other error is.
      auto m = ch.Receive(std::chrono::milliseconds(20));
      if (!m) {
        if (base::Is(m.error(), base::ErrTimeout)) continue;
        break;
      }
      const auto* ping = proto::MessageAs<proto::Ping>(*m);
      Note({(*m)->Type(), ping != nullptr && ping->ID == 0 && ping->SentAtMicros == 0});
      if (const auto* r = proto::MessageAs<proto::AIRequest>(*m)) {
        std::lock_guard lock(Mu);
        Requests.push_back(*r);
      }
      if (const auto* w = proto::MessageAs<proto::AIWorkflow>(*m)) {
        std::lock_guard lock(Mu);
        Workflows.push_back(*w);
      }
      if (const auto* edit = proto::MessageAs<proto::PostitEdit>(*m)) {
        {
          std::lock_guard lock(Mu);
          PostitEdits.push_back(*edit);
        }
        // Runs without Mu, so the callback may read the agent's records. The sender refers to this
        // channel and must not be kept past the call.
        if (Options.PostitAnswer) {
          Options.PostitAnswer(
              *edit, [this, &ch](const proto::Message& answer) { (void)SendOn(ch, answer); });
        } else {
          (void)SendOn(ch, KeepEdit(*edit));
        }
      }
      if (Options.Presentation && (proto::MessageAs<proto::AIPresentation>(*m) != nullptr ||
                                   proto::MessageAs<proto::ExactTile>(*m) != nullptr ||
                                   proto::MessageAs<proto::ExactClear>(*m) != nullptr)) {
        Options.Presentation(**m);
      }
      if (Options.Sync && proto::MessageAs<proto::SyncOpen>(*m) != nullptr) {
        // Held for the whole callback, so its messages go out with no other answer in between. The
        // callback writes on the channel it is given; Send() would wait for this same lock.
        std::lock_guard lock(SendMu);
        Options.Sync(**m, ch);
      }
      if (const auto* r = proto::MessageAs<proto::Recording>(*m)) {
        std::lock_guard lock(Mu);
        Indicators.push_back(r->On);
      }
      if (Options.Answer && (proto::MessageAs<proto::AIRequest>(*m) != nullptr ||
                             proto::MessageAs<proto::AIWorkflow>(*m) != nullptr)) {
        Options.Answer(**m,
                       [this, &ch](const proto::Message& answer) { (void)SendOn(ch, answer); });
      }
      // Comes after Answer, so the client can have its reply before the recording starts. The
      // entries must not be null, and a failed send, for example with no video channel open, does
      // not stop the rest.
      if (const auto* w = proto::MessageAs<proto::AIWorkflow>(*m); w != nullptr && Options.Record) {
        for (const auto& v : Options.Record(*w)) (void)SendVideo(*v);
      }
      if (ping != nullptr && Options.AnswerPings) {
        proto::Pong pong;
        pong.ID = ping->ID;
        pong.SentAtMicros = ping->SentAtMicros;
        (void)SendOn(ch, pong);
      }
    }
    // Also reached when the ready status or the post-it could not be sent, not only when the
    // client closes.
    std::lock_guard lock(Mu);
    ++Ended;
  }
};

FakeStillAgent::FakeStillAgent(FakeStillAgentOptions options) : state_(std::make_shared<State>()) {
  state_->Options = std::move(options);
  state_->KeptNote = state_->Options.Postit;
  FakeAgentOptions agent = state_->Options.Agent;
  // A copy of the test's default opening in which only the script is replaced.
  FakeAgentOpening control = agent.Opening;
  // The channel is shared so that the test can send on it while it is
  // served; the agent hands its own reference to Next() afterwards.
  control.Script = [state = state_](FakeAgentChannel& ch) {
    // An alias with no owner: it holds the address but never deletes the channel, which belongs to
    // the agent.
    std::shared_ptr<FakeAgentChannel> alias(std::shared_ptr<FakeAgentChannel>{}, &ch);
    state->Serve(ch, alias);
    std::lock_guard lock(state->Mu);
    // Cleared only if it is still this channel, as a newer session may have taken its place.
    // Taking Mu here also waits for a Send() in progress to finish.
    if (state->Newest.get() == &ch) state->Newest.reset();
  };
  agent.ByRole[proto::ChannelRole::kControl] = std::move(control);
  // Shell sessions are served on their first channel. With a recording
  // side the agent keeps its video channel to send on; without one the
  // channel goes to Next() as it opens.
  const bool own_video = agent.ByRole.contains(proto::ChannelRole::kVideo);
  // A video opening of the test's own is left alone unless Record is set; shell sessions then
  // reach the test's script and not ServeFirst.
  if (!own_video || state_->Options.Record) {
    FakeAgentOpening video = own_video ? agent.ByRole[proto::ChannelRole::kVideo] : agent.Opening;
    video.Script = [state = state_](FakeAgentChannel& ch) {
      if (ch.ClientHello().Kind == proto::SessionKind::kShell) {
        state->ServeFirst(ch);
      } else if (state->Options.Record) {
        state->ServeVideo(ch);
      }
    };
    agent.ByRole[proto::ChannelRole::kVideo] = std::move(video);
  }
  // Made last, because its threads may run the scripts as soon as it exists.
  agent_ = std::make_unique<FakeAgent>(std::move(agent));
}

FakeStillAgent::~FakeStillAgent() { agent_.reset(); }

// Like the accessors below, returns a copy taken under Mu, so the caller can use it while the
// agent goes on serving.
int FakeStillAgent::Sessions() const {
  std::lock_guard lock(state_->Mu);
  return state_->Sessions;
}

int FakeStillAgent::Ended() const {
  std::lock_guard lock(state_->Mu);
  return state_->Ended;
}

base::Status FakeStillAgent::Send(const proto::Message& m) {
  std::unique_lock lock(state_->Mu);
  FakeAgentChannel* ch = state_->Newest.get();
  if (ch == nullptr) return base::Fail("no control channel is open");
  // Sent under Mu, so that the channel cannot end its serving meanwhile.
  return state_->SendOn(*ch, m);
}

base::Status FakeStillAgent::SendVideo(const proto::Message& m) { return state_->SendVideo(m); }

std::vector<bool> FakeStillAgent::Indicators() const {
  std::lock_guard lock(state_->Mu);
  return state_->Indicators;
}

// Only closes the channel; Ended() rises later, when the serving thread has left its loop.
void FakeStillAgent::EndSession() {
  std::lock_guard lock(state_->Mu);
  if (state_->Newest) state_->Newest->Close();
}

void FakeStillAgent::EndVideo() {
  std::lock_guard lock(state_->Mu);
  if (state_->NewestVideo != nullptr) state_->NewestVideo->Close();
}

std::vector<base::Bytes> FakeStillAgent::ControlCertificates() const {
  std::lock_guard lock(state_->Mu);
  return state_->Certificates;
}

std::vector<StillReceived> FakeStillAgent::Received() const {
  std::lock_guard lock(state_->Mu);
  return state_->Received;
}

std::vector<proto::AIRequest> FakeStillAgent::Requests() const {
  std::lock_guard lock(state_->Mu);
  return state_->Requests;
}

std::vector<proto::AIWorkflow> FakeStillAgent::Workflows() const {
  std::lock_guard lock(state_->Mu);
  return state_->Workflows;
}

std::vector<proto::PostitEdit> FakeStillAgent::PostitEdits() const {
  std::lock_guard lock(state_->Mu);
  return state_->PostitEdits;
}

std::optional<proto::PostitState> FakeStillAgent::Postit() const {
  std::lock_guard lock(state_->Mu);
  return state_->KeptNote;
}

std::vector<proto::ShellExec> FakeStillAgent::ShellExecs() const {
  std::lock_guard lock(state_->Mu);
  return state_->ShellExecs;
}

std::vector<proto::ScriptExec> FakeStillAgent::ScriptExecs() const {
  std::lock_guard lock(state_->Mu);
  return state_->ScriptExecs;
}

int FakeStillAgent::ShellSessions() const {
  std::lock_guard lock(state_->Mu);
  return state_->ShellSessions;
}

int FakeStillAgent::ShellsEnded() const {
  std::lock_guard lock(state_->Mu);
  return state_->ShellsEnded;
}

// Cuts the data into full pieces and a rest: 70000 bytes go out as 32768, 32768 and 4464. Empty
// data sends nothing and succeeds, and the first failed send ends the call with the earlier pieces
// already sent.
base::Status SendShellOutput(FakeAgentChannel& first, std::string_view data) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), proto::kMaxShellData);
    proto::ShellOutput out;
    out.Data =
        base::Blob::Copy(base::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), n));
    QUARN_RETURN_IF_ERROR(first.Send(out));
    data.remove_prefix(n);
  }
  return base::Ok();
}

// Looks every 10 ms and tests before it checks the time, so a limit of 0 still gives one test. Mu
// is not held during the test, so `done` may call the accessors.
bool FakeStillAgent::WaitUntil(const std::function<bool(const FakeStillAgent&)>& done,
                               std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done(*this)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quarn::transport::testing
