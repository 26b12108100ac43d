/*
 * Keeps one saved relay log-in connected from a background thread and gives other threads its
 * status, machines and sessions. The run loop reads the state under mu_, then finishes a pending
 * logout, holds a connection through connect, or waits. LogIn, Logout and forget replace the state
 * and raise epoch_, so results and callbacks that carry an older epoch are dropped. login_mu_
 * serialises log-ins and logouts and is taken before mu_. After a change, notify wakes Session
 * callers and poke wakes the loop, both once mu_ is released.
 */
#include "internal/relay/link.h"

#include <algorithm>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/x509.h"
#include "internal/relay/backoff.h"
#include "internal/relay/client_certificate.h"
#include "internal/relay/relay_state_internal.h"
#include "internal/relay/trust.h"
#include "internal/relay/wire_internal.h"

namespace quarn::relay {

namespace {

using namespace std::chrono_literals;

constexpr auto kLogoutLimit = 10s;
constexpr auto kLogoutRetry = 15s;
// Nothing depends on this length: poke ends the wait early, so it only sets how often an idle loop
// looks again unasked.
constexpr auto kIdleWait = 1h;
constexpr auto kSessionWait = 10s;

const base::Logger kRelayLog{"RELAY"};

// Null when the error is not a relay's refusal; the message functions test for that before they
// read Code.
const Error* refusalIn(const base::Error& err) { return err.As<Error>(); }

std::string saveFailure(std::string_view what, const base::Error& err) {
  return std::string(what) + err.Message();
}

// Ends a context when the scope ends.
struct CancelOnExit {
  base::CancelFunc F;
  ~CancelOnExit() { F(); }
};

// All links share one empty list, so machines_ is never null and readers can dereference it
// without a test.
std::shared_ptr<const std::vector<AgentInfo>> noMachines() {
  static const auto kEmpty = std::make_shared<const std::vector<AgentInfo>>();
  return kEmpty;
}

}  // namespace

// The tab as its control connections' callbacks see it: cleared by Close,
// after which late callbacks do nothing.
struct LinkGuard {
  // Held for the whole callback, so Close, which takes it to clear Tab, waits for a callback in
  // progress.
  std::mutex Mu;
  Link* Tab = nullptr;

