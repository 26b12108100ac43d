/*
 * Dials a computer's agent, keeps the resulting desktop session alive and runs actions, pictures
 * and recordings on it. ConnectDesktop claims the dial, opens the session, waits for the agent's
 * ready status and only then hands the desktop to the broker. From there the reader thread sorts
 * control messages into channels that the waiting commands read, the monitor thread sends pings,
 * and the video thread feeds the current recording. Each thread calls Close when it stops, so the
 * loss of one channel ends the whole session, and with it the commands that wait on its context.
 */
#include "cmd/quarn-remote-client-ai/desktop.h"

#include "cmd/quarn-remote-client-ai/discovery.h"
#include "cmd/quarn-remote-client-ai/gateway.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/picture.h"
#include "cmd/quarn-remote-client-ai/transfer.h"
#include "internal/proto/core_messages.h"
#include "internal/relay/ai.h"
#include "internal/transport/relayed.h"

namespace quarn::remote_client_ai {

namespace {

std::int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Never waits for room: a message that does not fit returns false, which makes Take end the
// session. The caller must have checked the type, as the cast is dereferenced unchecked.
template <class T>
bool offer(base::Chan<T>& ch, const proto::Message& m) {
  return ch.TrySend(*proto::MessageAs<T>(&m)) == base::SendResult::kSent;
}

// Exit codes of the agent's answers; any other status counts as success.
std::int64_t actionCode(std::string_view status) {
  if (status == "error") return 1;
  if (status == "esc") return kExitEsc;
  if (status == "timeout") return kExitTimeout;
  if (status == "disconnected") return kExitDisconnected;
  return 0;
}

// Removes connect's dialling mark on every way out.
class DialMark {
 public:
  DialMark(Broker& b, std::string key) : broker_(b), key_(std::move(key)) {}
  ~DialMark() { broker_.EndDial(key_); }
  DialMark(const DialMark&) = delete;
  DialMark& operator=(const DialMark&) = delete;

