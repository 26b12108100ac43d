// The viewer's process-wide application object: the set of windows (one per
// computer plus at most one Computers window), the registry that keeps one
// window per computer, and the services every window shares. A second
// attempt to reach a computer that already has a window focuses that window
// and hands it the address the user typed.
//
// Windows are reached through two small interfaces, ToolkitWindow and
// WindowRunner, so all of this runs without a display; the real window task
// implements them.
//
// Lock order: the application's lock, then the registry's. A window's own
// lock is never held while another lock is taken. No callback, Invalidate or
// store write runs under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/address.h"
#include "client/cmd/quarn-remote-client/agent_releases.h"
#include "client/cmd/quarn-remote-client/agent_update.h"
#include "client/cmd/quarn-remote-client/ai_log.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/computer_list.h"
#include "client/cmd/quarn-remote-client/dial.h"
#include "client/cmd/quarn-remote-client/options.h"
#include "client/cmd/quarn-remote-client/route.h"
#include "client/cmd/quarn-remote-client/viewer_window.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/tls.h"
#include "internal/base/worker_pool.h"
#include "internal/computers/store.h"
#include "internal/discovery/service.h"
#include "internal/preferences/recent_computers.h"
#include "internal/preferences/window_store.h"
#include "internal/transport/dial.h"
#include "internal/windowstate/registry.h"

namespace quarn::lanaccess {
class Gate;
}
namespace quarn::relay {
class Links;
struct Found;
}  // namespace quarn::relay
namespace quarn::viewerpin {
class Checker;
}
namespace quarn::quarnsync {
class Viewer;
}

namespace quarn::remote_client {

class PlaylistModel;

class ViewerApplication;
struct SecretPrompt;

// The services the application holds: given at construction and completed
// through Setup before the first window opens; only read afterwards. Everything may be
// left empty (no relays, no gate, no LAN browser, no store).
struct ViewerServices {
  LinuxOptions Options;  // --codec and --debug-no-tls are read here
  std::filesystem::path Directory;
  std::string Hostname;  // this computer's host name
  // This build's release text, which the version notices name as the
  // viewer's ("you have …"); tests set their own.
  std::string Release = discovery::LocalRelease();
  std::shared_ptr<preferences::WindowStore> Settings;
  // The viewer's identity certificate.
  std::optional<base::tls::KeyPair> Certificate;
  // The relay tabs; null without relays. Owned by the start sequence.
  relay::Links* Relays = nullptr;
  // The LAN-access gate and the text of its start-up check failure.
  std::shared_ptr<lanaccess::Gate> Lan;
  std::string LanError;
  // The LAN browser's current services; empty without a browser. Its start
  // error is kept for the computers page.
  SnapshotFunc Browser;
  std::optional<base::Error> BrowseError;
  // The running browser's current error (none while it runs normally);
  // empty without a browser.
  std::function<std::optional<base::Error>()> BrowserError;
  // Loads the home-group membership from the state directory; without one,
  // the viewer belongs to no group.
  std::function<ViewerHome()> LoadHome;
  // The profile writer's IP address last recorded for a "key:" alias.
  std::function<std::string(std::string_view key_alias)> ProfileIP;
  // Hands a session's system profile to the profile writer; called on the
  // session's control reader. Empty without a writer.
  std::function<void(const std::string& identity, const profile::Profile& profile)> ProfileReceive;
  // The number of profiles the writer has stored; pages read their saved
  // profiles again when it grows. Empty without a writer.
  std::function<std::uint64_t()> ProfileRevision;
  // Turns a protocol mismatch into an error with a version notice; other
  // errors pass unchanged. (dial address, identity, error). When empty, the
  // application's own ExplainProtocol over the computer list does it.
  std::function<base::Error(std::string_view, std::string_view, const base::Error&)>
      ExplainProtocol;
  // The viewer runs folder sync.
  bool Sync = false;
  // The folder-sync service, made by the start sequence and kept for the
  // process's life; none without sync.
  std::shared_ptr<quarnsync::Viewer> SyncService;
  // The relay tabs' AI viewers; read from Relays when empty.
  std::function<AITabs()> AIViewers;
  // The process's one PIN checker, made by the lock; null without one.
  std::shared_ptr<viewerpin::Checker> Pin;
  // Asks for a secret in the secret window; empty where no window can be
  // shown.
  std::function<base::Result<std::string>(const base::Context&, const SecretPrompt&)> SecretDialog;
  // The release feed the release watch and the agent updates read;
  // BuiltInReleaseFeed when empty.
  std::function<updater::Feed()> ReleaseFeed;
  // The pinger's, the resolver's and the updates' clock; the real clock when
  // null.
  base::Clock* Clock = nullptr;
  transport::DialLimits Limits;
};

class ViewerApplication {
 public:
  ViewerApplication(ViewerServices services, std::shared_ptr<WindowRunner> runner);
  // Cancels every window, waits until the window tasks it started have
  // ended and joins its workers. Never from a worker or a window task.
  ~ViewerApplication();
  ViewerApplication(const ViewerApplication&) = delete;
  ViewerApplication& operator=(const ViewerApplication&) = delete;