  template <class F>
  void With(F f) {
    std::lock_guard lock(Mu);
    if (Tab != nullptr) f(*Tab);
  }
};

std::string LinkMessage(const base::Error& err) {
  if (const auto* clock = err.As<ClockError>()) return clock->Message();
  if (err.Is(ErrPinMismatch)) {
    return "The relay presented another certificate than the one in the relay string. Nothing "
           "was sent.";
  }
  if (err.Is(ErrUnknownStep)) {
    return "The relay asks for a step this viewer does not know. Update the viewer.";
  }
  const Error* refusal = refusalIn(err);
  // A refusal without a code has nothing to name, so it is worded like a failure to reach the
  // relay.
  if (refusal == nullptr || refusal->Code.empty()) {
    return "The relay could not be reached: " + err.Message();
  }
  if (refusal->Code == "logged_out") return "This viewer is not logged in at the relay.";
  if (refusal->Code == "busy") {
    return "This viewer is already connected to the relay from several programs.";
  }
  if (refusal->Code == "capacity") return "The relay is at capacity.";
  return "The relay refused: " + refusal->Code + ".";
}

std::string LogInMessage(const base::Error& err) {
  const Error* refusal = refusalIn(err);
  if (refusal == nullptr) return LinkMessage(err);
  // Whole seconds, rounded down but at least 1: a wait of 2.9 s reads "2 s", and one of 0.4 s
  // reads "1 s" instead of "0 s".
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(refusal->RetryAfter).count();
  std::string n = std::to_string(std::max<std::int64_t>(whole, 1));
  if (refusal->Code == "auth") {
    if (refusal->RetryAfter <= refusal->RetryAfter.zero())
      return "Wrong email address or password.";
    return "Wrong email address or password. You can try again in " + n + " s.";
  }
  if (refusal->Code == "throttled") return "Too many wrong passwords. Try again in " + n + " s.";
  return LinkMessage(err);
}

// An error that is no refusal gives nullopt, which leaves its wording to the caller.
std::optional<std::string> ConnectMessage(const base::Error& err) {
  const Error* refusal = refusalIn(err);
  if (refusal == nullptr) return std::nullopt;
  const std::string& code = refusal->Code;
  if (code == "denied") {
    return "The computer did not admit this viewer: your email address is not trusted there.";
  }
  if (code == "capacity") return "The relay or the computer has no free session.";
  if (code == "throttled") {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(refusal->RetryAfter);
    return "The computer refused this viewer just now. Try again in " +
           std::to_string(std::max<std::int64_t>(whole.count(), 1)) + " seconds.";
  }
  if (code == "unavailable") return "The computer is not available through the relay.";
  return "The relay refused: " + code + ".";
}

// Members are initialised in the order of their declaration, not of this list: directory_ must be
// declared before file_, which takes the pointer over, and options_ before clock_, which reads it.
Link::Link(std::shared_ptr<StateFile> file, int slot, std::string name,
           std::function<void()> changed, base::tls::KeyPair base, Identity identity,
           LinkOptions options)
    : directory_(file->Directory()),
      file_(std::move(file)),
      slot_(slot),
      name_(std::move(name)),
      changed_(changed ? std::move(changed) : [] {}),
      base_(std::move(base)),
      identity_(std::move(identity)),
      options_(std::move(options)),
      clock_(options_.Clock != nullptr ? *options_.Clock : base::RealClock()),
      guard_(std::make_shared<LinkGuard>()),
      machines_(noMachines()),
      wake_(base::WithCancel(base::Context::Background())),
      change_(base::WithCancel(base::Context::Background())),
      run_ctx_(base::WithCancel(base::Context::Background())) {
  guard_->Tab = this;
}

base::Result<std::unique_ptr<Link>> Link::newLink(std::shared_ptr<StateFile> file, int slot,
                                                  std::string name, std::function<void()> changed,
                                                  base::tls::KeyPair base, LinkOptions options) {
  // A key that cannot sign fails the call. Unreadable settings or a bad relay string do not: the
  // link is still made, with the reason in message_, so that a new log-in can replace them.
  QUARN_ASSIGN_OR_RETURN(Identity identity, IdentityOf(base.Key(), {base.CertDER()}, base.Cert()));
  std::unique_ptr<Link> link(new Link(std::move(file), slot, std::move(name), std::move(changed),
                                      std::move(base), std::move(identity), std::move(options)));
  auto saved = LoadViewerState(link->directory_);
  if (!saved) {
    link->message_ = std::string(kSettingsUnreadable);
  } else if (slot == 0) {
    link->state_ = std::move(*saved);
  } else if (saved->More.size() >= static_cast<std::size_t>(slot)) {
    // Slot 0 is the saved record itself and slot n is More[n - 1], so slot 2 needs at least two
    // entries. A slot beyond the end starts with an empty state.
    link->state_ = std::move(saved->More[static_cast<std::size_t>(slot) - 1]);
  }
  link->state_.More.clear();
  if (!link->state_.Relay.empty()) {
    if (auto e = ParseViewerString(link->state_.Relay)) {
      link->endpoint_ = std::move(*e);
    } else {
      link->message_ = e.error().Message();
    }
  }
  // The thread starts last, when state_, endpoint_ and message_ are set, since run reads them at
  // once. The raw pointer holds because Close joins the thread before the Link goes.
  Link* raw = link.get();
  link->run_ = std::jthread([raw, ctx = link->run_ctx_.first] { raw->run(ctx); });
  return link;
}

Link::~Link() { Close(); }

// The loop is cancelled and joined first, and only then is the guard cleared against late
// callbacks. A second call finds nothing to join and does no harm, which the destructor relies on.
void Link::Close() {
  run_ctx_.second();
  if (run_.joinable()) run_.join();
  std::lock_guard lock(guard_->Mu);
  guard_->Tab = nullptr;
}

// Cancelling the present context wakes each Session call that holds it, and a new one is put in
// place for the next change. changed_ runs outside signal_mu_, so it may call back into methods
// that take that lock.
void Link::notify() {
  {
    std::lock_guard lock(signal_mu_);
    change_.second();
    change_ = base::WithCancel(base::Context::Background());
  }
  changed_();
}

// The cancelled context stays in place until wait replaces it. A poke that comes while the loop is
// busy is therefore not lost, and several in a row count as one.
void Link::poke() {
  std::lock_guard lock(signal_mu_);
  wake_.second();
}

// Sleeps for d, or less if poke or the end of ctx comes first; a poke already made skips the
// sleep. False means that ctx has ended and the loop must return.
bool Link::wait(const base::Context& ctx, std::chrono::nanoseconds d) {
  base::Context woken = base::Context::Background();
  {
    std::lock_guard lock(signal_mu_);
    woken = wake_.first;
  }
  if (!woken.Done()) {
    auto [wctx, cancel] = base::WithCancel(ctx);
    CancelOnExit release{cancel};
    base::OnDoneGuard on_wake(woken, [cancel] { cancel(); });
    (void)clock_.Sleep(wctx, d);
  }
  {
    std::lock_guard lock(signal_mu_);
    // Uses up the poke; without a new context every later wait would return at once.
    if (wake_.first.Done()) wake_ = base::WithCancel(base::Context::Background());
  }
  return !ctx.Done();
}

base::Error Link::offlineError() const {
  if (message_.empty()) return ErrNotConnected;
  return base::Error(message_);
}

// Certificate, CA and LANAccess are left at their defaults, while the relay, the email address and
// the short name stay, ready for the next log-in.
ViewerState Link::loggedOut() const {
  ViewerState s;
  s.Relay = state_.Relay;
  s.Email = state_.Email;
  s.ShortName = state_.ShortName;
  return s;
}

void Link::clearMachines() { machines_ = noMachines(); }

LinkStatus Link::Status() const {
  LinkStatus s;
  std::shared_ptr<Viewer> live;
  {
    std::lock_guard lock(mu_);
    s.Configured = endpoint_.Valid();
    s.Host = endpoint_.Host;
    if (s.Configured) s.ID = endpoint_.Address();
    s.Email = state_.Email;
    s.LoggedIn = state_.LoggedIn();
    s.Online = viewer_ != nullptr;
    s.ShortName = state_.ShortName;
    s.Stopped = stopped_;
    s.Message = message_;
    live = viewer_;
  }
  // The viewer is asked after mu_ is released; the shared pointer keeps it alive even if the loop
  // drops it meanwhile.
  s.LANAccess = live != nullptr && live->LANAccess();
  return s;
}

std::pair<std::string, std::string> Link::Setup() const {
  std::lock_guard lock(mu_);
  return {state_.Relay, state_.Email};
}

base::tls::KeyPair Link::Certificate() const {
  ViewerState s;
  {
    std::lock_guard lock(mu_);
    s = state_;
  }
  return ClientCertificate(s, base_, clock_);
}

std::shared_ptr<const std::vector<AgentInfo>> Link::Machines() const {
  std::lock_guard lock(mu_);
  return machines_;
}

bool Link::Lists(const std::string& fingerprint) const {
  auto machines = Machines();
  return std::ranges::any_of(*machines,
                             [&](const AgentInfo& a) { return a.Fingerprint == fingerprint; });
}

// Gives a null viewer when the tab is offline or stopped, or when the viewer's AIPrompts is false.
// The label falls back to the relay's host when no short name is set.
std::pair<std::shared_ptr<Viewer>, std::string> Link::AIViewer() const {
  std::shared_ptr<Viewer> live;
  std::string label;
  {
    std::lock_guard lock(mu_);
    if (viewer_ == nullptr || stopped_) return {nullptr, ""};
    live = viewer_;
    label = state_.ShortName.empty() ? endpoint_.Host : state_.ShortName;
  }
  if (!live->AIPrompts()) return {nullptr, ""};
  return {live, label};
}

// Clears stopped_ before the poke, so that the woken loop already sees that it may connect again.
void Link::Retry() {
  {
    std::lock_guard lock(mu_);
    stopped_ = false;
  }
  notify();
  poke();
}

base::Status Link::LogIn(const base::Context& ctx, std::string_view relay_string,
                         std::string_view email, std::string_view password) {
  QUARN_ASSIGN_OR_RETURN(Endpoint endpoint, ParseViewerString(relay_string));
  auto address = Email(email);
  if (!address) {
    return base::Fail(
        "Enter the email address of your relay user account. Admin accounts manage the relay and "
        "cannot log in here.");
  }
  if (password.empty()) return base::Fail("enter your password");

  // Held through the network calls below, so neither a Logout nor the loop's own logout attempt
  // can run in the middle of a log-in.
  std::lock_guard login(login_mu_);
  std::uint64_t epoch = 0;
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    epoch = epoch_;
    pending = state_.PendingLogout;
  }
  // A log-in overwrites the saved record and with it the PendingLogout mark, so the old logout has
  // to be finished first.
  if (pending && !finishPendingLogout(ctx, epoch, nullptr)) {
    return base::Fail(
        "The previous relay logout is still pending. Reconnect to that relay to finish it.");
  }
  auto creds = relay::LogIn(ctx, endpoint, *address, identity_, password, name_, &clock_);
  if (!creds) return base::Fail(base::WrapAs(LogInMessage(creds.error()), creds.error()));

