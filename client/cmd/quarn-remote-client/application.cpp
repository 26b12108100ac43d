/*
 * Holds the state that the viewer's windows share and decides when the program is over. Open
 * reserves the aliases of a connection and posts its dial, StartWindow hands a window to the
 * runner, and Closed takes it out of the table and ends done_ once the table is empty. A
 * connection that is already open elsewhere brings the owning window forward instead. mu_ guards
 * the window table, the end flags and the focus; home_mu_ puts changes of the home record in
 * order, and home_ptr_mu_ guards only the pointer to it.
 */
#include "client/cmd/quarn-remote-client/application.h"

#include <utility>

#include "client/cmd/quarn-remote-client/dial.h"
#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/playlist_model.h"
#include "client/cmd/quarn-remote-client/update_notice.h"
#include "client/internal/toolkit/display.h"
#include "internal/base/log.h"
#include "internal/base/stream.h"
#include "internal/base/text.h"
#include "internal/homegroup/group.h"
#include "internal/homegroup/membership.h"
#include "internal/lanaccess/gate.h"
#include "internal/relay/links.h"
#include "internal/relay/merge.h"
#include "internal/transport/dial.h"
#include "internal/windowstate/address.h"

namespace quarn::remote_client {

namespace {

// "service:" and the lower-cased name without one trailing dot.
std::string serviceAlias(std::string_view name) {
  // Just one dot goes: "Desk." gives "service:desk", while "desk.." keeps a dot. Aliases compares
  // the whole string with the target's identity, so both need this form.
  std::string lower = base::text::ToLower(name);
  if (lower.ends_with('.')) lower.pop_back();
  return "service:" + lower;
}

}  // namespace

// ---------------------------------------------------------------- application

ViewerApplication::ViewerApplication(ViewerServices services, std::shared_ptr<WindowRunner> runner)
    : services_(std::move(services)),
      runner_(std::move(runner)),
      playlist_(std::make_unique<PlaylistModel>(Background())) {
  std::tie(done_, close_done_) = base::WithCancel(base::Context::Background());
  // A child of done_, so the tasks are told to end either by EndTasks or by the last window
  // closing.
  std::tie(tasks_ctx_, end_tasks_) = base::WithCancel(done_);
}

ViewerApplication::~ViewerApplication() {
  // Tasks are joined first, then the windows are cancelled, and the wait comes last: the runner's
  // end callbacks use this object until running_ is zero.
  EndTasks();
  std::vector<std::shared_ptr<ViewerWindow>> windows;
  {
    std::lock_guard lock(mu_);
    // Copied so that Cancel runs without mu_, which Closed also takes.
    windows.assign(windows_.begin(), windows_.end());
  }
  for (const auto& w : windows) w->Cancel();
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return running_ == 0; });
}

void ViewerApplication::Post(std::function<void()> fn) { (void)pool_.Submit(std::move(fn)); }

// Runs fn on a thread of its own, with a context that ends at EndTasks at the latest. Threads that
// have finished are collected by the next call, so the list does not grow with each task ever run.
// After EndTasks fn is dropped and the result is false.
bool ViewerApplication::Go(std::function<void(const base::Context&)> fn) {
  std::vector<AppTask> finished;  // joined after the lock is released
  std::lock_guard lock(tasks_mu_);
  if (tasks_ended_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->Ended->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared by the list and the thread. The thread sets it as its last step, so joining a thread so
  // marked takes hardly any time.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(AppTask{std::jthread([fn = std::move(fn), ctx = tasks_ctx_, ended] {
                             fn(ctx);
                             ended->store(true);
                           }),
                           ended});
  return true;
}

void ViewerApplication::EndTasks() {
  // Comes before the join, or a task that waits for its context would hold the join up for good.
  end_tasks_();
  std::vector<AppTask> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Set under the same lock as the swap: a Go at the same moment either puts its thread in the
    // list joined here or is refused.
    tasks_ended_ = true;
    tasks.swap(tasks_);
  }
  // Done without tasks_mu_. A task calling Go on its way out would otherwise wait for the lock
  // while this thread waits for the task.
  tasks.clear();  // joins
}

PlaylistModel& ViewerApplication::Playlist() {
  playlist_->Load(services_.Settings);
  return *playlist_;
}