  const ViewerServices& Services() const { return services_; }
  // The services for the start sequence to complete after construction (the
  // relay links, the gate and the LAN browser take Invalidate first). Only
  // before the first window opens.
  ViewerServices& Setup() { return services_; }

  // Wakes the AI approval loop (dropped while a wake is pending) and asks
  // every window to redraw. The change callback of the shared services.
  void Invalidate();
  // Opens the Computers window, or focuses the one that exists.
  void ShowComputers();
  // The registry aliases of a target: its address, its service identity and
  // those of the discovered services that match it.
  std::vector<std::string> Aliases(const ConnectionTarget& target) const;
  // Reserves the target's aliases and starts a dial task for a new window;
  // when another window holds one, focuses that window and hands it `typed`.
  void Open(ConnectionTarget target, std::string typed, bool diagnostic);
  // Starts the window task, or closes a window whose context has ended.
  void StartWindow(const std::shared_ptr<ViewerWindow>& window);
  // Ends a window: closes what it holds, forgets it, and ends the process's
  // run when it was the last. Later calls for the same window do nothing.
  void Closed(const std::shared_ptr<ViewerWindow>& window);
  // Binds "key:" + fingerprint to the window; an ExistingWindowError with
  // the owner when another window has it. The dial's verified-peer callback.
  base::Status VerifyPeer(const std::shared_ptr<ViewerWindow>& window, std::string_view key);
  // Binds a session identity; the owner when another window has it, else
  // null.
  std::shared_ptr<ViewerWindow> BindPeer(const std::shared_ptr<ViewerWindow>& window,
                                         const std::string& alias);
  // For an error that holds an ExistingWindowError: hands the window's typed
  // address to the owner, focuses it and returns true.
  bool FocusDuplicate(const std::shared_ptr<ViewerWindow>& window, const base::Error& err);
  // A typed address for the owner: kept until its desktop shows, or
  // recorded at once when it already has.
  void RequestManual(const std::shared_ptr<ViewerWindow>& owner, std::string address);
  // The window's first picture was shown: records the pending typed
  // address, or the target address of a window with a recent record.
  void DesktopReady(const std::shared_ptr<ViewerWindow>& window);
  // Stores the address in the recent computers (with the window's recent
  // record) or in the recent addresses, then invalidates.
  void RecordAddress(const std::shared_ptr<ViewerWindow>& window, std::string_view address);
  // Builds the window's recent-computer record from the session's details.
  void NoteRecent(const std::shared_ptr<ViewerWindow>& window, std::string_view name,
                  std::string_view key, std::string_view ip, bool relayed, bool helvo_id);
  // Native handles of the session windows (none on this platform).
  std::vector<std::uintptr_t> SessionWindows() const;
  // Brings `target` to the front through the focused window, else itself.
  void FocusViewerWindow(const std::shared_ptr<ViewerWindow>& target);
  // The process-wide focused window: a window sets itself when it gains
  // keyboard focus and clears itself when it loses it or shuts down.
  void SetFocusedWindow(const std::shared_ptr<ViewerWindow>& window);
  void ClearFocusedWindow(const ViewerWindow* window);
  std::shared_ptr<ViewerWindow> FocusedWindow() const;

