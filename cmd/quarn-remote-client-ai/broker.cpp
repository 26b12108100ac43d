/*
 * Keeps the table of open desktop sessions and routes each request to one of them or to a handler
 * given in BrokerParts. Run checks the operation name, dispatch picks the command group, and
 * SelectDesktop finds the session. mu_ guards sessions_, dialing_ and idle_since_, while Turn,
 * InFlight and Touched on each desktop let commands run outside that lock. A dial claimed with
 * ClaimDial stays claimed until EndDial. Reap closes ended and idle desktops on a timer and shuts
 * the server down once the broker itself has been idle long enough.
 */
#include "cmd/quarn-remote-client-ai/broker.h"

#include <algorithm>
#include <array>
#include <utility>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/gateway.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "internal/base/text.h"

namespace quarn::remote_client_ai {

namespace {

// The size must equal the number of words: a spare slot would hold an empty view, and an empty
// operation would then count as known.
constexpr std::array<std::string_view, 17> kDesktopOperations = {
    "do",     "ask",        "get",        "key",           "put",        "shot",
    "type",   "clear",      "click",      "point",         "postit",     "scroll",
    "status", "disconnect", "postit-set", "postit-append", "record-stop"};

constexpr std::array<std::string_view, 23> kMediaOperations = {
    "play",         "show",        "music",       "share",        "fullscreen", "play-seek",
    "play-stop",    "play-pause",  "play-resume", "play-speed",   "show-next",  "show-prev",
    "show-pause",   "show-resume", "show-clear",  "music-next",   "music-prev", "music-pause",
    "music-resume", "music-stop",  "share-pause", "share-resume", "share-stop"};

template <std::size_t N>
bool brokerKnows(const std::array<std::string_view, N>& words, std::string_view op) {
  return std::find(words.begin(), words.end(), op) != words.end();
}

// Takes back an admission on every way out.
class InFlightGuard {
 public:
  // While the count is above zero, ReapPass does not close the desktop for being idle. The guard
  // keeps only a reference, so the caller must hold the desktop for longer than the guard.
  explicit InFlightGuard(Desktop& d) : d_(d) { d_.InFlight.fetch_add(1); }
  ~InFlightGuard() { d_.InFlight.fetch_sub(1); }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

 private:
  Desktop& d_;
};

// Code 0 makes this a plain answer, as for status; commands that needed the desktop pass
// kExitDisconnected instead.
Response disconnectedResult(std::int64_t code = 0) {
  return Response{.Status = "disconnected", .Code = code};
}

Response aboutDesktop(Response r, const Desktop& d) {
  r.Computer = d.Machine.Name;
  r.AIName = d.Name;
  return r;
}

}  // namespace

Broker::Broker(Profile profile, base::Clock& clock, BrokerParts parts, BrokerLimits limits)
    : profile_(std::move(profile)),
      clock_(clock),
      parts_(std::move(parts)),
      limits_(limits),
      ctx_(base::Context::Background()),
      idle_since_(clock.Now()) {
  // Replaces the background context with one that Reap can cancel.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Response Broker::Run(const base::Context& ctx, const Request& req) {
  const std::string& op = req.Operation;
  // These two are answered without a desktop and, like unknown names, are not recorded.
  if (op == "ping" || op == "stop") return Response{.Status = "ok"};
  const bool known = brokerKnows(kDesktopOperations, op) || brokerKnows(kMediaOperations, op) ||
                     op == "learn" || op == "record" || op == "connect" || op == "computers" ||
                     op == "run" || op == "script-run" || op == "update";
  if (!known) return ErrorResult(ErrUnknownCommand.Message());
  Response r = dispatch(ctx, req);
  r.Line = Record(profile_, req, r);
  return r;
}

Response Broker::notAvailable(const BrokerHandler& h, const base::Context& ctx,
                              const Request& req) {
  // A part left empty gives an error response instead of being called.
  if (!h) return ErrorResult(req.Operation + " is not available in this build yet");
  return h(ctx, req);
}

Response Broker::dispatch(const base::Context& ctx, const Request& req) {
  const std::string& op = req.Operation;
  if (brokerKnows(kDesktopOperations, op)) return DesktopCommand(ctx, req);
  if (op == "learn" || op == "record") return RecordCommand(ctx, req);
  if (op == "connect") return notAvailable(parts_.Connect, ctx, req);
  if (op == "computers") return notAvailable(parts_.ListComputers, ctx, req);
  if (op == "run") return notAvailable(parts_.RunOnShell, ctx, req);
  if (op == "script-run") return notAvailable(parts_.RunScript, ctx, req);
  if (op == "update") return notAvailable(parts_.RunUpdate, ctx, req);
  // What is left are the media words, because Run has refused unknown names. A new operation added
  // to Run but not routed above would end up here.
  return MediaCommand(ctx, req);
}

// The target is compared without regard to case with the name, the fingerprint and the short id.
// An empty target matches each live session, so it succeeds only when one is open. Labels lists
// the live sessions that pass the gateway filter, whether or not they match the target. On return
// either Found or Err is set.
Broker::Selection Broker::SelectDesktop(std::string_view target, std::string_view via) {
  Selection sel;
  std::string wanted;
  if (!via.empty()) {
    auto gateways = SelectGateways(profile_, via);
    if (!gateways) {
      sel.Err = gateways.error();
      return sel;
    }
    wanted = GatewayAddress(gateways->front());
  }
  std::vector<std::shared_ptr<Desktop>> matches;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, d] : sessions_) {
      if (d->Ended()) continue;
      if (!via.empty() && GatewayAddress(d->Gateway) != wanted) continue;
      sel.Labels.push_back(ComputerLabel(d->Gateway, d->Machine));
      const std::string short_id = ShortID(d->Machine.Fingerprint);
      if (target.empty() || base::text::EqualFold(target, d->Machine.Name) ||
          base::text::EqualFold(target, d->Machine.Fingerprint) ||
          (!short_id.empty() && base::text::EqualFold(target, short_id))) {
        matches.push_back(d);
      }
    }
  }
  std::sort(sel.Labels.begin(), sel.Labels.end());
  if (matches.size() == 1) {
    // The shared pointer keeps the desktop alive for the caller even if it is reaped or replaced
    // after the lock is released.
    sel.Found = matches.front();
  } else {
    sel.Err = matches.empty() ? ErrNoSession : ErrSeveralSessions;
  }
  return sel;
}