  ViewerState record;
  record.Relay = ViewerString(endpoint);
  record.Email = creds->Email;
  record.Certificate = creds->Certificate;
  record.CA = creds->CA;
  record.LANAccess = creds->LANAccess;
  std::shared_ptr<Viewer> dropped;
  {
    std::lock_guard lock(mu_);
    // The short name is read only now, so one set while the relay was answering is kept. Saving
    // comes before any change in memory: if it fails, the old log-in and its connection stay as
    // they were.
    record.ShortName = state_.ShortName;
    QUARN_RETURN_IF_ERROR(file_->Save(slot_, record));
    state_ = std::move(record);
    endpoint_ = endpoint;
    ++epoch_;
    clearMachines();
    message_.clear();
    stopped_ = false;
    dropped = std::move(viewer_);
  }
  // Closed only after mu_ is released, because the viewer's callbacks take that lock.
  if (dropped) dropped->Close();
  dropped.reset();
  kRelayLog.Printf("logged in at {}", endpoint.Address());
  notify();
  poke();
  return base::Ok();
}

// Marks the logout as pending on disk before telling the relay, so a logout cut short by a failure
// or a restart is taken up again by run. The live viewer is handed on, which spares a new
// connection.
void Link::Logout(const base::Context& ctx) {
  std::lock_guard login(login_mu_);
  std::shared_ptr<Viewer> conn;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (!state_.LoggedIn()) return;
    conn = std::move(viewer_);
    clearMachines();
    stopped_ = false;
    epoch = ++epoch_;
    ViewerState record = loggedOut();
    record.PendingLogout = true;
    message_ = std::string(kWaitingForLogout);
    if (auto st = file_->Save(slot_, record); !st) {
      message_ = saveFailure("The logout could not be saved: ", st.error());
    }
    // Applied even when the save failed: the tab counts as logged out in memory, and message_
    // reports the failure.
    state_ = std::move(record);
  }
  notify();
  (void)finishPendingLogout(ctx, epoch, std::move(conn));
  poke();
}