  // The user asked the viewer to quit (SIGINT, SIGTERM): every window
  // closes as if the user closed it, and no window opens any more. Ends the
  // run at once when no window exists. Any thread.
  void Quit();
  // Ends once, when the last window is gone; the start sequence waits on it.
  const base::Context& Done() const { return done_; }
  bool Finished() const;
  // The error of a diagnostic window's task (the latest one).
  std::optional<base::Error> Failure() const;
  // Wakes the AI approval loop; capacity 1.
  base::Chan<bool>& AIWake() { return ai_wake_; }
  // The process's AI event log.
  AILog& AIEvents() { return ai_log_; }
  // The process's one Musicbox playlist, shared by every window's player
  // (one per window would overwrite each other's saves), loaded from the
  // settings store on first use and saved on the workers.
  PlaylistModel& Playlist();
  // The relays that take part in AI approval (any thread).
  std::vector<AIRelay> AIRelays() const;
  // An AI account of some relay is logged in.
  bool AILoggedIn() const;
  // `button` when some relay lists AI accounts, else null: no AI button.
  Clickable* AIToolbar(Clickable& button) const;

  // Folder sync's per-computer switch (sync_switch.cpp). SyncOn: whether
  // the switch of the computer `id` is on, read from the computers store;
  // false without a sync service or an id. SetSyncOn stores and applies a
  // change on the workers, one after another, the latest change last.
  bool SyncOn(std::string_view id);
  void SetSyncOn(std::string_view id, bool on);

  // The current home-group membership, read without a lock (an empty
  // membership before the first load); the loaded record itself, null
  // before the first load.
  ViewerHome Home() const;
  std::shared_ptr<const ViewerHome> HomeRecord() const;
  // Loads the membership again and asks every window to redraw.
  void ReloadHome();
  // Joins the group of the home group file at `path`: issues this viewer a
  // member certificate, saves it and loads it. Leaves the membership file
  // and the loaded membership as they were on failure.
  base::Status JoinHome(const std::filesystem::path& path);
  // Removes the membership file (a missing one is fine) and loads again.
  base::Status LeaveHome();
  // The LAN browser's services (empty without one).
  std::vector<discovery::Service> Discovered() const;
  // The merged list of the computers page, rebuilt on every call: the LAN
  // snapshot, merged with the online relay tabs' listings (LAN entries
  // first, then relay entries), marked outside the home group, as speaking
  // another protocol (Releases) and as this computer; with the browser's
  // error. Any thread.
  ComputerList Listed() const;
  // What the viewer learned of agent releases from failed dials and Helvo
  // lookups.
  AgentReleases& Releases() const { return releases_; }
  // Looks a Helvo ID up at the relays (relay::Find) and remembers the
  // release the relay reported for the agent it found. Any thread.
  base::Result<relay::Found> FindHelvo(const base::Context& ctx, std::string_view quarn_id) const;
  // Direct LAN connections are allowed now (LANAllowed over the relay tabs
  // and the gate); empty when they are, else why not, translated.
  bool CanLAN() const;
  std::string LanStatus() const;
  // What the route of a dial or a reconnect uses.
  RouteEnvironment Route();
  Resolver TargetResolver() const;
  // A dial's error for the user: a protocol mismatch becomes an UpdateError
  // with the version notice of the target's release (found in Listed, else
  // by a Helvo lookup), and the agent's release is remembered so that its
  // relay entries are marked; other errors come back unchanged. The
  // ExplainProtocol service when set.
  base::Error ExplainProtocol(std::string_view address, std::string_view identity,
                              const base::Error& err) const;
  base::Clock& Clock() const;

  // Runs `fn` on one of the application's workers: dials, pings, Helvo
  // look-ups, store writes, closing sessions and clipboard reads. The
  // workers are bounded and named; idle ones end, and all are joined when
  // the application ends. A function posted while it ends is dropped.
  void Post(std::function<void()> fn);
  // Post as a copyable function, for parts that outlive a call.
  std::function<void(std::function<void()>)> Background();
  // Like Background, but each task runs on a thread of its own (Go): for a
  // task that waits for a person (a secret window, a file chooser) or lasts
  // as long as what it plays. Such a task must not hold one of the workers
  // that every window's short work (dials, closes, store writes) shares.
  std::function<void(std::function<void()>)> OwnThreads();