std::function<void(std::function<void()>)> ViewerApplication::Background() {
  return [this](std::function<void()> fn) { Post(std::move(fn)); };
}

std::function<void(std::function<void()>)> ViewerApplication::OwnThreads() {
  // Once the tasks have ended the function is dropped unrun, as the
  // workers drop theirs.
  return [this](std::function<void()> fn) {
    (void)Go([fn = std::move(fn)](const base::Context&) { fn(); });
  };
}

base::Clock& ViewerApplication::Clock() const {
  return services_.Clock != nullptr ? *services_.Clock : base::RealClock();
}

void ViewerApplication::Invalidate() {
  (void)ai_wake_.TrySend(true);
  // Gathered under mu_ and called after it, so the table is not locked while the toolkit works.
  // The shared pointers keep the windows alive until then.
  std::vector<std::shared_ptr<ToolkitWindow>> toolkit;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : windows_) {
      if (w->Window()) toolkit.push_back(w->Window());
    }
  }
  for (const auto& t : toolkit) t->Invalidate();
}

std::vector<AIRelay> ViewerApplication::AIRelays() const {
  // When set, this source replaces the relay tabs altogether and Relays is not read.
  if (services_.AIViewers) return AIRelaysOf(services_.AIViewers());
  const relay::Links* links = services_.Relays;
  if (links == nullptr) return {};
  AITabs tabs;
  for (int i = 0; i < links->Count(); ++i) {
    const relay::Link* tab = links->Tab(i);
    if (tab == nullptr) continue;
    auto [viewer, label] = tab->AIViewer();
    if (viewer) tabs.Live.push_back({AdaptRelayViewer(std::move(viewer)), std::move(label)});
  }
  // Counted over the links themselves and not over Live, from which tabs without a viewer are left
  // out; the two numbers may differ.
  tabs.LoggedIn = relay::LoggedIn(links).size();
  return AIRelaysOf(std::move(tabs));
}

bool ViewerApplication::AILoggedIn() const { return AnyAILoggedIn(AIRelays()); }

Clickable* ViewerApplication::AIToolbar(Clickable& button) const {
  return AIAccountsListed(AIRelays()) ? &button : nullptr;
}

// There is at most one computers window at a time. It is looked up and entered under one lock, so
// two calls at once end up with the same window: one starts it, the other brings it forward.
void ViewerApplication::ShowComputers() {
  std::shared_ptr<ViewerWindow> existing;
  std::shared_ptr<ViewerWindow> window;
  {
    std::unique_lock lock(mu_);
    if (finished_ || quitting_) return;
    existing = computers_;
    if (!existing) {
      window =
          std::make_shared<ViewerWindow>(runner_->NewWindow(), ConnectionTarget{}, "", false, true);
      computers_ = window;
      windows_.insert(window);
    }
  }
  if (existing) {
    FocusViewerWindow(existing);
    return;
  }
  StartWindow(window);
}

// Lists the names under which a target may already be open, for the registry to compare. The
// address comes first. A browsed service that matches adds its name and its endpoints, so a
// computer opened by name is recognised when it is opened by address later.
std::vector<std::string> ViewerApplication::Aliases(const ConnectionTarget& target) const {
  const std::string address = windowstate::Address(target.Address);
  std::vector<std::string> aliases{"address:" + address};
  if (target.Identity.starts_with("service:")) aliases.push_back(target.Identity);
  if (!services_.Browser) return aliases;

  auto split = base::SplitHostPort(target.Address);
  std::string host;
  std::string port;
  if (split && !split->first.empty()) {
    // Both stay empty when the address does not split or has no host, which turns off the match by
    // hostname below.
    host = LocalHostname(split->first);
    // The port text as written, to compare with the service's decimal port.
    port = target.Address.substr(target.Address.rfind(':') + 1);
  }
  for (const auto& s : services_.Browser()) {
    const std::string name = serviceAlias(s.Name);
    const auto endpoints = s.Endpoints();
    // Three ways to match, each tried only if the one before failed: the identity, one of the
    // endpoints, then hostname and port together. The port is compared as text, so a service on
    // 7000 matches "7000" but not "07000".
    bool match = target.Identity == name;
    for (const auto& e : endpoints) {
      if (match) break;
      match = windowstate::Address(e) == address;
    }
    if (!match && !host.empty() && !s.Hostname.empty() && port == std::to_string(s.Port)) {
      match = host == LocalHostname(s.Hostname);
    }
    if (!match) continue;
    aliases.push_back(name);
    for (const auto& e : endpoints) aliases.push_back("address:" + windowstate::Address(e));
  }
  return aliases;
}

