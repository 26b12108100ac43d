/*
 * Turns relay logins into checked credentials and runs the control connection that a viewer keeps
 * afterwards. A login sends one hello, checks the reply and its certificate, and then either
 * closes the socket (LogIn) or hands it to a Viewer (Login). In a Viewer, one thread reads the
 * socket and files replies under mu_, while callers write a request and wait on cv_ for the
 * matching slot, queue or map entry. Replies to finds, connects and renewals are matched by order,
 * so an exchange that gave up is remembered and its late reply is discarded before the next
 * request. When reading ends, finish records the reason, ends Done and wakes the waiters.
 */
#include "internal/relay/viewer.h"

#include <algorithm>
#include <utility>

#include "internal/base/text.h"
#include "internal/base/wipe.h"
#include "internal/base/x509.h"
#include "internal/relay/ai_internal.h"
#include "internal/relay/handshake_internal.h"
#include "internal/relay/trust.h"
#include "internal/relay/viewer_internal.h"
#include "internal/relay/wire_internal.h"

namespace quarn::relay {

namespace {

namespace text = base::text;
using std::chrono::steady_clock;

// Counted in encoded bytes, not letters: a name made of two-byte letters is cut after 64 of them.
constexpr std::size_t kMaxDeviceName = 128;
constexpr std::size_t kFoundQueue = 9;
constexpr int kMaxAbandonedFinds = 8;
// An AI certificate is checked at the relay's time just learned from it.
constexpr auto kAITolerance = std::chrono::seconds(5);

base::Clock& clockOf(base::Clock* c) { return c != nullptr ? *c : base::RealClock(); }

// Cancels a context when the scope ends.
struct ViewerCancelOnExit {
  // May run after the same function was already called by hand, as in Connect's abandon, so a
  // second call must do no harm.
  base::CancelFunc F;
  ~ViewerCancelOnExit() { F(); }
};

// The relay's clock offset is learned only after the certificate passed its check, so a refused
// certificate cannot shift the time used by the rest of the process.
base::Result<Credentials> personCredentials(const Identity& identity, const std::string& email,
                                            const Message& reply, base::WallTime now) {
  auto checked = CheckViewerCertificate(reply.Certificate, reply.CA, identity.SPKI, email, now);
  auto cert = base::x509::ParseCertificate(reply.Certificate);
  if (!checked) {
    // A certificate issued early hides how far off the clock is: say it
    // exactly when the skew is beyond the slack.
    if (checked.error().As<ClockError>() != nullptr && cert) {
      if (auto skew = SkewOf(cert->get(), now); !skew) return base::Fail(skew.error());
    }
    // Also reached by a clock error whose skew is within the slack; the check's own error is then
    // reported.
    return base::Fail(checked.error());
  }
  (void)ProcessRelayClock().Learn(cert->get(), now);
  // A person's LAN right comes from the reply itself; for an AI it comes from the grant in the
  // certificate.
  return Credentials{std::nullopt, email, reply.Certificate, reply.CA, reply.LANAccess};
}

// Checks the certificate twice. The first pass uses the local time and decides whether it may
// teach the relay clock; the second uses the relay time just learned, with kAITolerance. Learning
// before the first pass would let an untrusted certificate set the time by which it is then
// judged.
base::Result<Credentials> aiCredentials(const Identity& identity, const std::string& email,
                                        std::string_view ai_account, const Message& reply,
                                        base::Clock& clock) {
  auto cert = base::x509::ParseCertificate(reply.Certificate);
  auto ca = base::x509::ParseCertificate(reply.CA);
  if (!cert || !ca) return base::Fail(ErrNotTrusted);
  auto spki = base::x509::SubjectPublicKeyInfo(reply.Certificate);
  // The certificate must carry this identity's own public key, byte for byte; one issued for
  // another key is refused even if the relay CA signed it.
  if (!spki || !std::ranges::equal(*spki, identity.SPKI)) return base::Fail(ErrNotTrusted);
  auto trusted = TrustAIViewer(cert->get(), {ca->get()}, {email}, {email}, clock.Wall());
  // A valid grant for a different AI account is refused as well.
  if (!trusted || trusted->Grant.Account != ai_account) return base::Fail(ErrNotTrusted);
  // Unlike in personCredentials, a failure here ends the login, because the next check depends on
  // the learned time.
  QUARN_RETURN_IF_ERROR(ProcessRelayClock().Learn(cert->get(), clock.Wall()));
  QUARN_ASSIGN_OR_RETURN(TrustedAI verified,
                         VerifyAIViewer(cert->get(), {ca->get()}, {email}, kAITolerance, {email},
                                        ProcessRelayClock().Now(clock)));
  // Read before the grant is moved into the result on the next line.
  bool lan = (verified.Grant.Rights & kAIRightLAN) != 0;
  return Credentials{std::move(verified.Grant), email, reply.Certificate, reply.CA, lan};
}

}  // namespace

// Copies the name rune by rune, so the length limit never splits a character.
std::string cleanDeviceName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    text::Rune r = text::DecodeRune(name, i);
    i += r.Size;
    if (r.Value == 0 || r.Value == '\n' || r.Value == '\r' || r.Value == text::kReplacement) {
      continue;
    }
    std::string rune;
    text::AppendRune(rune, r.Value);
    // Stops rather than skips: with 127 bytes kept, a two-byte letter would make 129, and a
    // shorter letter after it must not close the gap.
    if (out.size() + rune.size() > kMaxDeviceName) break;
    out += rune;
  }
  return out;
}