// Tells the relay of a pending logout, over conn or else over a connection opened for it, then
// clears the mark. The caller must hold login_mu_. True means nothing is left to do, which
// includes an outdated epoch; false means the mark remains and the attempt should be repeated.
bool Link::finishPendingLogout(const base::Context& ctx, std::uint64_t epoch,
                               std::shared_ptr<Viewer> conn) {
  // Also closes a viewer that was passed in when the epoch test below returns early.
  struct CloseOnExit {
    std::shared_ptr<Viewer>& V;
    ~CloseOnExit() {
      if (V) V->Close();
    }
  } close{conn};
  ViewerState record;
  Endpoint endpoint;
  {
    std::lock_guard lock(mu_);
    if (epoch != epoch_ || !state_.PendingLogout) return true;
    record = state_;
    endpoint = endpoint_;
  }
  auto [lctx, cancel] = base::WithTimeout(ctx, kLogoutLimit);
  CancelOnExit release{cancel};
  std::optional<base::Error> kept;
  if (!conn) {
    if (auto opened = relay::Login(lctx, viewerConfig(endpoint))) {
      conn = std::move(*opened);
    } else {
      kept = opened.error();
    }
  }
  if (conn) {
    // If the connection belongs to another account, that account is not logged out, and the
    // pending logout counts as done.
    if (conn->Current().Email == record.Email) {
      if (auto st = conn->Logout(lctx); !st) kept = st.error();
    }
    conn->Close();
  }
  // A "logged_out" refusal means the relay has already ended the log-in, so it counts as success.
  if (kept && !isRefusal(*kept, "logged_out")) return false;
  bool saved = false;
  {
    std::lock_guard lock(mu_);
    // Copies state_ again instead of using record, so a short name set during the network calls
    // survives. The epoch needs no second test, since login_mu_ keeps LogIn and Logout out.
    ViewerState done = state_;
    done.PendingLogout = false;
    if (auto st = file_->Save(slot_, done); !st) {
      message_ = saveFailure("The logout could not be saved: ", st.error());
    } else {
      state_ = std::move(done);
      message_.clear();
      saved = true;
    }
  }
  notify();
  return saved;
}