Response Broker::DesktopCommand(const base::Context& ctx, const Request& req) {
  Selection sel = SelectDesktop(req.Target, req.Via);
  const std::string& op = req.Operation;
  if (op == "status") {
    if (!req.Target.empty()) {
      if (sel.Found) return aboutDesktop(Response{.Status = "connected"}, *sel.Found);
      if (base::Is(*sel.Err, ErrNoSession)) return disconnectedResult();
      return ErrorResult(sel.Err->Message());
    }
    if (sel.Labels.empty()) return disconnectedResult();
    // One open session gives connected; several give the error text with their labels beside it,
    // so the caller can name one.
    Response r = sel.Found ? aboutDesktop(Response{.Status = "connected"}, *sel.Found)
                           : ErrorResult(sel.Err->Message());
    r.Computer.clear();
    r.Computers = sel.Labels;
    return r;
  }
  if (!sel.Found) {
    if (base::Is(*sel.Err, ErrNoSession)) {
      // Disconnecting what is not connected is no failure, while ask reports it through its exit
      // code.
      if (op == "disconnect") return disconnectedResult();
      if (op == "ask") return disconnectedResult(kExitDisconnected);
    }
    return ErrorResult(sel.Err->Message());
  }
  Desktop& d = *sel.Found;
  if (op == "disconnect") {
    // Close does not wait for Turn, so a disconnect goes through even while another command holds
    // the desktop.
    d.Ops->Close();
    return aboutDesktop(disconnectedResult(), d);
  }
  // From here ReapPass does not take the desktop for idle. The checks that follow catch a caller
  // that has gone and a session that has already ended.
  InFlightGuard admitted(d);
  if (auto err = ctx.Err()) return ErrorResult(err->Message());
  if (d.Ended()) return aboutDesktop(disconnectedResult(kExitDisconnected), d);
  // Turn holds a token while a command runs. When the token does not fit, the command is refused
  // at once rather than queued.
  if (d.Turn.TrySend(true) != base::SendResult::kSent) {
    return ErrorResult(ErrDesktopBusy.Message());
  }
  Response r = runOnDesktop(ctx, req, d);
  // Set after the command, so idle time counts from its end and a long command does not use it up.
  d.Touched.store(nowNanos());
  d.Turn.TryRecv();
  return aboutDesktop(std::move(r), d);
}