// Shared by both logins and by Renew. An empty email means the caller does not know the address
// yet and adopts the one in the reply; otherwise the two must be equal. An empty ai_account
// selects the check for a person.
base::Result<Credentials> credentials(const Identity& identity, std::string_view email,
                                      std::string_view ai_account, const Message& reply,
                                      base::Clock& clock) {
  std::string address(email.empty() ? std::string_view(reply.Email) : email);
  if (reply.Email != address) {
    return base::Fail("the relay signed the login for another email address");
  }
  if (ai_account.empty()) return personCredentials(identity, address, reply, clock.Wall());
  return aiCredentials(identity, address, ai_account, reply, clock);
}

// The result is in the relay's time. A certificate issued at 10:00 that ends at 14:00 is renewed
// at 12:00. One that does not parse gives now, and one with no lifetime gives its issue time, so
// both are due at once.
base::WallTime renewAt(const Credentials& c, base::WallTime now) {
  auto cert = base::x509::ParseCertificate(c.Certificate);
  if (!cert) return now;
  base::WallTime issued = Issued(cert->get());
  base::WallTime not_after = base::x509::NotAfter(cert->get());
  if (not_after <= issued) return issued;
  return issued + (not_after - issued) / 2;
}

base::Result<Credentials> LogIn(const base::Context& ctx, const Endpoint& endpoint,
                                std::string_view email, const Identity& identity,
                                std::string_view password, std::string_view device_name,
                                base::Clock* clock) {
  // A bad address fails here, before a socket is opened; the result is also what the relay's reply
  // is compared with.
  QUARN_ASSIGN_OR_RETURN(std::string address, Email(email));
  Hello hello;
  hello.Role = "login";
  hello.Email = address;
  // Assigned in place and passed as a copy, which open wipes: a temporary or
  // a moved-from short string would keep the bytes where no wipe reaches.
  hello.Password.assign(password);
  base::WipeOnExit wipe_password(hello.Password);
  hello.Name = cleanDeviceName(device_name);
  QUARN_ASSIGN_OR_RETURN(Opened opened, open(ctx, endpoint, identity, hello, {.Clock = clock}));
  // Closed before the reply is examined, so no later return leaves the socket open.
  opened.WS->Close();
  if (opened.Reply.Type != "logged_in") return base::Fail(ErrUnknownStep);
  return credentials(identity, address, "", opened.Reply, clockOf(clock));
}