// Drops the log-in after the relay has ended it, with no logout left to send. The epoch test
// protects a log-in made since the refusal arrived.
void Link::forget(std::uint64_t epoch, std::string_view message) {
  std::shared_ptr<Viewer> dropped;
  {
    std::lock_guard lock(mu_);
    if (epoch != epoch_) return;
    ViewerState record = loggedOut();
    auto st = file_->Save(slot_, record);
    state_ = std::move(record);
    ++epoch_;
    clearMachines();
    message_ =
        st ? std::string(message) : saveFailure("The logout could not be saved: ", st.error());
    stopped_ = false;
    dropped = std::move(viewer_);
  }
  if (dropped) dropped->Close();
  dropped.reset();
  notify();
  poke();
}

// Waits up to kSessionWait for a connection, but only while one can still come: a tab that is
// logged out, stopped or without a relay fails at once. The deadline is set once, so repeated
// changes do not extend it.
base::Result<std::unique_ptr<Pair>> Link::Session(const base::Context& ctx,
                                                  const std::string& agent) {
  const base::SteadyTime deadline = clock_.Now() + kSessionWait;
  for (;;) {
    base::Context changed = base::Context::Background();
    {
      std::lock_guard lock(signal_mu_);
      // Must be taken before viewer_ is read. If the connection comes up just after that read,
      // notify cancels this very context and the sleep below ends at once; taken later, the change
      // would be missed.
      changed = change_.first;
    }
    std::shared_ptr<Viewer> live;
    bool usable = false;
    base::Error offline = ErrNotConnected;
    {
      std::lock_guard lock(mu_);
      live = viewer_;
      usable = endpoint_.Valid() && state_.LoggedIn() && !stopped_;
      offline = offlineError();
    }
    if (live) return std::make_unique<Pair>(std::move(live), agent);
    if (!usable || ctx.Done() || clock_.Now() >= deadline) return base::Fail(offline);
    // Sleeps until the deadline, a change of the tab or the caller's end.
    auto [wctx, cancel] = base::WithCancel(ctx);
    CancelOnExit release{cancel};
    base::OnDoneGuard on_change(changed, [cancel] { cancel(); });
    (void)clock_.SleepUntil(wctx, deadline);
  }
}

base::Result<AgentInfo> Link::Find(const base::Context& ctx, std::string_view quarn_id) {
  std::shared_ptr<Viewer> live;
  {
    std::lock_guard lock(mu_);
    if (viewer_ == nullptr) return base::Fail(offlineError());
    live = viewer_;
  }
  return live->Find(ctx, quarn_id);
}