// The window is made before the lookup because the registry files aliases under a window. If
// another window already holds one of them, the new one is cancelled without a dial, and the owner
// gets the typed address and the focus.
void ViewerApplication::Open(ConnectionTarget target, std::string typed, bool diagnostic) {
  auto window = std::make_shared<ViewerWindow>(runner_->NewWindow(), std::move(target), typed,
                                               diagnostic, false);
  const auto aliases = Aliases(window->Target());
  std::shared_ptr<ViewerWindow> owner;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insert, so no window enters the table once the
    // application is quitting or finished.
    if (finished_ || quitting_) {
      window->Cancel();
      return;
    }
    auto [holder, ok] = registry_.Reserve(window, aliases);
    if (ok) {
      windows_.insert(window);
    } else {
      owner = holder;
    }
  }
  if (!owner) {
    // Until its dial is through, the window is in the table with started_ unset; Closed and Quit
    // tell dialling windows from running ones by that.
    Post([this, window] { RunDial(*this, window); });
    return;
  }
  window->Cancel();
  RequestManual(owner, std::move(typed));
  FocusViewerWindow(owner);
}

void ViewerApplication::StartWindow(const std::shared_ptr<ViewerWindow>& window) {
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    // A window can be cancelled while it is still dialling. It is then closed without reaching the
    // runner and is not counted in running_.
    ended = window->Context().Done();
    if (!ended) {
      window->started_ = true;
      ++running_;
    }
  }
  if (ended) {
    Closed(window);
    return;
  }
  runner_->Start(*this, window, [this, window](base::Status status) {
    if (!status) {
      kWindowLog.Printf("{}", status.error());
      // A lost desktop ends every window and the process with it, a
      // failure whichever window tells it.
      if (window->Diagnostic() || base::Is(status.error(), toolkit::ErrDisplayLost)) {
        std::lock_guard lock(mu_);
        failure_ = status.error();
      }
    }
    // Comes before the count drops, since Closed still uses the application and the destructor
    // waits for nothing but running_.
    Closed(window);
    // Notified under the lock: once running_ reaches zero the destructor
    // may return and take the condition variable with it.
    std::lock_guard lock(mu_);
    --running_;
    ended_.notify_all();
  });
}

// Takes a window out of the application, whether it ran or ended while dialling. The exchange lets
// only the first call through, so the hand-over and the table are dealt with once.
void ViewerApplication::Closed(const std::shared_ptr<ViewerWindow>& window) {
  if (window->closed_.exchange(true)) return;
  window->hwnd_.store(0);
  window->Cancel();
  // A hand-over the window never took: its pinger stops and its session
  // closes, on a worker (a relayed session may take a second or more to
  // close, and a window task ends on the main thread).
  if (auto handover = window->TakeHandover()) {
    handover->StopWarm();
    if (auto session = std::move(handover->Session)) {
      // The session and the end callback are copied into the work, which may run after the
      // hand-over is gone. The callback follows Close here and runs directly when there is no
      // session.
      Post([session, end = handover->End] {
        session->Close();
        end();
      });
    } else {
      handover->End();
    }
  }

  std::vector<std::shared_ptr<ViewerWindow>> cancel;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    windows_.erase(window);
    registry_.Remove(window);
    if (computers_ == window) computers_.reset();
    bool any_started = false;
    // Dialling windows do not keep the program alive. With one running window and two dials,
    // closing the window leaves none started, so both dials are cancelled, and the later of them
    // to close finds the table empty.
    for (const auto& w : windows_) any_started = any_started || w->started_;
    if (!any_started) cancel.assign(windows_.begin(), windows_.end());
    if (windows_.empty() && !finished_) {
      // Becomes true once, here or in Quit, and whoever sets it calls close_done_ after releasing
      // the lock.
      finished_ = true;
      last = true;
    }
  }
  // Their dial tasks end and close them in turn.
  for (const auto& w : cancel) w->Cancel();
  if (last) close_done_();
}