Response Broker::runOnDesktop(const base::Context& ctx, const Request& req, Desktop& d) {
  const std::string& op = req.Operation;
  if (op == "do") return d.Ops->Batch(ctx, req);
  if (op == "get" || op == "put") return d.Ops->Transfer(ctx, req);
  if (op == "postit" || op == "postit-set" || op == "postit-append") {
    return d.Ops->Postit(ctx, req);
  }
  if (op == "record-stop") return d.Ops->StopRecording(ctx, req);
  // The remaining desktop words, such as ask, click and shot, go here; DesktopCommand has already
  // answered status and disconnect.
  return d.Ops->Action(ctx, req);
}

Response Broker::RecordCommand(const base::Context& ctx, const Request& req) {
  // The workflow must name the same operation as the request, and recording needs an explicit
  // target because it connects first.
  if (req.Workflow.Operation != req.Operation || req.Target.empty()) {
    return ErrorResult(ErrRecordingRequest.Message());
  }
  if (auto st = req.Workflow.Check(); !st) return ErrorResult(st.error().Message());
  Request connect{.Operation = "connect", .Target = req.Target, .Via = req.Via};
  connect.Action.Operation = "connect";
  Response connected = notAvailable(parts_.Connect, ctx, connect);
  if (connected.Code != 0) return connected;
  // Selecting by the gateway that the connect answered with keeps a session to the same computer
  // through another gateway from matching too.
  Selection sel = SelectDesktop(req.Target, connected.Gateway);
  if (!sel.Found) return ErrorResult(sel.Err->Message());
  std::shared_ptr<Desktop> d = sel.Found;
  InFlightGuard admitted(*d);
  if (d->Turn.TrySend(true) != base::SendResult::kSent) {
    return ErrorResult(ErrDesktopBusy.Message());
  }
  StartedRecording started = d->Ops->StartRecording(ctx, req);
  d->Touched.store(nowNanos());
  // The turn covers only the start of the recording, so other commands can use the desktop while
  // it runs. The in-flight count lasts through the wait below and holds off the reaper.
  d->Turn.TryRecv();
  Response r = std::move(started.Result);
  // With a duration of 0 the result of the start is returned at once; otherwise the answer is the
  // one Wait gives.
  if (started.Wait && req.Workflow.DurationMS != 0) {
    // A client that goes away takes the desktop down with its recording.
    base::OnDoneGuard closer(ctx, [d] { d->Ops->Close(); });
    r = started.Wait();
  }
  return aboutDesktop(std::move(r), *d);
}

Response Broker::MediaCommand(const base::Context& ctx, const Request& req) {
  const std::string& op = req.Operation;
  // 1.-3.
  if (op == "share" && req.Target.empty()) return ErrorResult(ErrShareWhat.Message());
  const bool opens = op == "play" || op == "show" || op == "music" || op == "share";
  // These checks come before any dialing. For play, a Local of "/a/b.mp4" passes and "b.mp4" is
  // refused.
  if (((op == "play" || op == "show") && (req.Target.empty() || !req.Local.starts_with('/'))) ||
      (op == "music" && (req.Target.empty() || req.Presentation.Music.empty()))) {
    return ErrorResult(ErrMediaWhat.Message());
  }
  for (const auto* paths : {&req.Locals, &req.Presentation.Music}) {
    for (const std::string& path : *paths) {
      if (!path.starts_with('/')) return ErrorResult(ErrMediaFullPaths.Message());
    }
  }
  // 4.
  std::string via = req.Via;
  // Only operations that start something connect first; pausing, seeking or stopping needs a
  // session that is already open.
  if (opens) {
    Request connect{.Operation = "connect", .Target = req.Target, .Via = req.Via};
    connect.Action.Operation = "connect";
    Response connected = notAvailable(parts_.Connect, ctx, connect);
    if (connected.Code != 0) return connected;
    via = connected.Gateway;
  }
  Selection sel = SelectDesktop(req.Target, via);
  if (!sel.Found) return ErrorResult(sel.Err->Message());
  // Media commands do not take Turn, so they can run beside a desktop command; only the in-flight
  // count marks the desktop as in use.
  std::shared_ptr<Desktop> d = sel.Found;
  // 5.
  InFlightGuard admitted(*d);
  // 6.
  Response r = op == "share" ? ErrorResult(ErrNoScreenToShare.Message()) : d->Ops->Media(ctx, req);
  // 7.
  d->Touched.store(nowNanos());
  return aboutDesktop(std::move(r), *d);
}

