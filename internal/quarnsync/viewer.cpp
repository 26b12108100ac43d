/*
 * Runs the viewer's side of folder sync. A Viewer holds the folders, the watcher, the file table
 * and the event log; an Agent for each attached session holds its request, link and pending sends.
 * Folder changes go from the watcher through syncChange into the links' queues, and the links'
 * reports come back through progress into the log. Agents guard their state with the Viewer's mu_,
 * which is released before a link is stopped or the Changed callback runs. The attempt_ counter
 * lets answers and dials that were overtaken be recognised.
 */
#include "internal/quarnsync/viewer.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/quarnsync/names.h"
#include "internal/quarnsync/queue.h"

namespace quarn::quarnsync {

namespace {

constexpr std::string_view kSyncFolderName = "Quarn Sync";
constexpr std::string_view kInboundName = "inbound";
// The plain name counts as number 1, so the variants run from "(2)" to "(999)".
constexpr int kMaxInboundNumber = 999;
// Input notes never wait: the session engine's input path calls NoteInput.
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// The states of one computer's sync as the panel shows them.
constexpr std::string_view kStateOn = "on";
constexpr std::string_view kStateOff = "Quarn Sync is off for this computer.";
constexpr std::string_view kStateSessionEnded = "The session ended.";
constexpr std::string_view kStateUnavailable = "Quarn Sync is not available on this computer.";
constexpr std::string_view kStateDialFailed = "The sync connection could not be opened.";
constexpr std::string_view kStateLinkEnded = "The sync connection ended.";
constexpr std::string_view kProblemLink = "The Sync folder is a link.";
constexpr std::string_view kProblemUnusable = "The Sync folder could not be used.";

// A job's file, opened in the Sync folder when the link comes to it.
OpenFunc openSyncFile(std::shared_ptr<Folder> folder, std::string name) {
  // The captured pointer keeps the Folder object alive while the job waits. The size comes from
  // the moment of opening, not from the change that queued the job.
  return [folder = std::move(folder), name = std::move(name)]() -> base::Result<OpenedFile> {
    QUARN_ASSIGN_OR_RETURN(OpenedRead opened, folder->OpenRead(name));
    return OpenedFile{std::move(opened.File), opened.Info.Size};
  };
}

std::int64_t wallNanos(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

const base::Logger& SyncLog() {
  // Built on first use, and only once even when several threads arrive together.
  static const base::Logger kLog("SYNC");
  return kLog;
}

// One incoming file: the unnamed temporary file in inbound, named only once
// verified.
class InboundIncoming final : public Incoming {
 public:
  // The agent is held by reference and not owned, so it must outlive the transfer. The folder is
  // kept for the comparison in Commit.
  InboundIncoming(Agent& a, std::unique_ptr<Temp> tmp, std::shared_ptr<Folder> folder,
                  std::string name)
      : a_(a), tmp_(std::move(tmp)), folder_(std::move(folder)), name_(std::move(name)) {}

  void Abort() override { tmp_->Abort(); }
  base::Result<std::size_t> Write(base::ByteView data) override { return tmp_->Write(data); }
  base::Result<bool> Verify(const base::Sha256Sum& sum) override { return tmp_->Verify(sum); }
  base::Result<std::string> Commit() override {
    Viewer& v = *a_.v_;
    // Held until the file has its name: commitLocked reads agents_, and the folder check must stay
    // true while it runs.
    std::lock_guard lock(v.mu_);
    // The folder it was begun in must still be the open one: a reopened
    // inbound is another service run.
    if (!a_.attached_ || !v.inbound_ || v.inbound_ != folder_) {
      tmp_->Abort();
      return base::Fail(ErrStopped);
    }
    return a_.commitLocked(*tmp_, name_);
  }

 private:
  Agent& a_;
  std::unique_ptr<Temp> tmp_;
  std::shared_ptr<Folder> folder_;
  std::string name_;
};

// --- Viewer ------------------------------------------------------------------

std::shared_ptr<Viewer> NewViewer(ViewerOptions options) {
  if (options.Settle <= std::chrono::nanoseconds{0}) options.Settle = kDefaultSettle;
  // Attach calls shared_from_this and Subscribe weak_from_this, so a Viewer has to be owned by a
  // shared_ptr.
  return std::shared_ptr<Viewer>(new Viewer(std::move(options)));
}

Viewer::Viewer(ViewerOptions options)
    : opts_(std::move(options)),
      clock_(opts_.Clock != nullptr ? *opts_.Clock : base::RealClock()),
      problem_(opts_.Problem) {}

Viewer::~Viewer() {
  // Agents keep their Viewer alive, so none is left; only the watcher runs.
  if (watcher_) watcher_->Stop();
}

base::Status Viewer::Prepare() {
  // Opens the inbound folder once and closes it again, so that a failure shows before any agent
  // needs it. Nothing is kept; openLocked opens the folders anew.
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<Folder> inbound,
                         OpenFolder(opts_.Base, std::nullopt,
                                    {std::string(kSyncFolderName), std::string(kInboundName)}));
  inbound->Close();
  return base::Ok();
}

void Viewer::NoteInput() { last_input_.store(wallNanos(clock_.Wall())); }

// Gives what is left of kInputPause since the last noted input, and zero once it has passed. Links
// receive this through their Busy callback.
std::chrono::nanoseconds Viewer::Busy() const {
  const std::int64_t last = last_input_.load();
  // The value 0 means that no input has been noted, so there is nothing to wait for.
  if (last == 0) return std::chrono::nanoseconds{0};
  const std::chrono::nanoseconds left =
      kInputPause - std::chrono::nanoseconds(wallNanos(clock_.Wall()) - last);
  return std::max(left, std::chrono::nanoseconds{0});
}

// Puts the agent on the list before asking, so that it is already counted among agents_ when the
// answer comes. ask takes mu_ itself and therefore runs after the block.
std::shared_ptr<Agent> Viewer::Attach(Zirare session) {
  std::shared_ptr<Agent> a(new Agent(shared_from_this(), std::move(session)));
  {
    std::lock_guard lock(mu_);
    agents_.push_back(a);
  }
  a->ask();
  changed();
  return a;
}

void Viewer::SetComputer(std::string_view id, bool on) {
  // Work is gathered under the lock and done after it, because the links' callbacks and ask take
  // mu_ themselves.
  std::vector<std::shared_ptr<Link>> stopping;
  std::vector<std::shared_ptr<Agent>> asking;
  {
    std::lock_guard lock(mu_);
    for (const std::shared_ptr<Agent>& a : agents_) {
      // Several sessions may carry the same computer id, so the loop goes on after a match. An
      // agent already in the wanted state is skipped, and a repeated call does not disturb its
      // link.
      if (!base::text::EqualFold(a->session_.Computer, id) || a->on_ == on) continue;
      a->on_ = on;
      if (on) {
        asking.push_back(a);
        continue;
      }
      // A connect under way finds its attempt number out of date and gives up; cancelling its dial
      // shortens the wait. An answer still to come counts as stale in State, whose call to ask
      // then sets the off state again.
      ++a->attempt_;
      a->cancelConnectLocked();
      if (a->link_) stopping.push_back(std::move(a->link_));
      a->state_ = kStateOff;
      cancelPendingLocked(*a, nullptr);
    }
  }
  for (const std::shared_ptr<Link>& link : stopping) link->Stop();
  for (const std::shared_ptr<Agent>& a : asking) a->ask();
  changed();
}

void Viewer::SetHigh(bool high) {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    // A link started after this reads high_ in connect; those already running are copied out and
    // told below.
    high_ = high;
    for (const std::shared_ptr<Agent>& a : agents_) {
      if (a->link_) links.push_back(a->link_);
    }
  }
  // A failed send ends that link, which reports it.
  for (const std::shared_ptr<Link>& link : links) (void)link->SetHigh(high);
  changed();
}

// "/home/ann" gives "/home/ann/Quarn Sync", "/" gives "/Quarn Sync" without a second slash, and an
// empty base gives the bare folder name.
std::string SyncFolderPath(std::string_view base) {
  if (base.empty()) return std::string(kSyncFolderName);
  if (base.ends_with('/')) return fmt::format("{}{}", base, kSyncFolderName);
  return fmt::format("{}/{}", base, kSyncFolderName);
}

SyncSnapshot Viewer::Snapshot() {
  SyncSnapshot s;
  s.Folder = SyncFolderPath(opts_.Base);
  std::lock_guard lock(mu_);
  s.High = high_;
  s.Problem = problem_;
  // The table exists only while the folders are open; without it the count and the byte total keep
  // their defaults.
  if (files_) {
    s.Files = static_cast<int>(files_->size());
    for (const auto& [key, info] : *files_) s.Bytes += info.Size;
  }
  s.Free = sync_ ? sync_->Free() : 0;
  for (const std::shared_ptr<Agent>& a : agents_) {
    s.Computers.push_back(quarnsync::Computer{.Name = a->session_.Computer,
                                              .QuarnID = a->session_.QuarnID,
                                              .Destination = a->destination_,
                                              .Free = a->free_,
                                              .HasFree = a->has_free_,
                                              .State = a->state_});
  }
  return s;
}

std::vector<Event> Viewer::Events() {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

// Returns a channel of new events and a function that ends the subscription. That function holds
// the Viewer weakly, so a subscriber does not keep it alive, and it closes the channel even when
// the Viewer is gone. Calling it again does nothing.
Viewer::Subscription Viewer::Subscribe() {
  auto ch = std::make_shared<base::Chan<Event>>(kSubscriberBacklog);
  {
    std::lock_guard lock(mu_);
    listeners_.push_back(ch);
  }
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<Viewer> weak = weak_from_this();
  return {ch, [weak, ch, once] {
            std::call_once(*once, [&] {
              if (std::shared_ptr<Viewer> v = weak.lock()) {
                std::lock_guard lock(v->mu_);
                std::erase(v->listeners_, ch);
              }
              // The channel has left listeners_ by now, and emitLocked sends under the same lock,
              // so no event is sent to it after the close.
              ch->Close();
            });
          }};
}

// Called with mu_ held. The first successful call opens both folders and starts the watcher; later
// ones find watcher_ set and return. The members are filled only after everything has opened, so a
// failure changes nothing but problem_.
base::Status Viewer::openLocked() {
  if (!opts_.Problem.empty()) return base::Fail(opts_.Problem);
  if (watcher_) return base::Ok();
  std::shared_ptr<Folder> sync;
  std::shared_ptr<Folder> inbound;
  std::unique_ptr<Watcher> watcher;
  // The number of this opening, stored in watch_ only on success. syncChange compares it to drop
  // reports from an earlier watcher.
  const std::uint64_t watch = watch_ + 1;
  // The lambda gathers the early returns, so that one place below closes whatever had been opened
  // before the failure.
  base::Status opened = [&]() -> base::Status {
    QUARN_ASSIGN_OR_RETURN(sync,
                           OpenFolder(opts_.Base, std::nullopt, {std::string(kSyncFolderName)}));
    QUARN_ASSIGN_OR_RETURN(inbound,
                           OpenFolder(opts_.Base, std::nullopt,
                                      {std::string(kSyncFolderName), std::string(kInboundName)}));
    auto emit = [this, watch](const Change& c) { syncChange(watch, c); };
    if (opts_.Changes) {
      QUARN_ASSIGN_OR_RETURN(std::unique_ptr<ChangeSource> source, opts_.Changes(sync->Path()));
      watcher = WatchSource(sync, opts_.Settle, std::move(emit), std::move(source));
    } else {
      QUARN_ASSIGN_OR_RETURN(watcher, Watch(sync, opts_.Settle, std::move(emit)));
    }
    return base::Ok();
  }();
  if (!opened) {
    if (sync) sync->Close();
    if (inbound) inbound->Close();
    problem_ = base::Is(opened.error(), ErrIsLink) ? kProblemLink : kProblemUnusable;
    logLine(fmt::format("folders: {}", opened.error()));
    return opened;
  }
  // The watcher's first report waits for the lock, so the table is there
  // before it.
  watch_ = watch;
  files_.emplace();
  sync_ = std::move(sync);
  inbound_ = std::move(inbound);
  watcher_ = std::move(watcher);
  problem_.clear();
  return base::Ok();
}

// Entered and left with the lock held, but it may be released in between, so a caller must look
// again at whatever it read before the call.
void Viewer::closeLocked(Lock& lock) {
  // Everything of this opening leaves the Viewer in one step, so that
  // folders opened for another agent while the watcher stops stay open.
  std::unique_ptr<Watcher> watcher = std::move(watcher_);
  std::shared_ptr<Folder> sync = std::move(sync_);
  std::shared_ptr<Folder> inbound = std::move(inbound_);
  files_.reset();
  if (!watcher && !sync && !inbound) return;
  lock.unlock();
  // Its task may be waiting for the lock inside syncChange.
  if (watcher) watcher->Stop();
  // The watcher was given the sync folder, so it is stopped and destroyed before that folder is
  // closed.
  watcher.reset();
  if (sync) sync->Close();
  if (inbound) inbound->Close();
  lock.lock();
}

// Needs mu_ and a set a.link_. An older pending send of the same name is logged as cancelled
// first, since the new job replaces one still waiting in the link's queue. A refused job is logged
// as a finished failure and does not enter pending_.
void Viewer::enqueueLocked(Agent& a, const Info& file, std::uint64_t distribution) {
  const std::string key = NameKey(file.Name);
  cancelPendingLocked(a, &key);
  Event e;
  e.Kind = kEventSent;
  e.Outgoing = true;
  e.Distribution = distribution;
  e.File = file.Name;
  e.Computer = a.session_.Computer;
  e.Size = file.Size;
  if (a.link_->Push(file.Name, false, distribution, openSyncFile(sync_, file.Name))) {
    // The link's reports wait for mu_ in progress, so even a very quick one finds this entry.
    a.pending_[key] = e;
  } else {
    e.Kind = kEventFailed;
    e.Done = true;
    e.Reason = "too many waiting transfers";
  }
  emitLocked(std::move(e));
}

// Ends the pending send under one key, or all of them when key is null, with a Done and Cancelled
// event for each. Once the entry is gone, progress drops further reports of that send.
void Viewer::cancelPendingLocked(Agent& a, const std::string* key) {
  auto cancel = [this](Event e) {
    e.Done = true;
    e.Cancelled = true;
    emitLocked(std::move(e));
  };
  if (key != nullptr) {
    auto it = a.pending_.find(*key);
    if (it == a.pending_.end()) return;
    cancel(std::move(it->second));
    a.pending_.erase(it);
    return;
  }
  for (auto& [name, e] : a.pending_) cancel(std::move(e));
  a.pending_.clear();
}

void Viewer::syncChange(std::uint64_t watch, const Change& change) {
  const Info& info = change.Info;
  const std::string key = NameKey(info.Name);
  // emit takes mu_ itself, so a refusal is carried out of the locked block and logged afterwards.
  std::optional<Event> refusal;
  {
    std::lock_guard lock(mu_);
    // A watcher that is being stopped may still report.
    if (watch != watch_ || !files_) return;
    std::map<std::string, Info>& files = *files_;
    auto known = files.find(key);
    if (change.Gone) {
      if (known == files.end()) return;
      // Copied because erase destroys the entry. The removal uses the spelling stored in the
      // table.
      const std::string name = known->second.Name;
      files.erase(known);
      for (const std::shared_ptr<Agent>& a : agents_) {
        cancelPendingLocked(*a, &key);
        // An agent without a link needs no removal. Number 0 marks work without an entry in
        // pending_, so progress does not look for one.
        if (!a->link_ || a->link_->Push(name, true, 0, nullptr)) continue;
        Event e;
        e.Kind = kEventFailed;
        e.Outgoing = true;
        e.File = name;
        e.Computer = a->session_.Computer;
        e.Done = true;
        e.Reason = "too many waiting transfers";
        emitLocked(std::move(e));
      }
    } else if (info.Size > kMaxFileSize) {
      refusal.emplace();
      refusal->Reason = "larger than 2 GiB; not sent";
    } else if (known != files.end() || files.size() < static_cast<std::size_t>(kMaxHeldFiles)) {
      // A name already held may change even when the table is full; only a new name needs free
      // room.
      files[key] = info;
      // One change gets one number, shared by the sends to all linked agents.
      const std::uint64_t distribution = ++distribution_;
      for (const std::shared_ptr<Agent>& a : agents_) {
        if (a->link_) enqueueLocked(*a, info, distribution);
      }
    } else {
      refusal.emplace();
      refusal->Reason = fmt::format("Sync holds more than {} files; not sent", kMaxHeldFiles);
    }
  }
  if (refusal) {
    refusal->Kind = kEventFailed;
    refusal->Outgoing = true;
    refusal->File = info.Name;
    emit(std::move(*refusal));
  }
  changed();
}

// Turns a link's report into an event. The order of the cases matters: removal comes first, then
// unfinished work, cancellation, errors and other statuses, so that only a stored file reaches the
// last branch and is marked as verified.
void Viewer::progress(Agent& a, const Progress& p) {
  std::lock_guard lock(mu_);
  if (p.Outgoing && p.Distribution != 0) {
    // A report of a distribution that was superseded or cancelled is dropped.
    auto it = a.pending_.find(NameKey(p.Name));
    // If a file was queued again as number 8 while 7 was under way, a report for 7 finds 8 here
    // and is dropped.
    if (it == a.pending_.end() || it->second.Distribution != p.Distribution) return;
    if (p.Final) a.pending_.erase(it);
  }
  Event e;
  e.Computer = a.session_.Computer;
  e.File = p.Name;
  e.Distribution = p.Distribution;
  e.Bytes = p.Bytes;
  e.Size = p.Size;
  e.Done = p.Final;
  e.Outgoing = p.Outgoing;
  e.Started = p.Started;
  const EventKind transfer(p.Outgoing ? kEventSent : kEventReceived);
  if (p.Removed) {
    e.Kind = kEventRemoved;
  } else if (!p.Final) {
    e.Kind = transfer;
  } else if (p.Status == kStatusCancelled && !p.Err) {
    // A cancelled incoming file or a job without a number leaves no event.
    if (!p.Outgoing || p.Distribution == 0) return;
    e.Kind = kEventSent;
    e.Cancelled = true;
  } else if (p.Err) {
    e.Kind = kEventFailed;
    e.Reason = p.Err->Message();
  } else if (p.Status != kStatusStored) {
    e.Kind = kEventFailed;
    e.Reason = StatusText(p.Status);
  } else {
    e.Kind = transfer;
    e.Verified = true;
    // An incoming file is logged under the name it was stored with, which carries the computer's
    // prefix and perhaps a number.
    if (!p.Outgoing) e.File = p.Stored;
  }
  emitLocked(std::move(e));
}

void Viewer::emit(Event e) {
  std::lock_guard lock(mu_);
  emitLocked(std::move(e));
}

void Viewer::emitLocked(Event e) {
  e.Time = clock_.Wall();
  log_.push_back(e);
  while (log_.size() > kMaxEvents) log_.pop_front();
  // TrySend does not wait, so a subscriber whose channel is full misses the event instead of
  // holding up everyone who needs mu_.
  for (const std::shared_ptr<base::Chan<Event>>& ch : listeners_) (void)ch->TrySend(e);
}

// Called without mu_, so that the callback may use Snapshot, which takes it.
void Viewer::changed() {
  if (opts_.Changed) opts_.Changed();
}

void Viewer::logLine(const std::string& text) const {
  if (opts_.Log != nullptr) opts_.Log->Print(text);
}

// --- Agent -------------------------------------------------------------------

Agent::Agent(std::shared_ptr<Viewer> v, Zirare session)
    : v_(std::move(v)), session_(std::move(session)), on_(session_.On) {}

Agent::~Agent() {
  // Detach stopped the link and joined the tasks; this is for an agent that
  // was never detached.
  if (link_) link_->Stop();
  tasks_.clear();
}

// The pointer shares ownership of the whole Agent, so whoever holds the sink keeps the agent
// alive.
std::shared_ptr<Sink> Agent::Inbound() {
  return std::shared_ptr<Sink>(shared_from_this(), static_cast<Sink*>(this));
}

// Keeps one request open at a time: asking_ stays set until State receives an answer, and a second
// call returns early. request_ records the attempt it was sent under, so that State can tell
// whether the answer is still wanted.
void Agent::ask() {
  Viewer& v = *v_;
  std::lock_guard lock(v.mu_);
  if (!attached_) return;
  if (!on_) {
    state_ = kStateOff;
    return;
  }
  if (link_ || asking_) return;
  state_.clear();
  asking_ = true;
  request_ = ++attempt_;
  dial_ = session_.Dial;
  base::Status started = base::Ok();
  // A dial function from Open belongs to this request and replaces the session's general one; with
  // Ask the general one stays.
  if (session_.Open) {
    base::Result<transport::SyncDialFunc> dial = session_.Open();
    if (dial) {
      dial_ = std::move(*dial);
    } else {
      started = base::Fail(dial.error());
    }
  } else if (session_.Ask) {
    started = session_.Ask();
  } else {
    started = base::Fail("this session cannot ask for sync");
  }
  // No answer will come for a request that was not sent, so asking_ is cleared and a later call
  // may try again.
  if (!started) {
    asking_ = false;
    state_ = kStateSessionEnded;
  }
}

// Takes the other end's answer. A reason other than 0 takes the link down; 0 records the
// destination and, if a request was open, opens the folders and starts connecting.
void Agent::State(std::uint8_t reason, const std::string& text) {
  Viewer& v = *v_;
  Lock lock(v.mu_);
  const bool asked = asking_;
  asking_ = false;
  if (!attached_) return;
  // Example: a request goes out as attempt 1, and the computer is turned off (attempt 2) and on
  // again before the answer. 1 != 2, so ask sends a new request as attempt 3.
  if (asked && request_ != attempt_) {
    // The answer to a request made stale since: ask again.
    lock.unlock();
    ask();
    v.changed();
    return;
  }
  if (reason != 0) {
    ++attempt_;
    cancelConnectLocked();
    v.cancelPendingLocked(*this, nullptr);
    destination_.clear();
    state_ = text.empty() ? std::string(kStateUnavailable) : text;
    // With link_ emptied before the stop, waitLink sees that the link was taken away and leaves
    // the state text set above as it is.
    std::shared_ptr<Link> link = std::move(link_);
    lock.unlock();
    if (link) link->Stop();
    // For reason 2 a new request follows at once if sync is still on; for other reasons the text
    // stays on show.
    if (reason == 2) ask();
    v.changed();
    return;
  }
  destination_ = text;
  if (!asked) {
    // An answer nobody asked for only tells where files go there.
    lock.unlock();
    v.changed();
    return;
  }
  if (!v.openLocked()) {
    state_ = v.problem_;
    lock.unlock();
    v.changed();
    return;
  }
  // The task gets its own copies of the number and the dial function, because a later ask may
  // change both members.
  spawnLocked([this, attempt = attempt_, dial = dial_] { connect(attempt, dial); });
  lock.unlock();
  v.changed();
}

// Runs on a task of its own, dials without the lock and stays in waitLink until the link ends.
// Since anything may change during the dial, the attempt is checked before and after it.
void Agent::connect(std::uint64_t attempt, const transport::SyncDialFunc& dial) {
  Viewer& v = *v_;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  {
    std::lock_guard lock(v.mu_);
    if (!attached_ || attempt_ != attempt || !on_) return;
    std::tie(ctx, cancel) = base::WithTimeout(session_.Context, kSyncDialTimeout);
    // Stored so that turning sync off, a refusal or Detach can cut the dial short.
    connecting_ = cancel;
  }
  base::Result<std::shared_ptr<transport::Peer>> peer =
      dial ? dial(ctx) : base::Fail("this session has no sync connection");
  // The link runs on session_.Context, so ending the dial's own context does not affect it.
  cancel();

  std::shared_ptr<Link> link;
  {
    Lock lock(v.mu_);
    const bool current = attached_ && attempt_ == attempt && on_;
    // A connection that comes too late is closed without touching the state; only a failed dial of
    // the current attempt is shown and logged.
    if (!peer || !current || link_) {
      std::optional<std::string> failure;
      if (!peer && current) {
        state_ = kStateDialFailed;
        failure = fmt::format("{}: {}", session_.Computer, peer.error());
      }
      lock.unlock();
      if (peer) (void)(*peer)->Close();
      if (failure) v.logLine(*failure);
      v.changed();
      return;
    }
    LinkConfig c;
    c.Peer = std::move(*peer);
    // Not owning: the link ends before its agent does.
    c.Sink = std::shared_ptr<Sink>(std::shared_ptr<void>(), static_cast<Sink*>(this));
    c.Free = [this](std::uint64_t bytes) {
      {
        std::lock_guard free_lock(v_->mu_);
        free_ = bytes;
        has_free_ = true;
      }
      v_->changed();
    };
    c.High = v.high_;
    c.Busy = [&v] { return v.Busy(); };
    c.Progress = [this](const Progress& p) { v_->progress(*this, p); };
    // Started with mu_ held, so callbacks that need the lock wait until link_ is set and the files
    // are queued.
    link = StartLink(session_.Context, std::move(c));
    // With no priority callback this tells the agent.
    if (v.high_) (void)link->SetHigh(true);
    link_ = link;
    state_ = kStateOn;
    // A new link gets every file, each under a number of its own.
    if (v.files_) {
      for (const auto& [key, info] : *v.files_) v.enqueueLocked(*this, info, ++v.distribution_);
    }
  }
  v.changed();
  waitLink(link);
}

void Agent::waitLink(const std::shared_ptr<Link>& link) {
  Viewer& v = *v_;
  link->Done().Wait();
  {
    std::lock_guard lock(v.mu_);
    // True only when the link ended by itself: SetComputer, State and Detach empty link_ before
    // they stop it and deal with the pending sends themselves.
    if (link_ == link) {
      v.cancelPendingLocked(*this, nullptr);
      link_.reset();
      // A link that ended with its connection is not a sync failure: the
      // connection's detach follows, and it says the computer disconnected.
      if (attached_ && on_ && !session_.Context.Done()) state_ = kStateLinkEnded;
    }
  }
  if (std::optional<base::Error> err = link->Err()) {
    v.logLine(fmt::format("{}: {}", session_.Computer, *err));
  }
  v.changed();
}

// Ends the agent's part in the sync; a second call returns at once. It joins the agent's tasks and
// so must not be called from one of them.
void Agent::Detach() {
  Viewer& v = *v_;
  std::shared_ptr<Link> link;
  std::string was;
  {
    std::lock_guard lock(v.mu_);
    if (!attached_) return;
    // From here on ask, State and Begin turn away, and a dial under way is discarded when it
    // returns.
    attached_ = false;
    ++attempt_;
    cancelConnectLocked();
    std::erase_if(v.agents_, [this](const std::shared_ptr<Agent>& a) { return a.get() == this; });
    v.cancelPendingLocked(*this, nullptr);
    link = std::move(link_);
    was = state_;
  }
  if (link) link->Stop();
  // Only a computer whose sync was on gets the disconnect event.
  if (was == kStateOn) {
    Event e;
    e.Kind = kEventDisconnected;
    e.Computer = session_.Computer;
    e.Reason = "its copies are removed there";
    v.emit(std::move(e));
  }
  std::vector<Task> tasks;
  {
    Lock lock(v.mu_);
    if (v.agents_.empty()) {
      v.closeLocked(lock);
      // Another agent may have attached while the watcher stopped.
      if (v.agents_.empty()) v.log_.clear();
    }
    // Swapped out under the lock but joined without it, because the tasks take mu_ before they
    // end.
    tasks.swap(tasks_);
  }
  v.changed();
  tasks.clear();  // joins: their dials were cancelled and their links stopped
}

void Agent::cancelConnectLocked() {
  if (!connecting_) return;
  (*connecting_)();
  // Forgetting the function makes a second call do nothing.
  connecting_.reset();
}

void Agent::spawnLocked(std::function<void()> task) {
  // Tasks that ended no longer take the lock; joining them is immediate.
  std::erase_if(tasks_, [](const Task& t) { return t.Ended->load(); });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{.Thread = std::jthread([task = std::move(task), ended]() mutable {
                          {
                            // run is destroyed at the end of this inner block, so whatever the
                            // task captured is gone before ended is set.
                            std::function<void()> run = std::move(task);
                            run();
                          }
                          ended->store(true);
                        }),
                        .Ended = ended});
}

// Opens a temporary file for an incoming transfer; size and checksum are not used here. The
// current inbound folder goes along, so that Commit can notice if it was closed or opened anew.
Sink::Answer Agent::Begin(const std::string& name, std::int64_t, const base::Sha256Sum&) {
  Viewer& v = *v_;
  std::lock_guard lock(v.mu_);
  if (!attached_ || !v.inbound_) return {.Status = kStatusCancelled};
  base::Result<std::unique_ptr<Temp>> tmp = v.inbound_->CreateTemp();
  if (!tmp) {
    v.logLine(fmt::format("Inbound: {}", tmp.error()));
    return {.Status = kStatusNotWritten};
  }
  return {.Incoming = std::make_unique<InboundIncoming>(*this, std::move(*tmp), v.inbound_, name)};
}

// Called with mu_ held, as it reads agents_. Prefixes are compared without letter case, so "Lab
// PC" and "lab pc" clash, and the QuarnID then goes into the name.
base::Result<std::string> Agent::commitLocked(Temp& tmp, const std::string& name) {
  Viewer& v = *v_;
  const std::string prefix = ComputerPrefix(session_.Computer);
  const bool clash = std::any_of(v.agents_.begin(), v.agents_.end(), [&](const auto& other) {
    return other.get() != this &&
           base::text::EqualFold(ComputerPrefix(other->session_.Computer), prefix);
  });
  const std::string base = InboundName(session_.Computer, session_.QuarnID, name, clash);
  for (int n = 1; n <= kMaxInboundNumber; ++n) {
    const std::string candidate = Numbered(base, n);
    // The commit itself tests whether a name is free: "Lab PC-a.txt" is tried first, then "Lab
    // PC-a (2).txt". Any error other than a taken name ends the search.
    base::Result<Info> stored = tmp.Commit(candidate, false);
    if (stored) return candidate;
    if (!base::Is(stored.error(), ErrNameExists)) return base::Fail(stored.error());
  }
  return base::Fail(ErrNoFreeName);
}

}  // namespace quarn::quarnsync