void ViewerApplication::Quit() {
  std::vector<std::shared_ptr<ViewerWindow>> started;
  std::vector<std::shared_ptr<ViewerWindow>> dialling;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    // From here on Open and ShowComputers add no windows, so the table can only shrink.
    quitting_ = true;
    for (const auto& w : windows_) (w->started_ ? started : dialling).push_back(w);
    // With no window left there is no Closed still to come that could end the application, so it
    // ends here.
    if (windows_.empty() && !finished_) {
      finished_ = true;
      last = true;
    }
  }
  // A started window closes as when the user closes it: its session is left
  // before its context ends. One still dialling ends with its dial.
  for (const auto& w : started) w->RequestClose();
  for (const auto& w : dialling) w->Cancel();
  if (last) close_done_();
}

// Ties the peer's key to the window. If another window already has the key, the error carries that
// owner, and FocusDuplicate later takes it out again.
base::Status ViewerApplication::VerifyPeer(const std::shared_ptr<ViewerWindow>& window,
                                           std::string_view key) {
  auto [owner, ok] = registry_.Bind(window, "key:" + std::string(key));
  if (!ok) return base::Fail(NewExistingWindowError(owner));
  return base::Ok();
}

// Null means that the alias now belongs to this window; otherwise the result is the window that
// holds it.
std::shared_ptr<ViewerWindow> ViewerApplication::BindPeer(
    const std::shared_ptr<ViewerWindow>& window, const std::string& alias) {
  auto [owner, ok] = registry_.Bind(window, alias);
  if (ok) return nullptr;
  return owner;
}

// True means that the error was about a duplicate, whether or not its owner still exists. The
// error holds the owner weakly, so it has to be locked before use.
bool ViewerApplication::FocusDuplicate(const std::shared_ptr<ViewerWindow>& window,
                                       const base::Error& err) {
  const auto* existing = err.As<ExistingWindowError>();
  if (existing == nullptr) return false;
  std::string typed = window->TakeManual();
  if (auto owner = existing->Owner.lock(); owner && owner != window) {
    RequestManual(owner, std::move(typed));
    FocusViewerWindow(owner);
  }
  return true;
}

// Leaves a typed address with the window that owns the connection. The flag and manual_ are
// handled under the lock that DesktopReady also takes, so the address is either there for
// DesktopReady to pick up or recorded here at once. Before the connection stands, a later address
// replaces an earlier one.
void ViewerApplication::RequestManual(const std::shared_ptr<ViewerWindow>& owner,
                                      std::string address) {
  if (address.empty()) return;
  bool connected = false;
  {
    std::lock_guard lock(owner->mu_);
    connected = owner->connected_.load();
    if (!connected) owner->manual_ = address;
  }
  if (connected) RecordAddress(owner, address);
}

void ViewerApplication::DesktopReady(const std::shared_ptr<ViewerWindow>& window) {
  std::string address;
  {
    std::lock_guard lock(window->mu_);
    window->connected_.store(true);
    // A typed address is taken out, so it is recorded once, and goes before the target's own. The
    // target's address is used only when the window has a recent record.
    address = std::exchange(window->manual_, {});
    if (address.empty() && window->recent_) address = window->target_.Address;
  }
  if (!address.empty()) RecordAddress(window, address);
}

void ViewerApplication::RecordAddress(const std::shared_ptr<ViewerWindow>& window,
                                      std::string_view address) {
  if (services_.Settings) {
    base::Status stored;
    if (auto recent = window->Recent()) {
      // The address passed in only fills a gap; one that NoteRecent has set stays.
      if (recent->Address.empty()) recent->Address = std::string(address);
      stored = services_.Settings->ConnectedComputer(recent->Address, recent->Name, recent->Relay,
                                                     recent->Helvo, recent->IP, recent->Key);
    } else {
      stored = services_.Settings->Connected(address);
    }
    if (!stored) kSettingsLog.Printf("recent address: {}", stored.error());
  }
  Invalidate();
}