// The Viewer is built and its threads started only after the reply and certificate have passed
// their checks; until then a failure just closes the socket.
base::Result<std::shared_ptr<Viewer>> Login(const base::Context& ctx, ViewerConfig config) {
  // Prompts are requested only for a person's login that has a callback to report them to.
  bool ai_prompts = config.AIAccount.empty() && config.AIChanged != nullptr;
  Hello hello;
  hello.Role = "viewer";
  hello.Name = cleanDeviceName(config.Name);
  hello.AIPrompts = ai_prompts;
  OpenOptions options{.Clock = config.Clock};
  auto opened = open(ctx, config.Endpoint, config.Identity, hello, options);
  // One retry, and only for this refusal; other errors end the login as they are.
  if (!opened && ai_prompts && isRefusal(opened.error(), "invalid")) {
    // A relay that does not pass AI logins on: work without them.
    ai_prompts = false;
    hello.AIPrompts = false;
    opened = open(ctx, config.Endpoint, config.Identity, hello, options);
  }
  if (!opened) return base::Fail(opened.error());
  // With the callback cleared, AnswerAILogin cannot call it on a connection without prompts.
  if (!ai_prompts) config.AIChanged = nullptr;
  const Message& reply = opened->Reply;
  // The reply must name the key this login was made with.
  if (reply.Type != "ok" || reply.Fingerprint != config.Identity.Fingerprint()) {
    opened->WS->Close();
    return base::Fail("relay sent an unexpected login reply");
  }
  if (!config.AIAccount.empty() && !reply.AIParentLogin) {
    opened->WS->Close();
    return base::Fail("update this gateway to use the AI client");
  }
  // The email is empty because a control login sends none: the address is taken from the reply and
  // checked against the certificate.
  auto creds = credentials(config.Identity, "", config.AIAccount, reply, clockOf(config.Clock));
  if (!creds) {
    opened->WS->Close();
    return base::Fail(creds.error());
  }
  // Built with new because the constructor is private, which std::make_shared cannot reach. The
  // config is moved only now, after its last use above.
  std::shared_ptr<Viewer> v(
      new Viewer(std::move(config), std::move(*creds), std::move(opened->WS), ai_prompts));
  v->start();
  return v;
}

// Members are initialised in the order the class declares them: clock_ and current_ read config_
// and credentials_, not the moved-from parameters, so those two must stay declared first.
Viewer::Viewer(ViewerConfig config, Credentials credentials, WebSocketPtr ws, bool ai_prompts)
    : config_(std::move(config)),
      credentials_(std::move(credentials)),
      ws_(std::move(ws)),
      ai_prompts_(ai_prompts),
      clock_(clockOf(config_.Clock)),
      current_(credentials_),
      lan_access_(credentials_.LANAccess) {}

void Viewer::start() {
  // The handler is kept by the socket it refers to, so it captures a plain pointer and no
  // ownership.
  WebSocket* ws = ws_.get();
  auto idle = config_.Limits.ReadIdle;
  // The socket answers the ping itself; a ping proves the relay alive.
  ws_->SetPingHandler([ws, idle] { ws->SetReadDeadline(steady_clock::now() + idle); });
  reader_ = std::jthread([this] { readLoop(); });
  heartbeat_ = std::jthread([this] { heartbeat(); });
}

// The order matters: closing the socket ends the blocked read, the read loop's finish ends Done,
// and that ends the heartbeat's sleep. Assigning an empty jthread joins the old thread, so the
// last reference must not be dropped inside a callback on the read thread, which would then join
// itself.
Viewer::~Viewer() {
  Close();
  reader_ = {};
  heartbeat_ = {};
}

void Viewer::Close() { ws_->Close(); }

std::optional<base::Error> Viewer::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Viewer::LANAccess() const {
  std::lock_guard lock(mu_);
  return lan_access_;
}

// Starts as the login's credentials and follows renewals, while LoginCredentials keeps the first
// ones.
Credentials Viewer::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::vector<AgentInfo> Viewer::Inventory() const {
  std::lock_guard lock(mu_);
  return inventory_;
}

bool Viewer::Listed() const {
  std::lock_guard lock(mu_);
  return listed_;
}