base::Status Link::setShortName(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    ViewerState record = state_;
    record.ShortName = name;
    // Saves a copy first, so a failed save leaves the old name in force.
    QUARN_RETURN_IF_ERROR(file_->Save(slot_, record));
    state_ = std::move(record);
  }
  notify();
  return base::Ok();
}

void Link::onAgents(std::uint64_t epoch, const std::vector<AgentInfo>& agents) {
  {
    std::lock_guard lock(mu_);
    if (epoch != epoch_) return;
    const base::WallTime now = clock_.Wall();
    // Builds a new list rather than changing the old one, which callers of Machines may still be
    // reading.
    auto list = std::make_shared<std::vector<AgentInfo>>(agents);
    for (AgentInfo& a : *list) {
      a.Reported = now;
      for (const AgentInfo& before : *machines_) {
        // A machine keeps its first report time while its System is unchanged: listed at 10:00 and
        // again at 10:05 it still says 10:00, but with a different System it says 10:05. The times
        // are lost when the connection drops, as the list is then cleared.
        if (before.Fingerprint == a.Fingerprint && before.System == a.System &&
            before.Reported != base::WallTime{}) {
          a.Reported = before.Reported;
          break;
        }
      }
    }
    machines_ = std::move(list);
  }
  notify();
}

void Link::onPolicy(std::uint64_t epoch, bool lan_access) {
  {
    std::lock_guard lock(mu_);
    if (epoch == epoch_ && lan_access != state_.LANAccess) {
      // The new policy holds in memory even if the save fails.
      state_.LANAccess = lan_access;
      if (!file_->Save(slot_, state_)) message_ = "The LAN policy could not be saved.";
    }
  }
  notify();
}

void Link::store(std::uint64_t epoch, const Credentials& c) {
  {
    std::lock_guard lock(mu_);
    // An unchanged certificate causes neither a write nor a notification, and one from before a
    // Logout or a new log-in is not stored.
    if (epoch != epoch_ || (c.Email == state_.Email && c.Certificate == state_.Certificate)) {
      return;
    }
    state_.Email = c.Email;
    state_.Certificate = c.Certificate;
    state_.CA = c.CA;
    if (auto st = file_->Save(slot_, state_); !st) {
      message_ = saveFailure("The certificate could not be saved: ", st.error());
    }
  }
  notify();
}

ViewerConfig Link::viewerConfig(const Endpoint& endpoint) const {
  ViewerConfig config;
  config.Endpoint = endpoint;
  config.Identity = identity_;
  config.Name = name_;
  config.Limits = options_.Limits;
  config.Clock = &clock_;
  return config;
}

// Runs one connection from log-in to its end and blocks for that whole time. Connected tells
// whether it was ever up; Err is empty when it ended without an error or the epoch changed during
// the log-in.
Link::Attempt Link::connect(const base::Context& ctx, const Endpoint& endpoint,
                            std::uint64_t epoch) {
  // The callbacks hold the guard weakly and reach the Link only through With, so one that comes
  // after Close finds no Tab.
  std::weak_ptr<LinkGuard> guard = guard_;
  ViewerConfig config = viewerConfig(endpoint);
  config.Agents = [guard, epoch](const std::vector<AgentInfo>& agents) {
    if (auto g = guard.lock()) g->With([&](Link& l) { l.onAgents(epoch, agents); });
  };
  config.Policy = [guard, epoch](bool lan_access) {
    if (auto g = guard.lock()) g->With([&](Link& l) { l.onPolicy(epoch, lan_access); });
  };
  config.AIChanged = [guard] {
    if (auto g = guard.lock()) g->With([](Link& l) { l.notify(); });
  };
  auto opened = relay::Login(ctx, std::move(config));
  if (!opened) return {false, opened.error()};
  std::shared_ptr<Viewer> v = std::move(*opened);
  {
    std::unique_lock lock(mu_);
    // The log-in ran without mu_, so a LogIn or Logout may have come in between; the new viewer
    // then belongs to the old state and is closed unused.
    if (epoch != epoch_) {
      lock.unlock();
      v->Close();
      return {false, std::nullopt};
    }
    viewer_ = v;
    message_.clear();
  }
  notify();
  struct Drop {
    Link* L;
    std::shared_ptr<Viewer>& V;
    ~Drop() {
      V->Close();
      bool was_live = false;
      {
        std::lock_guard lock(L->mu_);
        // LogIn, Logout or forget may already have taken the viewer and cleared the list. Only a
        // viewer still in place is removed here, so a newer state is not touched.
        if (L->viewer_ == V) {
          L->viewer_.reset();
          L->clearMachines();
          was_live = true;
        }
      }
      if (was_live) L->notify();
    }
  } drop{this, v};
  // v is declared before this guard and outlives it, so the raw pointer stays valid.
  base::OnDoneGuard close_on_cancel(ctx, [raw = v.get()] { raw->Close(); });
  auto kept = v->KeepCertificate(ctx, [this, epoch](const Credentials& c) { store(epoch, c); });
  if (!kept) return {true, kept.error()};
  return {true, std::nullopt};
}

