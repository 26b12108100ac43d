/*
 * Runs the client side of one live session, from Attach to the last thread's end. Attach sets up
 * everything the workers use and only then starts them; an error returned by any of them goes
 * through fail, which closes the session and so brings the others to an end. The teardown thread
 * joins the workers, closes what they used and marks the connection done, which is what Close
 * waits for. In between, the window reports each frame as presented, replaced or cancelled, and
 * Snapshot turns the running counters into rates.
 */
#include "client/internal/viewer/connection.h"

#include <cmath>
#include <utility>

#include "client/internal/avcodec/transcoder.h"
#include "client/internal/viewer/text_internal.h"
#include "internal/base/tls.h"
#include "internal/proto/script.h"
#include "internal/proto/version.h"

namespace quarn::viewer {

namespace {

double millis(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The presentation sender as the control reader and the teardown see it.
class SessionPresentation final : public PresentationSender {
 public:
  explicit SessionPresentation(std::shared_ptr<presentation::Sender> sender)
      : sender_(std::move(sender)) {}
  void Close() override { sender_->Close(); }
  void Deliver(const proto::AIPresentationResult& result) override { sender_->Deliver(result); }
  void DeliverExact(const proto::ExactAck& ack) override { sender_->DeliverExact(ack); }

 private:
  // Shared with the connection's presentation_, so the sender lives as long as either holds it.
  std::shared_ptr<presentation::Sender> sender_;
};

}  // namespace

// The clock is read from options_, not from the parameter, which has been moved from by then; this
// works because options_ is declared before clock_. A clock passed in must outlive the connection,
// as only a reference is kept. An empty invalidate becomes a function that does nothing, so
// callers need no check.
Connection::Connection(std::shared_ptr<transport::Session> session,
                       std::function<void()> invalidate, bool clipboard_allowed,
                       AttachOptions options)
    : session_(std::move(session)),
      invalidate_(invalidate ? std::move(invalidate) : [] {}),
      clipboard_allowed_(clipboard_allowed),
      options_(std::move(options)),
      clock_(options_.Clock != nullptr ? *options_.Clock : base::RealClock()),
      frames_([this](Frame&& f, bool replaced) { retire(std::move(f), replaced); }) {
  // Hangs off the background context, not the session's: the session's end must not mark the
  // connection done while its threads still run.
  std::tie(done_, mark_done_) = base::WithCancel(base::Context::Background());
}

std::shared_ptr<Connection> Connection::Attach(std::shared_ptr<transport::Session> session,
                                               std::function<void()> invalidate,
                                               bool clipboard_allowed, AttachOptions options) {
  std::shared_ptr<Connection> c(new Connection(std::move(session), std::move(invalidate),
                                               clipboard_allowed, std::move(options)));
  transport::Session& s = *c->session_;
  {
    // The callbacks hold the session weakly, so they do not prolong its life; a disconnect after
    // it is gone does nothing.
    std::weak_ptr<transport::Session> weak = c->session_;
    auto send = [peer = s.Control](const proto::Message& m) { return peer->Send(m); };
    auto disconnect = [weak] {
      if (auto session = weak.lock()) session->Close();
    };
    if (c->options_.Presentation) {
      c->media_ = c->options_.Presentation(s.Context, send, disconnect);
    } else {
      c->presentation_ = presentation::Sender::New(s.Context, send, disconnect);
      c->presentation_->SetTranscoder(avcodec::OpenTranscoder);
      c->presentation_->SetClock(c->clock_);
      c->media_ = std::make_shared<SessionPresentation>(c->presentation_);
    }
  }
  {
    // The first rate window starts here. Left at its zero value, rate_at_ would stretch that
    // window over the clock's whole past.
    std::lock_guard lock(c->mu_);
    c->stats_.Version = proto::kProtocolVersion;
    c->rate_at_ = c->clock_.Now();
  }
  // Called before the control reader starts, so the identity arrives ahead of any OnProfile call.
  if (c->options_.OnIdentity) c->options_.OnIdentity(SessionIdentity(s));
  if (c->options_.Sync) {
    SyncRemote remote;
    remote.Computer = s.AgentHello.Hostname;
    remote.QuarnID = s.AgentHello.QuarnID;
    remote.On = c->options_.SyncOn ? c->options_.SyncOn(remote.Computer) : false;
    remote.Context = s.Context;
    std::weak_ptr<transport::Session> weak = c->session_;
    remote.Ask = [peer = s.Control] { return peer->Send(proto::SyncOpen{}); };
    remote.Open = [weak]() -> base::Result<transport::SyncDialFunc> {
      auto session = weak.lock();
      if (!session) return base::Fail(base::ErrClosed);
      return session->RequestSync();
    };
    remote.Dial =
        [weak](const base::Context& ctx) -> base::Result<std::shared_ptr<transport::Peer>> {
      auto session = weak.lock();
      if (!session) return base::Fail(base::ErrClosed);
      return session->DialSync(ctx);
    };
    c->sync_agent_ = c->options_.Sync->Attach(std::move(remote));
  }

  // The threads take a plain pointer on purpose. With a shared one, a worker could drop the last
  // reference and run the destructor, which waits for that same worker.
  Connection* self = c.get();
  auto run = [self](base::Status (Connection::*task)()) {
    return std::jthread([self, task] {
      base::Status st = (self->*task)();
      if (!st) self->fail(st.error());
    });
  };
  c->workers_.push_back(run(&Connection::readVideo));
  c->workers_.push_back(run(&Connection::readControl));
  c->workers_.push_back(run(&Connection::heartbeat));
  c->workers_.push_back(run(&Connection::writeClipboard));
  c->workers_.push_back(run(&Connection::exactWork));
  // Starts last because it walks workers_ without a lock, so the vector must be complete. The
  // joins come first, since the workers use what is closed after them. Done is marked before
  // invalidate_, so a window woken by it finds the connection ended.
  c->teardown_ = std::jthread([self] {
    for (std::jthread& w : self->workers_) w.join();
    self->exact_timer_.Stop();
    if (self->media_) self->media_->Close();
    if (self->sync_agent_) self->sync_agent_->Detach();
    self->frames_.Close();
    self->mark_done_();
    self->invalidate_();
  });
  return c;
}

// Close returns once done_ has ended, but the teardown thread may still be inside invalidate_;
// joining it keeps the members alive until then.
Connection::~Connection() {
  Close();
  if (teardown_.joinable()) teardown_.join();
}

// Only the first error is kept. Closing the session makes the other workers fail too, and their
// errors must not hide the cause. Each call still closes and invalidates, so both have to bear
// repetition. The lock is released first because the callback may ask for the connection's state,
// and mu_ is not recursive.
void Connection::fail(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) {
      failure_ = err;
      stats_.Error = err.Message();
    }
  }
  session_->Close();
  invalidate_();
}