base::Result<std::vector<AgentInfo>> Viewer::Machines(const base::Context& ctx) {
  auto [wait, cancel] = base::WithTimeout(ctx, config_.Limits.Listing);
  ViewerCancelOnExit release{cancel};
  std::unique_lock lock(mu_);
  waitLocked(lock, wait, [&] { return listed_; });
  // Done ends a moment before done_ is set: a caller that saw Done end must
  // not be given the last listing of a connection that is gone.
  if (done_ || Done().Done()) return base::Fail(endedError());
  // Not listed and not ended leaves the context's end as the reason the wait returned, so Err
  // holds an error here.
  if (!listed_) return base::Fail(*wait.Err());
  return inventory_;
}

base::Error Viewer::endedError() const { return err_ ? *err_ : base::ErrClosed; }

template <class Ready>
void Viewer::waitLocked(std::unique_lock<std::mutex>& lock, const base::Context& ctx, Ready ready) {
  // Registered without mu_: a context that is already done runs the
  // callback at once, and Forget may wait for a running one.
  lock.unlock();
  // The callback takes mu_ before notifying; otherwise the wake could fall between the waiter's
  // test and its sleep and be lost.
  auto id = ctx.OnDone([this] {
    std::lock_guard wake(mu_);
    cv_.notify_all();
  });
  lock.lock();
  // May return without ready() being true, so callers test their condition again. It also releases
  // mu_ on the way, so values read before the call may be out of date.
  cv_.wait(lock, [&] { return ready() || done_ || ctx.Done(); });
  lock.unlock();
  ctx.Forget(id);
  lock.lock();
}

base::Status Viewer::write(const json::Value& v) {
  std::lock_guard lock(write_mu_);
  return writeControl(*ws_, v);
}

// Sleep returns false once Done ends, which stops the thread. The first ping goes out one full
// interval after the start.
void Viewer::heartbeat() {
  const std::string ping = R"({"type":"ping"})";
  while (clock_.Sleep(Done(), config_.Limits.Heartbeat)) {
    std::lock_guard lock(write_mu_);
    if (!writeControlText(*ws_, ping)) {
      // The failure is not reported from here: closing the socket makes the read loop end, and
      // finish wakes the waiters.
      ws_->Close();
      return;
    }
  }
}

// Accepts an answer only while a find is owed one. A find that timed out still counts as owed, so
// its late answer is queued too and Find throws it away.
bool Viewer::handFound(Message m) {
  std::lock_guard lock(mu_);
  if (find_owed_ <= 0 || found_.size() >= kFoundQueue) return false;
  found_.push_back(std::move(m));
  --find_owed_;
  cv_.notify_all();
  return true;
}

void Viewer::readLoop() {
  base::Error end = base::ErrClosed;
  for (;;) {
    // Set anew for each frame, so the limit measures silence and not the age of the connection.
    ws_->SetReadDeadline(steady_clock::now() + config_.Limits.ReadIdle);
    ControlFrame f = readControl(*ws_);
    // Asked before Err is looked at, so a refused AI action becomes state to show and does not end
    // the connection.
    if (ai_prompts_ && !f.Msg.Type.empty() && readAI(f.Msg)) continue;
    if (f.Err) {
      bool find_answer =
          !f.Msg.Type.empty() && (f.Msg.Code == "not_found" || f.Msg.Code == "throttled");
      // These two refusals answer a find. When no find is owed, the same message falls through and
      // ends the connection.
      if (find_answer && handFound(std::move(f.Msg))) continue;
      end = *f.Err;
      break;
    }
    Message& m = f.Msg;
    if (m.Type == "found") {
      bool owed = false;
      {
        std::lock_guard lock(mu_);
        owed = find_owed_ > 0;
      }
      // A stray find reply is ignored; one that is owed but cannot be queued ends the connection
      // below.
      if (!owed) continue;
      if (!handFound(std::move(m))) {
        end = base::Error("relay sent more find replies than were asked for");
        break;
      }
    } else if (m.Type == "agents") {
      {
        std::lock_guard lock(mu_);
        lan_access_ = m.LANAccess;
        // Copied, not moved, because the callbacks below still use the message.
        inventory_ = m.Agents;
        listed_ = true;
        cv_.notify_all();  // Machines waits for the first listing
      }
      // Called after mu_ is released and the listing is stored, so a callback may call Inventory
      // or LANAccess and sees the new values.
      if (config_.Policy) config_.Policy(m.LANAccess);
      if (config_.Agents) config_.Agents(m.Agents);
    } else if (m.Type == "certificate") {
      std::lock_guard lock(mu_);
      renewed_ = std::move(m);
      cv_.notify_all();
    } else if (m.Type == "logged_out") {
      Message refusal;
      // Given the same form as a refusal so that Logout can recognise it by its code.
      refusal.Code = "logged_out";
      end = RefusalOf(refusal);
      break;
    } else if (m.Type == "error" && !m.Session.empty()) {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(m.Session);
      // Keeps the first error for a session that Connect has registered; later ones and those for
      // other sessions are dropped.
      if (it != sessions_.end() && !it->second) {
        it->second = std::move(m);
        cv_.notify_all();
      }
    } else if (m.Type == "session" || m.Type == "error") {
      std::lock_guard lock(mu_);
      // Both outcomes of a connect request share this slot; ask turns an error into a failure.
      replies_ = std::move(m);
      cv_.notify_all();
    }
  }
  finish(std::move(end));
}