// Prepares the record that RecordAddress stores later. A direct connection keeps the IP it was
// given. For a relayed one the IP is looked up by the key instead, and is empty when there is no
// lookup.
void ViewerApplication::NoteRecent(const std::shared_ptr<ViewerWindow>& window,
                                   std::string_view name, std::string_view key, std::string_view ip,
                                   bool relayed, bool helvo_id) {
  preferences::RecentComputer recent{
      .Name = std::string(name), .Relay = relayed, .IP = std::string(ip), .Key = std::string(key)};
  if (relayed) {
    recent.IP = services_.ProfileIP ? services_.ProfileIP("key:" + recent.Key) : std::string();
    // A computer reached through a relay that none of our tabs lists was
    // found by its Helvo ID.
    if (helvo_id || !relay::Lists(services_.Relays, recent.Key)) {
      recent.Helvo = true;
      // With a key of five characters or fewer Address stays empty, and RecordAddress puts in the
      // address it is given.
      if (recent.Key.size() > 5) recent.Address = recent.QuarnID();
    }
  }
  window->SetRecent(std::move(recent));
}

std::vector<std::uintptr_t> ViewerApplication::SessionWindows() const {
  std::vector<std::uintptr_t> handles;
  std::lock_guard lock(mu_);
  for (const auto& w : windows_) {
    // The handle is 0 again once Closed has run, so a window on its way out is not listed.
    if (!w->Computers() && w->Hwnd() != 0) handles.push_back(w->Hwnd());
  }
  return handles;
}

// The request goes to the window that has the focus, or to the target itself if none has. It is
// stored there and a redraw is asked for; a recipient without a toolkit window just keeps it.
void ViewerApplication::FocusViewerWindow(const std::shared_ptr<ViewerWindow>& target) {
  std::shared_ptr<ViewerWindow> recipient = FocusedWindow();
  if (!recipient) recipient = target;
  recipient->SetFocusTarget(target);
  if (recipient->Window()) recipient->Window()->Invalidate();
}

void ViewerApplication::SetFocusedWindow(const std::shared_ptr<ViewerWindow>& window) {
  std::lock_guard lock(mu_);
  focused_ = window;
}

void ViewerApplication::ClearFocusedWindow(const ViewerWindow* window) {
  std::lock_guard lock(mu_);
  // Word of a lost focus may come after another window has reported gaining it. The comparison
  // keeps the newer entry.
  if (focused_.lock().get() == window) focused_.reset();
}

std::shared_ptr<ViewerWindow> ViewerApplication::FocusedWindow() const {
  std::lock_guard lock(mu_);
  return focused_.lock();
}

bool ViewerApplication::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::optional<base::Error> ViewerApplication::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

ViewerHome ViewerApplication::Home() const {
  const std::shared_ptr<const ViewerHome> home = HomeRecord();
  // Returns a copy, so a reload does not change what the caller holds; before the first load it is
  // an empty record.
  return home ? *home : ViewerHome{};
}

std::shared_ptr<const ViewerHome> ViewerApplication::HomeRecord() const {
  std::lock_guard lock(home_ptr_mu_);
  return home_;
}

// Callers hold home_mu_, so loads follow one another. The loading itself is done before
// home_ptr_mu_ is taken, and readers of the record wait for no more than the exchange of a
// pointer.
void ViewerApplication::loadHome() {
  auto next =
      std::make_shared<const ViewerHome>(services_.LoadHome ? services_.LoadHome() : ViewerHome{});
  std::shared_ptr<const ViewerHome> previous;
  {
    std::lock_guard lock(home_ptr_mu_);
    previous = std::exchange(home_, std::move(next));
  }
  // The old record is freed outside the lock.
}

void ViewerApplication::ReloadHome() {
  if (!services_.LoadHome) return;
  {
    std::lock_guard lock(home_mu_);
    loadHome();
  }
  // Redraws take the windows' locks: never under home_mu_.
  Invalidate();
}