std::optional<base::Error> Connection::Err() {
  std::lock_guard lock(mu_);
  return failure_;
}

// The cancellation is recorded only if no failure came before it. Must not run on one of the
// connection's own threads: done_ ends only after they have, so the wait would never return.
void Connection::Close() {
  fail(base::ErrCanceled);
  done_.Wait();
}

base::Status Connection::SendControl(const proto::Message& m) {
  const proto::MsgType t = m.Type();
  // Only typing and pointer messages count as input; the heartbeat's pings also pass through here
  // and must not.
  if (options_.Sync && (t == proto::kinds::kText || t == proto::kinds::kWheel ||
                        t == proto::kinds::kKey || t == proto::kinds::kPointer)) {
    options_.Sync->NoteInput();
  }
  return session_->Control->Send(m);
}

base::Status Connection::heartbeat() {
  const base::Context& ctx = session_->Context;
  base::SteadyTime next = clock_.Now();
  for (;;) {
    // Counts on from the last due time, not from now, so the time spent sending does not add up:
    // with a 1 s interval the pings stay due at 1, 2 and 3 s.
    next += options_.Limits.Heartbeat;
    if (!clock_.SleepUntil(ctx, next)) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    // One clock reading serves both fields, so they describe the same instant.
    const auto since_epoch = clock_.Wall().time_since_epoch();
    proto::Ping ping;
    ping.ID = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    ping.SentAtMicros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
    QUARN_RETURN_IF_ERROR(SendControl(ping));
  }
}