// The reason is stored before Done ends, so whoever sees Done can read Err. The lock is released
// in between because callbacks that run on Done may take mu_ themselves.
void Viewer::finish(base::Error err) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  ws_->Close();
  // Done ends before the waiters wake: a Logout that sees the end returns
  // with Done already ended.
  done_signal_.second();
  {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
}

// Sends one request and waits for its reply in the given slot. If a connect times out, abandoned
// is set; the next connect first waits for that old reply, discards it and only then sends its own
// request. Without this it would take the old session for the new computer.
base::Result<Message> Viewer::ask(const base::Context& ctx, const json::Value& request,
                                  std::optional<Message> Viewer::*slot, bool& abandoned) {
  std::lock_guard command(command_);
  // Checked after command_ is held, since waiting for another exchange may have used up the time.
  if (auto e = ctx.Err()) return base::Fail(*e);
  std::unique_lock lock(mu_);
  if (abandoned) {
    // The earlier request's late reply must not answer this one.
    waitLocked(lock, ctx, [&] { return (this->*slot).has_value(); });
    // The old reply is still missing: abandoned stays set and the new request is not sent.
    if (!(this->*slot)) {
      if (done_) return base::Fail(base::ErrClosed);
      return base::Fail(*ctx.Err());
    }
    abandoned = false;
  }
  (this->*slot).reset();
  // Writing may wait on the network, and the read loop needs mu_ meanwhile.
  lock.unlock();
  QUARN_RETURN_IF_ERROR(write(request));
  lock.lock();
  waitLocked(lock, ctx, [&] { return (this->*slot).has_value(); });
  // A reply that arrived is used even if the connection or the context ended at the same moment.
  if (!(this->*slot)) {
    if (done_) return base::Fail(endedError());
    abandoned = true;
    return base::Fail(*ctx.Err());
  }
  Message reply = std::move(*(this->*slot));
  (this->*slot).reset();
  if (reply.Type == "error") return base::Fail(RefusalOf(reply));
  return reply;
}