base::Status ViewerApplication::JoinHome(const std::filesystem::path& path) {
  base::Status st = base::Ok();
  {
    std::lock_guard lock(home_mu_);
    // The lambda gives the macros a place to return from. A step that fails leaves the current
    // record in place, its error becomes st, and the redraw below still happens outside home_mu_.
    st = [&]() -> base::Status {
      // The wall time the membership loader checks against.
      const base::WallTime now = base::RealClock().Wall();
      QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const homegroup::Group> group,
                             homegroup::Read(path, now));
      const base::tls::KeyPair identity = services_.Certificate.value_or(base::tls::KeyPair{});
      QUARN_ASSIGN_OR_RETURN(homegroup::Issued issued,
                             group->Issue(homegroup::Purpose::kClientAuth, now, identity));
      QUARN_RETURN_IF_ERROR(homegroup::Save(services_.Directory, homegroup::kHomeFile,
                                            issued.RootDER, issued.MemberDER));
      // Reached only when the issued certificates have been saved.
      loadHome();
      return base::Ok();
    }();
  }
  if (st) Invalidate();
  return st;
}

base::Status ViewerApplication::LeaveHome() {
  {
    std::lock_guard lock(home_mu_);
    // On failure this returns at once, with the current record still in place and no redraw.
    QUARN_RETURN_IF_ERROR(homegroup::Leave(services_.Directory, homegroup::kHomeFile));
    loadHome();
  }
  Invalidate();
  return base::Ok();
}

std::vector<discovery::Service> ViewerApplication::Discovered() const {
  if (!services_.Browser) return {};
  return services_.Browser();
}

ComputerList ViewerApplication::Listed() const {
  ComputerList list;
  list.Services = Discovered();
  if (services_.BrowserError) list.Err = services_.BrowserError();
  // Computers known through relays are merged in first, so that the marks set below cover them
  // too.
  if (auto listings = relay::Listings(services_.Relays); !listings.empty()) {
    list.Services = relay::Computers(list.Services, listings);
  }
  const ViewerHome home = Home();
  if (home.Identity) MarkOutsideHome(list.Services, home.Identity->ID);
  list.Services = releases_.Mark(std::move(list.Services));
  MarkThisComputer(list.Services, services_.Hostname);
  return list;
}

base::Result<relay::Found> ViewerApplication::FindHelvo(const base::Context& ctx,
                                                        std::string_view quarn_id) const {
  auto found = relay::Find(services_.Relays, ctx, quarn_id);
  // The version is remembered under the fingerprint, so a result without one is passed on but not
  // noted.
  if (found && !found->Agent.Fingerprint.empty()) {
    releases_.Remember(AgentReleases::Memory::kFound, found->Agent.Fingerprint,
                       found->Agent.System.AgentVersion);
  }
  return found;
}

bool ViewerApplication::CanLAN() const { return LANAllowed(services_.Relays, services_.Lan.get()); }

std::string ViewerApplication::LanStatus() const {
  return LanStatusText(CanLAN(), services_.LanError);
}

RouteEnvironment ViewerApplication::Route() {
  RouteEnvironment env;
  env.Relays = services_.Relays;
  if (auto gate = services_.Lan) {
    // The closure has its own copy of the pointer to the gate, so dialling does not depend on
    // services_. Without a gate DialLAN stays empty.
    env.DialLAN = [gate](const base::Context& ctx, const std::string& address) {
      return gate->Dial(ctx, address);
    };
  }
  // This function and the two after it call back into the application, so the environment must not
  // outlive it.
  env.ReloadHome = [this] { ReloadHome(); };
  env.Home = [this] { return Home(); };
  env.Listed = [this] { return Listed().Services; };
  env.Sync = services_.Sync;
  env.Directory = services_.Directory;
  env.Identity = services_.Certificate;
  return env;
}

base::Error ViewerApplication::ExplainProtocol(std::string_view address, std::string_view identity,
                                               const base::Error& err) const {
  // An explainer supplied by the services gets every error. Without one, only a protocol mismatch
  // is explained, and other errors come back unchanged.
  if (services_.ExplainProtocol) return services_.ExplainProtocol(address, identity, err);
  if (!err.Is(transport::ErrProtocolMismatch)) return err;
  return remote_client::ExplainProtocol(Listed().Services, address, identity, err,
                                        services_.Release, &releases_);
}

Resolver ViewerApplication::TargetResolver() const {
  return Resolver(services_.Browser, services_.Clock);
}

}  // namespace quarn::remote_client