// The gateway is part of the key, so one computer reached through two gateways has two sessions.
std::string Broker::DesktopKey(const Gateway& g, std::string_view fingerprint) {
  return GatewayAddress(g) + "/" + std::string(fingerprint);
}

// Gives one of three answers: an open session to reuse, Opening when another caller is dialing, or
// an empty claim. The empty claim makes this caller the dialer, who must call EndDial on success
// and on failure, or later callers keep getting Opening.
Broker::DialClaim Broker::ClaimDial(const std::string& key, const relay::Viewer* relay) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  // A session made through a different relay viewer is not reused, even under the same key.
  if (it != sessions_.end() && it->second->Relay.get() == relay && !it->second->Session.Done()) {
    return DialClaim{.Open = it->second};
  }
  if (dialing_.contains(key)) return DialClaim{.Opening = true};
  dialing_[key] = true;
  return DialClaim{};
}

void Broker::EndDial(const std::string& key) {
  std::lock_guard lock(mu_);
  dialing_.erase(key);
}

void Broker::AddSession(std::shared_ptr<Desktop> d) {
  std::string key = DesktopKey(d->Gateway, d->Machine.Fingerprint);
  // Zero means not yet used. Left at zero, the idle time would count from the clock's epoch and
  // the next ReapPass could close the new desktop.
  if (d->Touched.load() == 0) d->Touched.store(nowNanos());
  // An ended desktop under the same key goes after the lock.
  std::shared_ptr<Desktop> replaced;
  // Locals are destroyed in reverse order, so the lock declared here is released before the
  // replaced desktop is let go.
  std::lock_guard lock(mu_);
  std::shared_ptr<Desktop>& slot = sessions_[std::move(key)];
  replaced = std::exchange(slot, std::move(d));
}

std::size_t Broker::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void Broker::EndServing() {
  {
    // The idle start moves forward before the active count drops. In the other order a ReapPass in
    // between could see no active request and an old idle start, and report the broker idle.
    std::lock_guard lock(mu_);
    idle_since_ = std::max(idle_since_, clock_.Now());
  }
  active_.fetch_sub(1);
}

bool Broker::ReapPass() {
  const base::SteadyTime now = clock_.Now();
  // Touched holds wall-clock nanoseconds while idle_since_ is steady time, so each is compared
  // with its own reading of now.
  const std::int64_t now_ns = nowNanos();
  // Closed and let go after the lock: closing a relayed session waits for
  // its channels' polite close.
  std::vector<std::shared_ptr<Desktop>> closing;
  std::unique_lock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Desktop& d = *it->second;
    bool close = d.Ended();
    if (!close) {
      const auto idle = std::chrono::nanoseconds(now_ns - d.Touched.load());
      // An idle desktop is closed only if no command is in flight, no recording or presentation is
      // active, and the Reap time has passed.
      close = d.InFlight.load() == 0 && !d.Ops->RecordingActive() && !d.Ops->PresentationBusy() &&
              idle >= limits_.Reap;
    }
    if (close) {
      closing.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // Example: with a tick of 1 s and Idle at 10 s, a last session seen at 5 s and reaped at 6 s
  // leaves the idle start at 5 s, so the pass at 15 s returns true if nothing else came in.
  if (!sessions_.empty() || active_.load() > 0) idle_since_ = std::max(idle_since_, now);
  const bool idle = now - idle_since_ >= limits_.Idle;
  lock.unlock();
  for (const auto& d : closing) d->Ops->Close();
  return idle;
}

void Broker::Reap(const std::function<void()>& close_server) {
  base::SteadyTime next = clock_.Now() + limits_.Tick;
  while (clock_.SleepUntil(ctx_, next)) {
    if (ReapPass()) break;
    // Counted from the planned time, not from now, so a slow pass does not shift the later ones.
    next += limits_.Tick;
  }
  cancel_();
  close_server();
}

void Broker::CloseAll() {
  std::map<std::string, std::shared_ptr<Desktop>> closing;
  {
    std::lock_guard lock(mu_);
    // Emptying the table under the lock means that lookups find none of these sessions while they
    // are being closed outside it.
    closing.swap(sessions_);
  }
  for (auto& [key, d] : closing) d->Ops->Close();
}

std::int64_t Broker::nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Wall().time_since_epoch())
      .count();
}

}  // namespace quarn::remote_client_ai