// The time limit starts before command_ is taken, so waiting behind another request counts towards
// it.
base::Result<AgentInfo> Viewer::Find(const base::Context& ctx, std::string_view quarn_id) {
  auto [fctx, cancel] = base::WithTimeout(ctx, config_.Limits.Find);
  ViewerCancelOnExit release{cancel};
  std::lock_guard command(command_);
  std::unique_lock lock(mu_);
  // Answers carry no link to their question, so those owed to earlier finds are removed first. If
  // this find's own limit runs out here, the connection is closed; if the caller's context ended,
  // it is kept.
  while (abandoned_finds_ > 0) {
    waitLocked(lock, fctx, [&] { return !found_.empty(); });
    if (!found_.empty()) {
      found_.pop_front();
      --abandoned_finds_;
      continue;
    }
    if (done_) return base::Fail(endedError());
    // The relay owes answers it does not send: start afresh.
    if (!ctx.Done()) ws_->Close();
    return base::Fail(*fctx.Err());
  }
  // Raised before the write: a quick answer would otherwise arrive while none is owed and be
  // ignored.
  ++find_owed_;
  lock.unlock();
  json::Value request{{"type", "find"}, {"quarn_id", std::string(quarn_id)}};
  if (auto st = write(request); !st) {
    lock.lock();
    // Nothing is owed for a request that could not be written.
    --find_owed_;
    return base::Fail(st.error());
  }
  lock.lock();
  waitLocked(lock, fctx, [&] { return !found_.empty(); });
  if (found_.empty()) {
    if (done_) return base::Fail(endedError());
    // find_owed_ stays raised, so the late answer is still accepted and the next Find can remove
    // it.
    if (++abandoned_finds_ > kMaxAbandonedFinds) ws_->Close();
    return base::Fail(*fctx.Err());
  }
  Message m = std::move(found_.front());
  found_.pop_front();
  lock.unlock();
  if (m.Type == "error") return base::Fail(RefusalOf(m));
  if (m.Type == "found" && m.Agent.Info && !m.Agent.Info->Fingerprint.empty()) {
    const std::string& fp = m.Agent.Info->Fingerprint;
    // A fingerprint starting 0a1f9c gives "0a1-f9c", which is compared without regard to case.
    // Fewer than six characters give an empty id, which matches no real QuarnID.
    std::string id = fp.size() >= 6 ? fp.substr(0, 3) + "-" + fp.substr(3, 3) : "";
    if (text::EqualFold(id, quarn_id)) return std::move(*m.Agent.Info);
    return base::Fail("relay answered the find with another computer");
  }
  return base::Fail("relay sent an unexpected find reply");
}

// Gets a session from the relay, then opens its channels in a task while this thread watches for
// three outcomes: the pair, a refusal for the session, or the end of the control connection.
base::Result<DataPair> Viewer::Connect(const base::Context& ctx, const std::string& agent) {
  auto [cctx, cancel] = base::WithTimeout(ctx, config_.Limits.Connect);
  ViewerCancelOnExit release{cancel};
  QUARN_ASSIGN_OR_RETURN(Message reply,
                         ask(cctx, json::Value{{"type", "connect"}, {"agent", agent}},
                             &Viewer::replies_, abandoned_reply_));
  if (reply.Type != "session" || reply.Session.empty()) {
    return base::Fail("relay sent an unexpected connect reply");
  }
  const std::string session = reply.Session;
  {
    std::lock_guard lock(mu_);
    // Creates the empty entry without which the read loop would drop errors for this session.
    sessions_[session].reset();
  }
  struct Unregister {
    Viewer* V;
    std::string Session;
    ~Unregister() {
      std::lock_guard lock(V->mu_);
      V->sessions_.erase(Session);
    }
  } unregister{this, session};

  DataRoute route{config_.Endpoint, config_.Identity,     agent,
                  session,          config_.Limits.Ready, config_.Clock};
  // Derived from cctx, so the connect limit stops the task as well as abandon does.
  auto [tctx, tcancel] = base::WithCancel(cctx);
  ViewerCancelOnExit stop_task{tcancel};
  // Declared before the task, which writes to it, so it outlives the join in the task's
  // destructor.
  std::optional<base::Result<DataPair>> result;  // guarded by mu_
  std::jthread task([&, tctx = tctx] {
    auto r = dataPair(tctx, route);
    std::lock_guard lock(mu_);
    result = std::move(r);
    cv_.notify_all();
  });
  // Ends the task and closes what it made (destroyed outside mu_: once the
  // task has been joined nothing else touches result).
  auto abandon = [&](std::unique_lock<std::mutex>& lock) {
    // The task takes mu_ to store its result; joining it with mu_ held would never return.
    lock.unlock();
    tcancel();
    task.join();
    result.reset();
  };

  auto session_error = [&]() -> std::optional<Message>& { return sessions_[session]; };
  // Declared after unregister and task so that it is destroyed first: both of their destructors
  // need mu_ to be free.
  std::unique_lock lock(mu_);
  // Waits on no time limit of its own. When cctx ends, the task is expected to fail through tctx,
  // and that failure arrives here as the result.
  waitLocked(lock, base::Context::Background(),
             [&] { return result.has_value() || session_error().has_value(); });
  // A finished pair wins over a refusal or a lost control connection seen in the same wait.
  if (result && *result) {
    DataPair pair = std::move(**result);
    return pair;
  }
  if (session_error()) {
    // Copied because abandon releases mu_, after which the entry may no longer be read.
    Message m = *session_error();
    abandon(lock);
    return base::Fail(RefusalOf(m));
  }
  // With neither result nor refusal, only the end of the read loop can have ended the wait.
  if (!result) {  // the control connection ended
    abandon(lock);
    return base::Fail(ErrConnectionEnded);
  }
  // A failed pair: the relay may say why.
  auto late = base::WithTimeout(base::Context::Background(), config_.Limits.LateRefusal);
  ViewerCancelOnExit stop_wait{late.second};
  waitLocked(lock, late.first, [&] { return session_error().has_value(); });
  if (session_error()) return base::Fail(RefusalOf(*session_error()));
  // No refusal came in time, so the pair's own error is the best reason there is.
  return base::Fail((*result).error());
}