Stats Connection::Snapshot() {
  std::lock_guard lock(mu_);
  const base::SteadyTime now = clock_.Now();
  const double t = std::chrono::duration<double>(now - rate_at_).count();
  // Rates are renewed at most once a second, and calls in between return the previous ones. The
  // window is the real time passed: 250,000 bytes in 2 s give 250,000 * 8 / 1000 / 2 = 1000
  // kbit/s.
  if (t >= 1.0) {
    stats_.DisplayedFPS = static_cast<double>(stats_.Submitted - rate_displayed_) / t;
    stats_.BitrateKbps = static_cast<double>(received_bytes_ - rate_bytes_) * 8 / 1000 / t;
    const std::uint64_t v = session_->Video->ReadBytes() + session_->Video->WrittenBytes();
    const std::uint64_t c = session_->Control->ReadBytes() + session_->Control->WrittenBytes();
    stats_.VideoBytesPS = static_cast<double>(v - last_video_bytes_) / t;
    stats_.ControlBytesPS = static_cast<double>(c - last_control_bytes_) / t;
    last_video_bytes_ = v;
    last_control_bytes_ = c;
    rate_at_ = now;
    rate_displayed_ = stats_.Submitted;
    rate_bytes_ = received_bytes_;
  }
  return stats_;
}

viewer::Screens Connection::Screens() {
  std::lock_guard lock(mu_);
  return screens_;
}

std::pair<bool, base::Status> Connection::SelectScreen(int n) {
  proto::SelectScreen select;
  {
    std::lock_guard lock(mu_);
    // The check and the copied ListID come from the same list under one lock, so the index cannot
    // be paired with a newer list. With two screens, 0 and 3 are both turned down.
    if (n < 1 || static_cast<std::size_t>(n) > screens_.Count()) return {false, base::Ok()};
    select.ListID = screens_.List.ListID;
    select.Index = static_cast<std::uint8_t>(n);
  }
  return {true, SendControl(select)};
}

void Connection::Presented(const Frame* frame, std::chrono::nanoseconds render) {
  std::lock_guard lock(mu_);
  // Counts every draw, with or without a frame; Snapshot works out DisplayedFPS from it.
  ++stats_.Submitted;
  if (frame != nullptr) {
    const base::SteadyTime now = clock_.Now();
    stats_.MergeActive = frame->Refinement;
    stats_.ReceiveDecodeMS = frame->ReceiveDecodeMS;
    // Skipped for the first frame, which has no predecessor, and while the rate is 0, which would
    // divide by zero. At 50 FPS the nominal gap is 20 ms, so gaps of 27 ms and 13 ms both give 7.
    if (last_present_ != base::SteadyTime{} && stats_.Config.FPS != 0) {
      stats_.JitterMS = std::fabs(millis(now - last_present_) - 1000.0 / stats_.Config.FPS);
    }
    last_present_ = now;
    if (frame->Refinement) {
      ++stats_.Refined;
    } else {
      ++stats_.Displayed;
    }
    stats_.PresentMS = millis(now - frame->Ready);
    stats_.AgentMS = frame->AgentMS;
  }
  stats_.RenderMS = millis(render);
}

void Connection::retired(const Frame& frame, bool replaced) {
  std::lock_guard lock(mu_);
  if (frame.Refinement) {
    ++(replaced ? stats_.AuxReplaced : stats_.AuxCancelled);
  } else {
    ++(replaced ? stats_.Replaced : stats_.Cancelled);
  }
}