  // Runs `fn` on a thread of the application's own, with a context that
  // ends when Done() does or the tasks end; false, and `fn` is dropped, once
  // they have ended. Any thread.
  bool Go(std::function<void(const base::Context&)> fn);
  // Ends the tasks' context and joins every thread Go started; the
  // destructor does it too. Never from such a thread.
  void EndTasks();

  // The release watch and the agent updates (agent_update.cpp). The watch
  // runs on a task of its own until `ctx` ends.
  void WatchReleases(const base::Context& ctx);
  // The "Update" entry of a computer's menu: not this computer, a Windows
  // computer by its relay-reported (else its stored) profile, an agent below
  // the latest known release, no update of it running.
  bool OfferUpdate(const discovery::Service& computer,
                   const computers::ProfileRecord& stored) const;
  // Starts an update of the computer on a task of the application unless
  // one runs.
  void StartUpdate(const discovery::Service& computer);
  // The update's line for the computer's card or row.
  UpdateStatus UpdateLine(const discovery::Service& computer) const;
  // Who the agent sees updating: the relay account's e-mail, else "This
  // viewer".
  std::string UpdateIdentity(const discovery::Service& computer) const;
  AgentUpdates& Updates() { return updates_; }

  // The most workers at once, and how long an idle one stays.
  static constexpr int kWorkers = 16;
  static constexpr std::chrono::seconds kIdleWorker{10};

 private:
  // Loads the membership file and replaces home_; under home_mu_.
  void loadHome();

  ViewerServices services_;  // only read once windows exist
  const std::shared_ptr<WindowRunner> runner_;
  windowstate::Registry<std::shared_ptr<ViewerWindow>> registry_;
  base::Chan<bool> ai_wake_{1};
  AILog ai_log_;
  std::unique_ptr<PlaylistModel> playlist_;
  base::Context done_ = base::Context::Background();
  base::CancelFunc close_done_;

  mutable std::mutex mu_;
  std::set<std::shared_ptr<ViewerWindow>> windows_;  // guarded by mu_
  std::shared_ptr<ViewerWindow> computers_;          // guarded by mu_
  bool finished_ = false;                            // guarded by mu_
  bool quitting_ = false;                            // guarded by mu_
  std::optional<base::Error> failure_;               // guarded by mu_
  std::weak_ptr<ViewerWindow> focused_;              // guarded by mu_

  // Window tasks started and not yet ended; the destructor waits for them.
  int running_ = 0;  // guarded by mu_
  std::condition_variable ended_;

  // Serialises loads, joins and leaves. home_ is replaced whole under it
  // and read without it, so a join's file read and signature never stall
  // a dial or a frame that reads the membership.
  std::mutex home_mu_;
  // Guards only the copy and the swap of home_, never a load: a leaf taken
  // for a pointer's length. (libstdc++ 12's atomic shared_ptr locks with a
  // bit of its own, which ThreadSanitizer cannot follow.)
  mutable std::mutex home_ptr_mu_;
  std::shared_ptr<const ViewerHome> home_;  // guarded by home_ptr_mu_

  mutable AgentReleases releases_;
  AgentUpdates updates_;

  // The threads of Go, each with the flag it sets when its function ended.
  struct AppTask {
    std::jthread Thread;
    std::shared_ptr<std::atomic<bool>> Ended;
  };
  base::Context tasks_ctx_ = base::Context::Background();
  base::CancelFunc end_tasks_;
  std::mutex tasks_mu_;
  bool tasks_ended_ = false;    // guarded by tasks_mu_
  std::vector<AppTask> tasks_;  // guarded by tasks_mu_

  // Switch changes not yet stored (sync_switch.cpp).
  struct SyncWrites;
  std::shared_ptr<SyncWrites> sync_writes_;

  // Last: joined first, while everything its functions use still exists.
  base::WorkerPool pool_{
      base::PoolOptions{.Workers = kWorkers, .Name = "quarn-work", .IdleExit = kIdleWorker}};
};

}  // namespace quarn::remote_client