void Link::run(const base::Context& ctx) {
  auto fresh = [this] {
    Backoff b;
    b.Random = options_.Random;
    return b;
  };
  Backoff backoff = fresh();
  while (!ctx.Done()) {
    bool logged_in = false;
    bool stopped = false;
    bool pending = false;
    Endpoint endpoint;
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(mu_);
      logged_in = state_.LoggedIn();
      stopped = stopped_;
      pending = state_.PendingLogout;
      endpoint = endpoint_;
      epoch = epoch_;
    }
    if (pending) {
      bool finished = false;
      {
        std::lock_guard login(login_mu_);
        // Getting login_mu_ can take as long as a whole log-in, so epoch may be outdated by now.
        // The call then returns true and the loop reads the state afresh.
        finished = finishPendingLogout(ctx, epoch, nullptr);
      }
      if (!finished && !wait(ctx, kLogoutRetry)) return;
      continue;
    }
    if (endpoint.Valid() && logged_in && !stopped) {
      const base::SteadyTime start = clock_.Now();
      Attempt attempt = connect(ctx, endpoint, epoch);
      if (ctx.Done()) return;
      bool current = false;
      {
        std::lock_guard lock(mu_);
        current = epoch == epoch_;
      }
      // The log-in was replaced while connected, so its error says nothing about the new one: it
      // is neither shown nor counted as a failure.
      if (!current) {
        backoff = fresh();
        continue;
      }
      if (attempt.Err && isRefusal(*attempt.Err, "logged_out")) {
        forget(epoch, kLoggedOutAtRelay);
        continue;
      }
      // A log-in that never succeeded counts as no time up; otherwise the time runs from the start
      // of the attempt.
      auto up = attempt.Connected ? clock_.Now() - start : std::chrono::nanoseconds(0);
      auto delay = backoff.Failure(std::chrono::duration_cast<std::chrono::nanoseconds>(up));
      std::string message = attempt.Err ? LinkMessage(*attempt.Err) : std::string(kConnectionEnded);
      {
        std::lock_guard lock(mu_);
        // Tested again because a log-in may have come since the check above, and its cleared
        // message and stop must not be overwritten.
        if (epoch == epoch_) {
          message_ = message;
          // No delay from the backoff means giving up: the loop goes idle until something clears
          // stopped_.
          stopped_ = !delay;
        }
      }
      notify();
      if (!delay) {
        kRelayLog.Printf("{}: giving up after repeated failures: {}", endpoint.Address(), message);
        // Whatever ends the stop (Retry, a log-in or log-out) starts a fresh
        // count, even when it comes before the idle wait below begins.
        backoff = fresh();
        continue;
      }
      // Retry or a log-in pokes the loop, so the next attempt need not wait out the delay.
      if (!wait(ctx, *delay)) return;
      continue;
    }
    if (!wait(ctx, kIdleWait)) return;
    backoff = fresh();
  }
}

}  // namespace quarn::relay