 private:
  Broker& broker_;
  std::string key_;
};

Response connected(const relay::AgentInfo& machine, std::string detail, std::string ai_name,
                   const Gateway& g) {
  Response r{.Status = "connected"};
  r.Detail = std::move(detail);
  r.Computer = machine.Name;
  r.AIName = std::move(ai_name);
  r.Gateway = GatewayAddress(g);
  return r;
}

}  // namespace

// Starts no thread; Start does that once the object is complete. Without a clock in the settings
// the real one is used.
DesktopSession::DesktopSession(const Profile& p, std::shared_ptr<AgentRoute> route,
                               std::shared_ptr<transport::Session> session, base::CancelFunc cancel,
                               std::string name, base::WallTime started,
                               const DesktopSettings& settings)
    : profile_(p),
      route_(std::move(route)),
      session_(std::move(session)),
      cancel_(std::move(cancel)),
      name_(std::move(name)),
      started_(started),
      clock_(settings.Clock != nullptr ? *settings.Clock : base::RealClock()),
      keep_alive_(settings.KeepAlive),
      postit_wait_(settings.PostitWait),
      sync_setup_wait_(settings.SyncSetupWait),
      get_wait_(settings.GetWait),
      recording_video_(settings.RecordingVideo) {}

DesktopSession::~DesktopSession() {
  Close();
  {
    std::lock_guard lock(link_mu_);
    link_.reset();
  }
  // Assigning an empty jthread joins the old one. Close has already ended what the threads wait
  // for. The monitor must be joined before video_ is touched, because it is the monitor's thread
  // that assigns video_.
  monitor_ = {};
  reader_ = {};
  video_ = {};
}

void DesktopSession::Start() {
  reader_ = std::jthread([this] { read(); });
  monitor_ = std::jthread([this] { monitor(); });
}

// A failed receive and a message that Take refuses are treated alike: both end the session.
void DesktopSession::read() {
  for (;;) {
    auto m = session_->Control->Receive();
    if (!m || !Take(**m)) break;
  }
  Close();
}

// The return value decides whether the session goes on. False stands for an unknown type, a
// message out of place or an answer that finds no room in its channel.
bool DesktopSession::Take(const proto::Message& m) {
  switch (m.Type()) {
    case proto::AIResult::kType:
      return offer(Replies, m);
    case proto::SyncState::kType:
      return offer(SyncStates, m);
    case proto::ExactAck::kType:
      sender().DeliverExact(*proto::MessageAs<proto::ExactAck>(&m));
      return true;
    case proto::PostitState::kType:
      NotePostit(*proto::MessageAs<proto::PostitState>(&m));
      return true;
    case proto::AIWorkflowEvent::kType:
      // Of the workflow events only batch steps belong on the control channel; a recording's start
      // and end arrive on the video channel.
      return proto::MessageAs<proto::AIWorkflowEvent>(&m)->Kind == "step" && offer(BatchResults, m);
    case proto::AIPresentationResult::kType:
      deliverMedia(*proto::MessageAs<proto::AIPresentationResult>(&m));
      return true;
    case proto::Pong::kType:
      return true;
    case proto::Status::kType:
      // Code 0 is the ready token that ConnectDesktop waits for. Any other code ends the session,
      // as does a ready token for which there is no room.
      return proto::MessageAs<proto::Status>(&m)->Code == 0 &&
             Ready.TrySend(true) == base::SendResult::kSent;
    default:
      return false;
  }
}

void DesktopSession::NotePostit(const proto::PostitState& state) {
  {
    std::lock_guard lock(PostitMu);
    proto::PostitState kept = state;
    // Reply and Error belong to a single request, so they are removed from the copy that is kept
    // as the current state.
    kept.Reply = 0;
    kept.Error.clear();
    CurrentPostit = std::move(kept);
    PostitSeen.second();
  }
  // Sent outside the lock and with Reply and Error intact. Reply 0 means that no request is being
  // answered; a reply that finds no room is dropped and does not end the session.
  if (state.Reply != 0) (void)PostitReplies.TrySend(state);
}

void DesktopSession::monitor() {
  video_ = std::jthread([this] { readVideo(); });
  // Ends with the session or with the gateway's relay connection.
  auto [alive, stop] = base::WithCancel(session_->Context);
  base::OnDoneGuard relay_end(route_->Viewer()->Done(), stop);
  // Each deadline is counted from the previous one, not from the end of the send. With a 10 s
  // interval and a send that takes 2 s, pings are still due at 10, 20 and 30.
  base::SteadyTime next = clock_.Now() + keep_alive_;
  while (clock_.SleepUntil(alive, next)) {
    if (!session_->Control->Send(proto::Ping{})) break;
    next += keep_alive_;
  }
  stop();
  // Also reached when the relay connection ends while the session itself is still up, as it may be
  // on the LAN.
  Close();
}

void DesktopSession::readVideo() {
  // In a still session the video channel carries recordings only; the
  // reader owns the active recording's files.
  for (;;) {
    auto m = session_->Video->Receive();
    // Looked up after the receive has returned, since a recording may have begun while it was
    // blocking.
    std::shared_ptr<Recording> r = CurrentRecording();
    const bool active = r && r->Active();
    if (!m) {
      if (active) r->Lost(kConnectionLost);
      break;
    }
    if (const auto* st = proto::MessageAs<proto::Status>(m->get())) {
      // Codes 2 and 4 end both the recording and the session; other status codes are skipped.
      if (st->Code != 2 && st->Code != 4) continue;
      if (active) r->Finish(kDesktopChanged, std::nullopt);
      break;
    }
    // Data without an active recording is not expected, so it ends the session.
    if (!active) break;
    if (auto st = recordingMessage(*r, **m); !st) {
      r->Finish(kRecordingStopped, st.error());
      break;
    }
  }
  Close();
}

// Sorts one message into the recording and enforces the order: a start event must come before
// events, video configuration and frames. An end is accepted even before the start. An error
// returned here ends the run and then the session.
base::Status DesktopSession::recordingMessage(Recording& r, const proto::Message& m) {
  if (const auto* e = proto::MessageAs<proto::AIWorkflowEvent>(&m)) {
    // A second start does not match here and goes to the recording as an ordinary event.
    if (e->Kind == "start" && !r.Started()) return r.Start();
    if (e->Kind == "end") {
      // Ends the run only: the agent may record again on this session.
      r.EndedAt(e->AtMicros);
      r.Finish(e->Text, e->Failed ? std::optional(base::Error(e->Text)) : std::nullopt);
      return base::Ok();
    }
    if (!r.Started()) return base::Fail(ErrDataBeforeStart);
    return r.Event(*e);
  }
  if (const auto* c = proto::MessageAs<proto::VideoConfig>(&m)) {
    if (!r.Started()) return base::Fail(ErrVideoBeforeStart);
    return r.VideoConfig(*c);
  }
  if (const auto* f = proto::MessageAs<proto::VideoFrame>(&m)) {
    if (!r.Started()) return base::Fail(ErrVideoBeforeStart);
    return r.VideoFrame(*f);
  }
  return base::Fail(ErrRecordingData);
}

// Hands out a shared copy, so a caller can go on using its recording after a later one has
// replaced it.
std::shared_ptr<Recording> DesktopSession::CurrentRecording() {
  std::lock_guard lock(record_mu_);
  return record_;
}

bool DesktopSession::RecordingActive() {
  auto r = CurrentRecording();
  return r && r->Active();
}

// Made on first use and then shared by all recordings of this session. Its send function checks
// the session first, so a notice after the end fails with the session's own error.
std::shared_ptr<RecordNotice> DesktopSession::recordingNotice() {
  std::lock_guard lock(record_mu_);
  if (!notice_) {
    notice_ = std::make_shared<RecordNotice>([this](const proto::Message& m) -> base::Status {
      if (auto err = session_->Context.Err()) return base::Fail(*err);
      return session_->Control->Send(m);
    });
  }
  return notice_;
}

// Any thread may call this, and more than once; the body runs a single time, and callers that
// arrive meanwhile wait for it. Nothing inside may call Close again on the same thread, as
// call_once would block on itself. Failed dials never get here, so ConnectDesktop logs those.
void DesktopSession::Close() {
  closing_.store(true);
  std::call_once(end_, [this] {
    LogConnection(profile_, ConnectionEntry{.Start = unixSeconds(started_),
                                            .End = unixSeconds(clock_.Wall()),
                                            .Computer = Machine().Name,
                                            .ID = ShortID(Machine().Fingerprint),
                                            .Via = route_->Via(),
                                            .Address = route_->Address(),
                                            .Result = "ok"});
    cancel_();
    session_->Close();
    closeMedia();
  });
}

Response LostResult() {
  Response r{.Status = "disconnected", .Code = kExitDisconnected};
  r.Error = kConnectionLost;
  return r;
}

// Maps a picture pixel to the middle of the native pixels it covers. With a picture 100 wide and a
// native width of 300, pixel 10 covers 30 to 32 and gives 31. A picture size of 0 leaves the
// coordinate unchanged.
std::uint16_t NativeCoordinate(std::uint16_t c, std::uint16_t picture, std::uint16_t native) {
  if (picture == 0) return c;
  // At most 65535 * 65536: fits in 32 bits.
  const std::uint32_t first = std::uint32_t{native} * c / picture;
  const std::uint32_t end = std::uint32_t{native} * (std::uint32_t{c} + 1) / picture;
  // Happens when the picture is larger than the native screen: 300 to 100 maps pixel 10 to 3 at
  // both ends, so there is no range to halve.
  if (end == first) return static_cast<std::uint16_t>(first);
  return static_cast<std::uint16_t>((first + end - 1) / 2);
}

// Checks the request against the last picture, converts its coordinates, sends it and waits for
// the one answer. Frame and Replies are used without a lock, which relies on the broker running
// one command at a time on a desktop.
Response DesktopSession::Action(const base::Context& ctx, const Request& req) {
  // 1.
  if (session_->Context.Err()) return LostResult();
  proto::AIRequest a = req.Action;
  // 2. A shot names the last picture only while its file is there, so
  // that an unchanged answer has a file to point to.
  const std::string& op = a.Operation;
  if (op == "shot") {
    a.Frame = 0;
    a.Generation = 0;
    std::error_code ec;
    if (Frame && fs::exists(Frame->Path, ec)) {
      a.Frame = Frame->Frame;
      a.Generation = Frame->Generation;
    }
  } else if (op != "clear") {
    // Every operation but shot and clear must name the latest picture, as its coordinates or
    // meaning refer to what the client last saw. The generation is filled in here, not taken from
    // the client.
    if (!Frame || a.Frame != Frame->Frame) return ErrorResult(ErrNotLatestFrame.Message());
    a.Generation = Frame->Generation;
  }
  // 3.
  if (op == "ask" || op == "click" || op == "point" || op == "scroll") {
    // Frame is set at this point, because these four operations have passed the check above. The
    // limits are in picture pixels, so they come before the conversion: a width of 1280 allows X
    // from 0 to 1279.
    if (a.X >= Frame->Width || a.Y >= Frame->Height) {
      return ErrorResult(ErrOutsidePicture.Message());
    }
    a.X = NativeCoordinate(a.X, Frame->Width, Frame->NativeWidth);
    a.Y = NativeCoordinate(a.Y, Frame->Height, Frame->NativeHeight);
  }
  // 4.
  if (auto st = a.Validate(); !st) return ErrorResult(st.error().Message());
  // 5.
  if (auto err = ctx.Err()) return ErrorResult(err->Message());
  // 6. A client that goes away while the agent acts leaves no desktop in
  // an unknown state behind.
  base::OnDoneGuard closer(ctx, [this] { Close(); });
  // 7.
  while (Replies.TryRecv()) {
  }
  // Leftover answers were drained just before, so the next one to arrive belongs to this request.
  if (!session_->Control->Send(a)) {
    Close();
    return LostResult();
  }
  // 8. The agent ends its own waits.
  auto answer = Replies.Recv(session_->Context);
  // Waits on the session, not on the client's context. A client that leaves triggers the guard
  // above, whose Close ends the session and so this wait.
  if (!answer) return LostResult();
  return ActionResponse(*answer, a);
}

// Separates the action's outcome from its follow-up picture. A click that asked for a shot and got
// status ok, Frame 0 and no error becomes "ok-no-picture" with ActionStatus "ok", so the client
// knows that the click itself was done.
Response DesktopSession::ActionResponse(const proto::AIResult& result,
                                        const proto::AIRequest& req) {
  // 1.
  const bool wanted =
      req.Shot && (result.Status == "ok" ||
                   (req.Operation == "ask" && (result.Status == "space" || result.Status == "esc" ||
                                               result.Status == "timeout")));
  std::string no_picture;
  if (!wanted || result.Frame != 0) {
    // 2.
    Response r{.Status = result.Status, .Code = actionCode(result.Status)};
    r.Error = result.Error;
    if (result.Frame == 0) return r;
    auto saved = SavePicture(result);
    if (saved) {
      // Copied before the move below. The next action has to name this frame.
      Frame = *saved;
      r.Picture = std::move(*saved);
      return r;
    }
    // Without a requested follow-up, a picture that cannot be saved makes the whole answer an
    // error; with one, only the picture is reported missing.
    if (!wanted) return ErrorResult(saved.error().Message());
    no_picture = saved.error().Message();
  } else {
    // 3.
    no_picture = result.Error.empty() ? std::string(kNoFollowUpPicture) : result.Error;
  }
  // 4.
  Response r{.ActionStatus = result.Status, .Status = "ok-no-picture", .Code = kExitNoPicture};
  r.Error = std::move(no_picture);
  return r;
}

base::Result<remote_client_ai::Picture> DesktopSession::SavePicture(const proto::AIResult& result) {
  // 1.
  if (result.Unchanged) {
    // Both numbers must match the kept picture, and its file is checked again, since it may have
    // been deleted while the agent was answering.
    if (Frame && Frame->Frame == result.Frame && Frame->Generation == result.Generation) {
      std::error_code ec;
      if (!fs::exists(Frame->Path, ec)) return base::Fail(ErrUnchangedGone);
      remote_client_ai::Picture same = *Frame;
      same.Unchanged = true;
      return same;
    }
    return base::Fail(ErrUnknownUnchanged);
  }
  // 2.
  auto size = ReadPNGSize(result.PNG.View());
  // The size in the PNG must equal the stated one, because later coordinates are checked and
  // scaled with these values.
  if (!size || size->Width != result.Width || size->Height != result.Height) {
    return base::Fail(ErrInvalidPNG);
  }
  // 3. Checked on every save: the folder may have been changed meanwhile.
  const fs::path folder = profile_.Work / "shots";
  if (auto st = PrivateDir(folder); !st) return base::Fail(st.error());
  // 4.
  QUARN_ASSIGN_OR_RETURN(fs::path path, WritePictureFile(folder, result.Frame, result.PNG.View()));
  // 5.
  return remote_client_ai::Picture{.Frame = result.Frame,
                                   .Generation = result.Generation,
                                   .Screen = result.Screen,
                                   .Width = result.Width,
                                   .Height = result.Height,
                                   .Unchanged = false,
                                   .Path = path.string(),
                                   .NativeWidth = result.NativeWidth,
                                   .NativeHeight = result.NativeHeight};
}

Response DesktopSession::StopRecording(const base::Context& ctx, const Request&) {
  std::shared_ptr<Recording> r = CurrentRecording();
  if (!r) return ErrorResult(ErrNoRecording.Message());
  // A recording that has already ended is sent no stop; its stored outcome is still the answer.
  if (r->Active()) {
    proto::AIWorkflow stop;
    stop.Operation = "record-stop";
    // A lost session ends the run, whose end is then the answer.
    if (!session_->Control->Send(stop)) Close();
  }
  return r->Wait(ctx);
}

// Registers the recording, asks the agent to start and waits until the run has opened or the
// session has ended. Wait is set in the result only when the start succeeded.
StartedRecording DesktopSession::StartRecording(const base::Context& ctx, const Request& req) {
  // 1.
  if (auto st = req.Workflow.Check(); !st) {
    return StartedRecording{.Result = ErrorResult(st.error().Message())};
  }
  // 2., 3.
  std::shared_ptr<RecordNotice> notice = recordingNotice();
  std::shared_ptr<Recording> r;
  {
    std::lock_guard lock(record_mu_);
    // Check and replacement share one lock, so of two starts at the same time only one can pass.
    if (record_ && record_->Active()) {
      return StartedRecording{.Result = ErrorResult(ErrRecordingActive.Message())};
    }
    r = std::make_shared<Recording>(profile_, req.Workflow, req.Text, notice, clock_,
                                    recording_video_);
    // Must be set before the request is sent: the video reader looks the recording up here and
    // would end the session over data without one.
    record_ = r;
  }
  // 4. A client that goes away while the run starts takes the desktop down.
  base::OnDoneGuard closer(ctx, [this] { Close(); });
  // 5. A learn topic names the local folder only.
  proto::AIWorkflow w = req.Workflow;
  if (auto st = session_->Control->Send(w); !st) {
    Close();
    return StartedRecording{.Result = ErrorResult(st.error().Message())};
  }
  // 6. The session's end may reach the video reader first, which then
  // ends the run before it started: its start answer is "disconnected" too.
  auto [waiting, stop] = base::WithCancel(r->Opened());
  base::OnDoneGuard lost(session_->Context, stop);
  waiting.Wait();
  // The wait also ends with the session, so this tells the two apart: a run that never opened
  // means the session was lost first.
  if (!r->Opened().Done()) {
    return StartedRecording{.Result =
                                Response{.Status = "disconnected", .Code = kExitDisconnected}};
  }
  Response started = r->StartResponse();
  if (started.Code != 0) return StartedRecording{.Result = std::move(started)};
  // Holds the recording itself, so the wait still refers to this run after record_ has moved on to
  // another.
  return StartedRecording{.Result = std::move(started), .Wait = [r, ctx] { return r->Wait(ctx); }};
}

Response ConnectDesktop(Broker& broker, const Profile& p, const base::Context& ctx,
                        const Request& req, const DesktopSettings& settings) {
  base::Clock& clock = settings.Clock != nullptr ? *settings.Clock : base::RealClock();
  // 1. The desktop's life: the broker's, and the client's while connect runs.
  auto [life, cancel] = base::WithCancel(broker.Ctx());
  // Every failure below goes through here, so a refused connect leaves no live context behind.
  auto fail = [cancel](const base::Error& err) {
    cancel();
    return ErrorResult(err.Message());
  };
  // Lasts only until this function returns; after that the desktop no longer depends on the client
  // that opened it.
  base::OnDoneGuard client_gone(ctx, cancel);
  // 2.
  auto found = FindComputer(ctx, p, req.Target, req.Via);
  if (!found) return fail(found.error());
  const relay::AgentInfo& machine = found->Machine;
  // 3.
  const std::string key = Broker::DesktopKey(found->Gateway, machine.Fingerprint);
  // The key joins gateway and fingerprint, so the same computer reached through another gateway
  // counts as a separate desktop.
  Broker::DialClaim claim = broker.ClaimDial(key, found->Viewer.get());
  if (claim.Open) {
    // The open desktop keeps its own life; this one was never used.
    cancel();
    return connected(machine, "already connected", claim.Open->Name, found->Gateway);
  }
  if (claim.Opening) return fail(ErrAlreadyOpening);
  // Created only after the two returns above, since the mark belongs to another connect when the
  // claim says one is already opening.
  DialMark mark(broker, key);
  // 4.
  auto route = Route(p, found->Gateway, found->Viewer, machine, settings.Route);
  if (!route) return fail(route.error());
  // 5.
  const relay::Credentials credentials = found->Viewer->Current();
  // Checked before the dial, so a missing grant or one without Picture makes no connection to the
  // agent.
  if (!credentials.AI || (credentials.AI->Rights & relay::kAIRightPicture) == 0) {
    return fail(ErrNoPictureAccess);
  }
  // 6.
  const base::WallTime started = clock.Wall();
  auto session = (*route)->Dial(life, proto::SessionKind::kDesktop, req.LAN);
  if (!session) {
    // No DesktopSession exists yet whose Close would write the entry, so the failed dial is logged
    // here.
    LogConnection(p, ConnectionEntry{.Start = unixSeconds(started),
                                     .End = unixSeconds(clock.Wall()),
                                     .Computer = machine.Name,
                                     .ID = ShortID(machine.Fingerprint),
                                     .Via = (*route)->Via(),
                                     .Address = (*route)->Address(),
                                     .Result = session.error().Message()});
    return fail(session.error());
  }
  // 7.
  auto desktop = std::make_shared<DesktopSession>(p, *route, *session, cancel, credentials.AI->Name,
                                                  started, settings);
  // The reader must be running before the wait below, as it is what delivers the ready token.
  desktop->Start();
  // 8. The first of the session's end, the time limit and the ready token.
  auto [waiting, stop_waiting] = base::WithCancel((*session)->Context);
  base::Timer limit = clock.After(settings.ReadyWait, stop_waiting);
  const bool ready = desktop->Ready.Recv(waiting).has_value();
  limit.Stop();
  stop_waiting();
  // On failure the life is cancelled and the desktop goes out of scope, where its destructor
  // closes the session and joins the threads.
  if (!ready) {
    // The context is examined before fail cancels it, so a session that ended by itself is told
    // from one that merely ran out of time.
    return fail((*session)->Context.Done() ? ErrAgentClosedStill : ErrAgentNotStill);
  }
  // The ready token may arrive just as the client leaves or the broker ends; such a desktop must
  // not be added.
  if (ctx.Done() || life.Done()) return fail(ErrConnectCanceled);
  // 9.
  auto d = std::make_shared<Desktop>();
  d->Machine = machine;
  d->Name = desktop->Name();
  d->Gateway = found->Gateway;
  d->Relay = found->Viewer;
  // This context and the viewer's below are how the broker notices that a desktop can no longer be
  // used.
  d->Session = (*session)->Context;
  d->Viewer = found->Viewer->Done();
  // Shares ownership, so the session and its threads outlive this function.
  d->Ops = desktop;
  broker.AddSession(d);
  // Read from the connection that was actually made, not from the address the client asked for.
  const bool relayed = transport::Relayed((*session)->Control->Conn()).has_value();
  return connected(machine, relayed ? "via relay" : "via LAN", desktop->Name(), found->Gateway);
}

}  // namespace quarn::remote_client_ai
