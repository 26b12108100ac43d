#include "client/cmd/quarn-remote-client/session_slot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <tuple>
#include <utility>

#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/record_button.h"
#include "client/cmd/quarn-remote-client/route.h"
#include "client/cmd/quarn-remote-client/sync_attach.h"
#include "client/internal/i18n/i18n.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/proto/input_messages.h"
#include "internal/proto/version.h"

namespace quarn::remote_client {

namespace {

const base::Logger kSessionLog{"SESSION"};
const base::Logger kProfileLog{"PROFILE"};

// Runs `fn` once every context of `waits` has ended: at once when they all
// have, else on the thread that ends the last of them.
void afterAllDone(const std::vector<base::Context>& waits, std::function<void()> fn) {
  struct Count {
    std::atomic<std::size_t> Left;
    std::function<void()> Fn;
  };
  auto count = std::make_shared<Count>();
  count->Left = waits.size() + 1;
  count->Fn = std::move(fn);
  const auto one = [count] {
    if (count->Left.fetch_sub(1) != 1) return;
    auto f = std::move(count->Fn);
    f();
  };
  for (const base::Context& w : waits) (void)w.OnDone(one);
  one();
}

constexpr std::string_view kConnected = i18n::Mark("Connected");
constexpr std::string_view kConnectingTo = i18n::Mark("Connecting to {computer}");
constexpr std::string_view kReconnectingTo =
    i18n::Mark("Reconnecting to {computer} · Cancel to stop");
constexpr std::string_view kWaitingForPermission =
    i18n::Mark("Waiting for permission on the remote computer");
constexpr std::string_view kRetrying =
    i18n::Mark("Reconnecting to {computer} · waiting for the computer · Cancel to stop");
constexpr std::string_view kRecreatingGraphics =
    i18n::Mark("Recreating graphics · reconnecting to {computer}");

constexpr std::size_t kStates = 6;
// kAllowed[from][to], in the order of SessionState.
constexpr std::array<std::array<bool, kStates>, kStates> kAllowed{{
    // idle, dialing, permission, connected, waiting, closing
    {true, true, false, false, true, true},    // from idle
    {true, true, true, true, true, true},      // from dialing
    {true, true, true, true, true, true},      // from awaiting permission
    {true, true, false, true, true, true},     // from connected
    {true, true, false, false, true, true},    // from waiting to retry
    {false, false, false, false, false, true}  // from closing
}};

}  // namespace

std::string_view StateName(SessionState state) {
  switch (state) {
    case SessionState::kIdle:
      return "idle";
    case SessionState::kDialing:
      return "dialing";
    case SessionState::kAwaitingPermission:
      return "awaiting permission";
    case SessionState::kConnected:
      return "connected";
    case SessionState::kWaitingToRetry:
      return "waiting to retry";
    case SessionState::kClosing:
      return "closing";
  }
  return "";
}

bool Allowed(SessionState from, SessionState to) {
  return kAllowed[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

SessionSlot::SessionSlot(ViewerApplication& app, std::shared_ptr<ViewerWindow> record,
                         LinuxOptions options, WindowContext& window, SessionHost& host,
                         std::shared_ptr<SessionDialer> dialer)
    : app_(app),
      record_(std::move(record)),
      options_(std::move(options)),
      window_(window),
      host_(host),
      dialer_(std::move(dialer)) {
  std::tie(sessions_, end_sessions_) = base::WithCancel(base::Context::Background());
}

void SessionSlot::moveTo(SessionState next) {
  if (!Allowed(state_, next)) {
    kSessionLog.Printf("no way from {} to {}", StateName(state_), StateName(next));
    return;
  }
  state_ = next;
}

bool SessionSlot::Dialing() const {
  return state_ == SessionState::kDialing || state_ == SessionState::kAwaitingPermission;
}

std::optional<base::SteadyTime> SessionSlot::NextAttempt() const {
  if (state_ != SessionState::kWaitingToRetry || !plan_.Waiting()) return std::nullopt;
  return plan_.Next();
}

// ---------------------------------------------------------------- open

void SessionSlot::Open() {
  if (record_->Computers()) return;
  target_ = record_->Target().Address;
  plan_.Start();
  auto handover = record_->TakeHandover();
  if (!handover) return;
  if (handover->Session) {
    dial_id_ = 1;
    handover->DialID = 1;
    moveTo(SessionState::kDialing);
    waiting_ = std::move(*handover);
    return;
  }
  if (!handover->Err) return;
  const base::Error err = *handover->Err;
  status_ = StatusLine::Failed(err);
  if (Failed(err)) moveTo(SessionState::kWaitingToRetry);
  if (err.As<transport::IdentityChangedError>() != nullptr) {
    change_ = err;
    host_.ShowIdentityChange(change_, target_);
  }
}

// ---------------------------------------------------------------- start

void SessionSlot::Start(bool fresh) {
  if (record_->Computers() || state_ == SessionState::kClosing) return;
  // 1.
  host_.CancelLookup();
  record_->MarkDisconnected();
  // 2. The address field's own target comes with its actions.
  const ConnectionTarget& target = record_->Target();
  if (base::text::TrimSpace(target.Address).empty()) {
    status_ = StatusLine::Failed(ErrEnterAddress);
    return;
  }
  // 3.
  if (fresh) {
    host_.ForgetRememberedScreen();
    plan_.Start();
  }
  // 4. The old session ends as cancelled: nothing redials it.
  host_.ReleaseInput();
  host_.CancelPendingFrame();
  closeLater(false);
  // 5.
  if (Dialing()) dial_cancel_();
  ++dial_id_;
  target_ = target.Address;
  change_.reset();
  host_.ShowIdentityChange(std::nullopt, target_);
  moveTo(SessionState::kDialing);
  // 6.
  status_ = StatusLine::Of(fresh ? kConnectingTo : kReconnectingTo, target_);
  // 7.
  plan_.Attempting();
  auto [ctx, cancel] = base::WithCancel(sessions_);
  dial_cancel_ = cancel;
  // 8. The frame on screen stays until the new session attaches. The dial
  // waits for the window's earlier sessions to have gone, so the agent has
  // let go of them first.
  std::erase_if(closes_, [](const base::Context& c) { return c.Done(); });
  DialRequest request;
  request.Ctx = ctx;
  const std::string name = host_.PageControllerName();
  request.ControllerName =
      ControllerName(name.empty() ? std::string_view(target.ControllerName) : name);
  const MainThreadPoster post = window_.MainThread();
  const std::uint64_t id = dial_id_;
  request.OnPending = [post, this, id] { (void)post([this, id] { PermissionAsked(id); }); };
  afterAllDone(closes_, [dialer = dialer_, record = record_, request = std::move(request), post,
                         this, id, cancel, background = window_.Background()]() mutable {
    background([dialer, record, request = std::move(request), post, this, id, cancel] {
      auto outcome = std::make_shared<Handover>(dialer->Dial(record, request));
      outcome->DialID = id;
      outcome->End = cancel;
      // A dial whose context ended gives up; its session closes here, on
      // this worker.
      if (request.Ctx.Done()) return;
      (void)post([this, outcome] { Deliver(std::move(*outcome)); });
    });
  });
}

// ---------------------------------------------------------------- deliveries

void SessionSlot::Deliver(Handover outcome) {
  if (outcome.DialID != dial_id_ || state_ == SessionState::kClosing) {
    closeSession(std::move(outcome.Session), outcome.End);
    return;
  }
  if (waiting_) closeSession(std::move(waiting_->Session), waiting_->End);
  waiting_ = std::move(outcome);
}

void SessionSlot::PermissionAsked(std::uint64_t dial_id) { permission_ = dial_id; }

void SessionSlot::AwaitClose(base::Context closing) {
  std::erase_if(closes_, [](const base::Context& c) { return c.Done(); });
  closes_.push_back(std::move(closing));
}

// ---------------------------------------------------------------- poll

void SessionSlot::PollPermission() {
  const auto id = std::exchange(permission_, std::nullopt);
  if (!id || *id != dial_id_ || !Dialing()) return;
  status_ = StatusLine::Of(kWaitingForPermission);
  moveTo(SessionState::kAwaitingPermission);
}

void SessionSlot::PollResult() {
  if (!waiting_ || record_->Computers()) return;
  if (waiting_->DialID != dial_id_ || !Dialing()) {
    closeSession(std::move(waiting_->Session), waiting_->End);
    waiting_.reset();
    return;
  }
  // The decoder may use the renderer's device: a session window takes its
  // session once the picture can be drawn.
  if (!host_.CanDraw()) return;
  Handover outcome = std::move(*waiting_);
  waiting_.reset();
  if (outcome.Err) {
    failedDial(*outcome.Err);
  } else if (outcome.Session) {
    // The session's context is ended by its close or its leave from now on.
    dial_cancel_ = {};
    session_cancel_ = outcome.End;
    attach(std::move(outcome));
  }
}

void SessionSlot::failedDial(const base::Error& err) {
  dial_cancel_();
  if (app_.FocusDuplicate(record_, err)) {
    moveTo(SessionState::kIdle);
    host_.CloseWindow();
    return;
  }
  status_ = StatusLine::Failed(err);
  if (Failed(err)) {
    moveTo(SessionState::kWaitingToRetry);
  } else {
    moveTo(SessionState::kIdle);
    host_.DropFrame();
  }
  if (err.As<transport::IdentityChangedError>() != nullptr) {
    change_ = err;
    host_.ShowIdentityChange(change_, target_);
  }
}

void SessionSlot::PollConnection() {
  if (!connection_) return;
  // 1.-3.
  stats_ = connection_->Snapshot();
  if (stats_.Decoded > 0) ever_decoded_ = true;
  noteDesktopReady();
  // 3.-6.: screens, a new configuration, the newest frame.
  host_.FollowSession(*connection_, stats_);
  // 7. The end of the session.
  if (!connection_ || !connection_->Done().Done()) return;
  record_->MarkDisconnected();
  const std::optional<base::Error> err = connection_->Err();
  host_.ReleaseInput();
  host_.CancelPendingFrame();
  stats_ = connection_->Snapshot();
  closeLater(false);
  if (err) {
    status_ = StatusLine::Failed(*err);
    if (Failed(*err)) {
      moveTo(SessionState::kWaitingToRetry);
      return;
    }
  } else {
    status_ = StatusLine{};
    plan_.Stop();
  }
  moveTo(SessionState::kIdle);
  host_.DropFrame();
}

void SessionSlot::PollRedial() {
  if (state_ == SessionState::kWaitingToRetry && plan_.Due(now())) Start(false);
}

// ---------------------------------------------------------------- attach

void SessionSlot::attach(Handover outcome) {
  // 1.-2. The peer; a new one takes its own placement.
  peer_ = outcome.Peer.empty() ? viewer::SessionIdentity(*outcome.Session) : outcome.Peer;
  if (record_->Peer() != peer_) {
    host_.PeerChanged(peer_);
    record_->SetPeer(peer_);
  }
  // 3.
  outcome.StopWarm();
  // 4. The session engine, handing its system profiles to the writer.
  const std::string label = outcome.Session->AgentHello.Hostname;
  viewer::AttachOptions options;
  options.HardwareDevice = host_.RenderNode();
  options.NativeImages = !options_.SoftwarePicture;
  options.SoftwareDecode = options_.SoftwareDecode;
  options.Exact = !options_.NoExact;
  if (leave_wait_.count() > 0) {
    options.Limits.LeaveSend = leave_wait_;
    options.Limits.LeaveDone = leave_wait_;
  }
  // The texts the engine translates as it shows them: the identity line's
  // and the recorder's failure line.
  (void)i18n::Mark("Connected");
  (void)i18n::Mark("Relay");
  (void)i18n::Mark("Recording stopped: {error}");
  options.Translate = [](const std::string& text) { return i18n::Known(text); };
  options.OnProfile = app_.Services().ProfileReceive;
  if (const auto& sync = app_.Services().SyncService) {
    options.Sync = SyncAttach(sync);
    options.SyncOn = [app = &app_](const std::string& computer) { return app->SyncOn(computer); };
  }
  if (auto settings = app_.Services().Settings) {
    // Binding the aliases writes the store: not on the main thread.
    options.OnIdentity = [background = window_.Background(), db = settings->Database(),
                          aliases = app_.Aliases(record_->Target())](const std::string& identity) {
      if (!identity.starts_with("key:") || !db) return;
      background([db, identity, aliases] {
        if (auto st = db->BindProfileAliases(identity, aliases); !st) {
          kProfileLog.Printf("{}", st.error().Message());
        }
      });
    };
  }
  connection_ = viewer::Connection::Attach(std::move(outcome.Session), window_.Waker(),
                                           !options_.ViewOnly, std::move(options));
  // 6.
  sender_ = control::NewSender(*connection_);
  // 8.
  plan_.Connected();
  moveTo(SessionState::kConnected);
  // 9.
  status_ = StatusLine::Of(kConnected);
  // 5., 7.-10.: the window's parts renew what lives with a session.
  host_.SessionAttached(*connection_, label);
  // 11. Title.
  std::string title = SessionTitle(record_->Target().HelvoID, connection_->Computer());
  if (const std::string relay = RelayShortName(app_.Services().Relays, *connection_);
      !relay.empty()) {
    title += " · " + relay;
  }
  host_.SetTitle(std::move(title));
  // 12.-14.
  attachChoices();
  // 15. Off the main thread: the store may wait on another process. Its
  // error belongs to this session's status line: once the session dropped
  // or another dial began, a newer line stands and stays.
  if (auto settings = app_.Services().Settings) {
    window_.Background()([db = settings->Database(), target = target_, post = window_.MainThread(),
                          dial = dial_id_, this] {
      if (!db) return;
      auto st = db->SetPreferences("viewer", {}, {{"last_address", target}});
      if (st) return;
      (void)post([this, dial, text = st.error().Message()] {
        if (dial != dial_id_ || !connection_) return;
        status_ = StatusLine::Text(text);
      });
    });
  }
  // 16.
  host_.CaptureInput();
  // 17.
  kSessionLog.Printf("{} protocol={}", connection_->Peer().Name,
                     static_cast<int>(proto::kProtocolVersion));
}

void SessionSlot::attachChoices() {
  const std::shared_ptr<preferences::WindowStore> settings = app_.Services().Settings;
  // 12. Bitrate.
  std::string bitrate = host_.PageBitrate();
  if (settings) {
    if (auto level = settings->Bitrate(peer_)) {
      static constexpr std::string_view kNames[] = {"high", "medium", "low"};
      bitrate = std::string(kNames[std::clamp(*level, 0, 2)]);
    } else {
      status_ = StatusLine::Text(level.error().Message());
    }
  }
  if (!options_.Bitrate.empty()) bitrate = options_.Bitrate;
  // 13. Quality.
  bool hq = false;
  if (!options_.Quality.empty()) {
    hq = options_.Quality == "hq";
  } else if (settings) {
    if (auto stored = settings->HQ(peer_)) {
      hq = *stored;
    } else {
      status_ = StatusLine::Text(stored.error().Message());
    }
  }
  host_.SetVideoChoices(bitrate, hq);
  // 14. Nothing to ask for when everything is at the agent's defaults.
  if (!hq && bitrate == "high" && options_.NoExact) return;
  sender_->Enqueue(
      connection_->ModeHQ(hq, static_cast<proto::BitrateLevel>(BitrateLevel(bitrate))));
}

void SessionSlot::noteDesktopReady() {
  if (!connection_ || record_->Connected() || stats_.Decoded == 0) return;
  const viewer::Connection::PeerInfo peer = connection_->Peer();
  app_.NoteRecent(record_, peer.Name, peer.Fingerprint, peer.Address, peer.Relayed,
                  !record_->Target().HelvoID.empty());
  app_.DesktopReady(record_);
}

// ---------------------------------------------------------------- failures

bool SessionSlot::Failed(const base::Error& err) {
  if (!plan_.Failed(err, now())) return false;
  const auto* refusal = err.As<transport::RefusalError>();
  if (refusal != nullptr && refusal->Code == 1) {
    status_ = StatusLine::Of({std::string(kPlacesInUse), std::string(kTryingAgain)});
  } else {
    status_ = StatusLine::Of(kRetrying, target_);
  }
  retry_caption_ =
      std::string(refusal != nullptr && refusal->Code == 4 ? kChangingSession : kReconnecting);
  return true;
}

void SessionSlot::RendererReset() {
  if (!connection_) return;
  // The session is dropped with the renderer and one retryable failure is
  // recorded on a fresh plan: the dial starts a second later.
  host_.CancelPendingFrame();
  stats_ = connection_->Snapshot();
  record_->MarkDisconnected();
  closeLater(false);
  host_.DropFrame();
  plan_.Start();
  (void)plan_.Failed(base::ErrEOF, now());
  moveTo(SessionState::kWaitingToRetry);
  retry_caption_ = std::string(kReconnecting);
  status_ = StatusLine::Of(kRecreatingGraphics, target_);
}

// ---------------------------------------------------------------- ending

void SessionSlot::closeLater(bool leave, std::function<void(viewer::Stats)> final) {
  auto connection = std::exchange(connection_, nullptr);
  auto sender = std::exchange(sender_, nullptr);
  auto session_cancel = std::exchange(session_cancel_, {});
  if (!connection && !sender) {
    session_cancel();
    return;
  }
  auto [closed, done] = base::WithCancel(base::Context::Background());
  AwaitClose(closed);
  // Leaving waits for the agent and a relayed channel takes a second or
  // more to go: never on the main thread. The sender goes first, it sends
  // through the connection.
  const bool leaving = leave && connection;
  std::shared_ptr<viewer::Connection> left = leaving ? connection : nullptr;
  auto close = [connection = std::move(connection), sender = std::move(sender), leave,
                final = std::move(final), session_cancel, done]() mutable {
    sender.reset();
    if (connection) {
      // The sender drops what it had not sent yet when it stops, perhaps
      // the release's InputReset: say it again so nothing stays held on
      // the remote computer.
      if (!connection->Done().Done()) (void)connection->SendControl(proto::InputReset{});
      if (leave) {
        connection->Leave();
        if (final) final(connection->Snapshot());
      } else {
        connection->Close();
      }
      connection.reset();
    }
    session_cancel();
    done();
  };
  // A leave says the lock choice as its last word: the window's own sends
  // of that choice go first.
  if (leaving) {
    host_.Leave(left, std::move(close));
  } else {
    window_.Background()(std::move(close));
  }
}

void SessionSlot::closeSession(std::shared_ptr<transport::Session> session, base::CancelFunc end) {
  if (!session) {
    end();
    return;
  }
  auto [closed, done] = base::WithCancel(base::Context::Background());
  AwaitClose(closed);
  window_.Background()([session = std::move(session), end, done]() mutable {
    session->Close();
    session.reset();
    end();
    done();
  });
}

std::string SessionSlot::EndSession() {
  // 1. No redial follows.
  record_->MarkDisconnected();
  ++dial_id_;
  plan_.Stop();
  if (Dialing()) dial_cancel_();
  if (state_ != SessionState::kClosing) moveTo(SessionState::kIdle);
  // 2.
  host_.ReleaseInput();
  host_.CancelPendingFrame();
  // 3. Leaving waits for the agent, on a worker. The snapshot taken now
  // keeps the session's own error; the final one, taken once the leave is
  // over, brings the counters that came in meanwhile, with that error put
  // back (leaving adds none). It is copied only while no later dial began.
  std::string saved;
  std::function<void(viewer::Stats)> left;
  if (connection_) {
    if (connection_->Recording().On) saved = RecordingSaved(connection_->StopRecording());
    stats_ = connection_->Snapshot();
    left = [post = window_.MainThread(), dial = dial_id_, error = stats_.Error,
            this](viewer::Stats final) {
      (void)post([this, dial, error, final = std::move(final)]() mutable {
        if (dial != dial_id_) return;
        stats_ = std::move(final);
        stats_.Error = error;
        if (stats_.Decoded > 0) ever_decoded_ = true;
      });
    };
  }
  // 4.
  closeLater(true, std::move(left));
  host_.DropFrame();
  return saved;
}

void SessionSlot::Shutdown() {
  if (state_ == SessionState::kClosing && !connection_ && !waiting_) return;
  record_->MarkDisconnected();
  // A dial still running ends with the window, not only with its context.
  if (Dialing()) dial_cancel_();
  moveTo(SessionState::kClosing);
  EndSession();
  // A session handed over but never attached goes too.
  if (waiting_) {
    waiting_->StopWarm();
    closeSession(std::move(waiting_->Session), waiting_->End);
    waiting_.reset();
  }
  // The window's context ends right after this; the sessions' contexts end
  // with their closes, the leave's among them.
  afterAllDone(closes_, end_sessions_);
}

void SessionSlot::Send(proto::MessagePtr message) {
  if (sender_) sender_->Enqueue(std::move(message));
}

}  // namespace quarn::remote_client