base::Result<Credentials> Viewer::Renew(const base::Context& ctx) {
  auto [rctx, cancel] = base::WithTimeout(ctx, config_.Limits.Renew);
  ViewerCancelOnExit release{cancel};
  QUARN_ASSIGN_OR_RETURN(Message reply, ask(rctx, json::Value{{"type", "renew"}}, &Viewer::renewed_,
                                            abandoned_renew_));
  // Fills in the login's address so that the comparison in credentials holds; the certificate is
  // still checked against that address.
  reply.Email = credentials_.Email;
  QUARN_ASSIGN_OR_RETURN(Credentials renewed, credentials(config_.Identity, credentials_.Email,
                                                          config_.AIAccount, reply, clock_));
  // A renewal may extend an AI's grant but not alter it. The comparison is with the grant from the
  // login, not with the last renewal.
  if (!config_.AIAccount.empty() &&
      !Same(renewed.AI ? &*renewed.AI : nullptr, credentials_.AI ? &*credentials_.AI : nullptr)) {
    ws_->Close();
    return base::Fail(ErrGrantChanged);
  }
  std::lock_guard lock(mu_);
  // Replaced only after every check, so a failed renewal leaves the earlier credentials current.
  current_ = renewed;
  return renewed;
}

base::Status Viewer::KeepCertificate(const base::Context& ctx,
                                     std::function<void(const Credentials&)> renewed) {
  // Starts from the current credentials, so a renewal made before this call counts.
  Credentials c = Current();
  for (;;) {
    if (renewed) renewed(c);
    // Converts the relay's time to the local clock: with an offset of +30 s, a renewal due at
    // 12:00:00 happens at 11:59:30 local time.
    base::WallTime at =
        renewAt(c, clock_.Wall()) -
        std::chrono::duration_cast<base::WallTime::duration>(ProcessRelayClock().Offset());
    auto wait = at - clock_.Wall();
    auto [wctx, cancel] = base::WithCancel(ctx);
    ViewerCancelOnExit release{cancel};
    // Ends the sleep below when the connection ends, which ctx alone would not do.
    base::OnDoneGuard on_end(Done(), [cancel] { cancel(); });
    if (wait > wait.zero()) {
      (void)clock_.Sleep(wctx, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    }
    // Tested before Done, so a caller that stopped the keeper gets success even if the connection
    // ended too.
    if (ctx.Done()) return base::Ok();
    if (Done().Done()) {
      std::lock_guard lock(mu_);
      return base::Fail(endedError());
    }
    QUARN_ASSIGN_OR_RETURN(c, Renew(ctx));
  }
}

base::Status Viewer::Logout(const base::Context& ctx) {
  auto [lctx, cancel] = base::WithTimeout(ctx, config_.Limits.Logout);
  ViewerCancelOnExit release{cancel};
  {
    // Waits for a running exchange to finish, but is released before the wait below: the logout's
    // answer is the end of the connection, not a reply in a slot.
    std::lock_guard command(command_);
    QUARN_RETURN_IF_ERROR(write(json::Value{{"type", "logout"}}));
  }
  std::unique_lock lock(mu_);
  // The condition is never true, so only the end of the read loop or of lctx ends this wait.
  waitLocked(lock, lctx, [] { return false; });
  if (done_) {
    if (err_ && isRefusal(*err_, "logged_out")) return base::Ok();
    return base::Fail(endedError());
  }
  lock.unlock();
  // Without an answer in time the connection is closed all the same, and the caller gets the
  // context's error.
  ws_->Close();
  return base::Fail(*lctx.Err());
}

// AI logins.

bool Viewer::readAI(const Message& m) {
  {
    std::lock_guard lock(mu_);
    if (m.Type == "ai_login_request") {
      // A malformed request is dropped but still counts as handled, so the read loop does not look
      // at it again.
      if (aiID(m.Request) && aiName(m.AI) && validAICode(m.Code)) {
        requests_[m.Request] = AILoginRequest{m.Request, m.AI, aiDeviceLabel(m.From), m.Code};
      }
    } else if (m.Type == "ai_login_closed") {
      requests_.erase(m.Request);
    } else if (m.Type == "ais") {
      // The new list replaces the old one whole. An empty list still marks the accounts as listed.
      std::vector<AIAccount> kept;
      for (const AIAccount& a : m.AIs) {
        if (aiID(a.ID) && aiName(a.Name)) kept.push_back(a);
      }
      ais_ = std::move(kept);
    } else if (m.Type == "ai_logged_out") {
      ai_error_.clear();
    } else if (m.Type == "error" && m.Code == "auth" && m.Session.empty() && m.Agent.JSONEmpty()) {
      // Reached only by a refusal tied to neither a session nor a computer; others are left to the
      // read loop.
      ai_error_ = ErrAIRefused.Message();
    } else {
      // Not an AI message: the read loop handles it, and AIChanged is not called.
      return false;
    }
  }
  // Runs with mu_ released, so the callback may call AIState.
  if (config_.AIChanged) config_.AIChanged();
  return true;
}

relay::AIState Viewer::AIState() const {
  std::lock_guard lock(mu_);
  relay::AIState s;
  s.Accounts = ais_;
  for (const auto& [id, r] : requests_) s.Requests.push_back(r);
  s.Error = ai_error_;
  return s;
}

bool Viewer::HasAIAccounts() const {
  std::lock_guard lock(mu_);
  // Accounts not listed yet count as none.
  return ais_ && !ais_->empty();
}

base::Status Viewer::writeAI(const json::Value& v) {
  auto st = write(v);
  // An AI request that could not be written ends the whole connection, unlike a failed write in
  // ask or Find.
  if (!st) ws_->Close();
  return st;
}

base::Status Viewer::AnswerAILogin(const std::string& request, bool accept) {
  {
    std::lock_guard lock(mu_);
    // Removing the request claims it: of two answers given at once, the second finds nothing and
    // fails, so one answer is sent.
    if (requests_.erase(request) == 0) return base::Fail(ErrAIRequestClosed);
    ai_error_.clear();
  }
  if (config_.AIChanged) config_.AIChanged();
  return writeAI(
      json::Value{{"type", "ai_login_answer"}, {"request", request}, {"accept", accept}});
}

base::Status Viewer::LogoutAI(const std::string& account) {
  {
    std::lock_guard lock(mu_);
    // Judged by the last list received; before the first list, every account counts as logged out.
    // The list is not changed here but by the relay's next one.
    bool logged_in = ais_ && std::ranges::any_of(*ais_, [&](const AIAccount& a) {
                       return a.ID == account && a.LoggedIn;
                     });
    if (!logged_in) return base::Fail(ErrAILoggedOut);
  }
  return writeAI(json::Value{{"type", "ai_logout"}, {"account", account}});
}

}  // namespace quarn::relay