// The frame is closed before retired takes mu_, so releasing a picture never holds up the
// statistics. Only its Refinement flag is read afterwards.
void Connection::retire(Frame&& frame, bool replaced) {
  Frame f = std::move(frame);
  f.Close();
  retired(f, replaced);
}

void Connection::telemetry(const proto::VideoTelemetry& t) {
  std::lock_guard lock(mu_);
  // A notice is shown once: the same text repeated in later telemetry does not renew its time.
  // This comes before the generation check, so a notice gets through whatever its generation.
  if (!t.EncoderRecovery.empty() && t.EncoderRecovery != encoder_notice_) {
    encoder_notice_ = t.EncoderRecovery;
    stats_.InputMessage = internal::displayText(t.EncoderRecovery);
    stats_.InputMessageAt = clock_.Now();
  }
  if (t.Generation != stats_.Config.Generation) return;
  const proto::VideoTelemetry& p = last_telem_;
  // A counter that fell has been restarted, and the unsigned subtraction would wrap to a huge
  // number. The old rates then stay, and this sample becomes the base for the next. Otherwise 30
  // more main frames over 500,000 µs give 30 / 0.5 = 60 FPS.
  if (p.ElapsedUS < t.ElapsedUS && t.DesktopFrames >= p.DesktopFrames &&
      t.SourceChanges >= p.SourceChanges && t.MainFrames >= p.MainFrames &&
      t.AuxBytes >= p.AuxBytes) {
    const double s = static_cast<double>(t.ElapsedUS - p.ElapsedUS) / 1e6;
    stats_.DesktopFPS = static_cast<double>(t.DesktopFrames - p.DesktopFrames) / s;
    stats_.CaptureFPS = static_cast<double>(t.SourceChanges - p.SourceChanges) / s;
    stats_.SentFPS = static_cast<double>(t.MainFrames - p.MainFrames) / s;
    stats_.AuxKbps = static_cast<double>(t.AuxBytes - p.AuxBytes) * 8 / 1000 / s;
  }
  stats_.Telemetry = t;
  last_telem_ = t;
}

proto::VideoMode Connection::ModeHQ(bool hq, proto::BitrateLevel bitrate) {
  proto::VideoMode m;
  // The atomic step gives each request its own number, starting at 1, whichever thread asks.
  m.RequestID = mode_id_.fetch_add(1) + 1;
  m.HQ = hq;
  m.Bitrate = bitrate;
  m.Exact = options_.Exact;
  return m;
}

std::pair<std::uint32_t, base::Status> Connection::ShowPostit(bool shown) {
  // After 4294967295 the sum wraps to 0; the second step then finds the counter at 0 and yields 1.
  std::uint32_t id = postit_ids_.fetch_add(1) + 1;
  // The counter wraps after 2^32 - 1 edits; 0 means "no edit".
  if (id == 0) id = postit_ids_.fetch_add(1) + 1;
  proto::PostitEdit edit;
  edit.ID = id;
  edit.Op = "show";
  edit.Shown = shown;
  return {id, SendControl(edit)};
}

std::string Connection::Transport() const {
  // Sessions speak TLS 1.3 only; anything else is the diagnostic mode.
  if (dynamic_cast<const base::tls::TLSStream*>(&session_->Video->Conn()) != nullptr) {
    return "TLS 1.3";
  }
  return "plaintext (diagnostic)";
}

std::string Connection::Computer() const {
  const proto::Hello& h = session_->AgentHello;
  if (h.QuarnID.empty()) return h.Hostname;
  return h.Hostname + " · Quarn " + h.QuarnID;
}

std::string Connection::translate(const std::string& text) const {
  // The test is needed because calling an empty std::function throws.
  return options_.Translate ? options_.Translate(text) : text;
}

}  // namespace quarn::viewer
