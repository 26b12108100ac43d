// The viewer's side of folder sync: one Viewer per program owns the Sync
// folder and its "inbound" sub-folder, watches the folder, keeps the table
// of files to distribute, and runs one Agent per live session. An agent asks
// its computer whether sync is available there, dials the session's sync
// channel and runs a link on it; folder changes become jobs on every link
// that is up, and files that computers send are stored in inbound under
// names that say where they came from. Everything that happens goes into a
// bounded log of events, which the panel reads through the chat model.
//
// Threads: the windows (Snapshot, Events, SetHigh, SetComputer), the session
// engine (Attach, State, Detach, NoteInput), each link's tasks (progress,
// the inbound sink, free space, Busy), the watcher's task, and one task per
// accepted answer that dials and then waits for its link's end.
//
// One mutex guards the Viewer and all its agents. Under it the service may
// take, in this order, a link queue's lock, a folder's lock, and the
// session's sync-request lock with the control channel's write lock; none of
// those calls back. A link is never stopped under it (stopping waits for the
// link's tasks, which take it), the dial runs without it, the watcher is
// stopped without it, and Changed is always called without it. The user's
// latest input is a separate atomic, so that input never waits for the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/quarnsync/event.h"
#include "internal/quarnsync/folder.h"
#include "internal/quarnsync/link.h"
#include "internal/quarnsync/watcher.h"
#include "internal/transport/dial.h"

namespace quarn::quarnsync {

// The newest events the log keeps.
inline constexpr std::size_t kMaxEvents = 500;
// Events a subscriber's channel holds before it misses some.
inline constexpr std::size_t kSubscriberBacklog = 64;
// Sending pauses this long after the user's latest input to any computer.
inline constexpr std::chrono::milliseconds kInputPause{200};
// The longest dial of a sync channel.
inline constexpr std::chrono::seconds kSyncDialTimeout{15};
inline constexpr std::chrono::seconds kDefaultSettle{2};

// Every candidate name in inbound is taken.
inline const base::Error ErrNoFreeName{"no free name in Inbound"};

// The "[SYNC]" log of the program.
const base::Logger& SyncLog();

struct ViewerOptions {
  // The absolute directory that holds "Quarn Sync" (the home directory with
  // links resolved).
  std::string Base;
  // When set, the folders are never opened and this is the problem shown.
  std::string Problem;
  // Quiet time before a changed file counts as settled; 0 means 2 s.
  std::chrono::nanoseconds Settle{0};
  // Called, without the lock, after every change of what the panel shows.
  std::function<void()> Changed;
  // Where the "[SYNC]" lines go; none when null.
  const base::Logger* Log = nullptr;
  // The times of events and of the user's input; the real clock when null.
  base::Clock* Clock = nullptr;
  // The change notifications of the Sync folder; the kernel's when absent.
  std::function<base::Result<std::unique_ptr<ChangeSource>>(const std::string& path)> Changes;
};

// What the session engine hands over for one connection.
struct Zirare {
  std::string Computer;  // the host name from the agent's hello
  std::string QuarnID;
  bool On = false;  // the computer's Sync switch at attach time
  // Ends with the connection.
  base::Context Context = base::Context::Background();
  // Sends SyncOpen on the control channel; used only without Open.
  std::function<base::Status()> Ask;
  // Sends SyncOpen and returns the dial of that request.
  std::function<base::Result<transport::SyncDialFunc>()> Open;
  // Dials a sync channel without a request.
  transport::SyncDialFunc Dial;
};

// One computer's line in the panel.
struct Computer {
  std::string Name;
  std::string QuarnID;
  std::string Destination;
  std::uint64_t Free = 0;
  bool HasFree = false;
  std::string State;
};

// The Sync folder under `base` as it is shown: "Quarn Sync" alone for no
// base, one slash between them however `base` ends ("/" is a home too).
std::string SyncFolderPath(std::string_view base);

struct SyncSnapshot {
  bool High = false;
  std::string Folder;  // Base joined with "Quarn Sync"
  std::string Problem;
  int Files = 0;
  std::int64_t Bytes = 0;
  // Free bytes of the Sync folder's file system; 0 while it is closed.
  std::uint64_t Free = 0;
  // One per attached connection, in the order they attached.
  std::vector<quarnsync::Computer> Computers;
};

class Agent;

class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Creates "Quarn Sync" and "inbound" where missing (mode 0700), refusing
  // links, and closes them again.
  base::Status Prepare();
  // The user just sent input to a computer.
  void NoteInput();
  // Starts the sync of one connection: asks its computer at once when its
  // switch is on.
  std::shared_ptr<Agent> Attach(Zirare session);
  // The Sync switch of every attached computer named `id` (in any letter
  // case).
  void SetComputer(std::string_view id, bool on);
  void SetHigh(bool high);
  SyncSnapshot Snapshot();
  // The log, oldest first.
  std::vector<Event> Events();

  struct Subscription {
    std::shared_ptr<base::Chan<Event>> Events;
    // Stops the events and closes the channel; once.
    std::function<void()> Unsubscribe;
  };
  // Every later event, offered without waiting: a subscriber that does not
  // read misses events.
  Subscription Subscribe();

  // How much longer sending should pause for the user's input.
  std::chrono::nanoseconds Busy() const;

 private:
  friend class Agent;
  friend class InboundIncoming;
  friend struct ViewerTestAccess;
  friend std::shared_ptr<Viewer> NewViewer(ViewerOptions options);
  using Lock = std::unique_lock<std::mutex>;

  explicit Viewer(ViewerOptions options);

  base::Status openLocked();
  void closeLocked(Lock& lock);
  void enqueueLocked(Agent& a, const Info& file, std::uint64_t distribution);
  void cancelPendingLocked(Agent& a, const std::string* key);
  void syncChange(std::uint64_t watch, const Change& change);
  void progress(Agent& a, const Progress& p);
  void emit(Event e);
  void emitLocked(Event e);
  void changed();
  void logLine(const std::string& text) const;

  const ViewerOptions opts_;
  base::Clock& clock_;
  // Nanoseconds since 1970 of the latest input; 0 for none.
  std::atomic<std::int64_t> last_input_{0};

  std::mutex mu_;
  bool high_ = false;                                 // guarded by mu_
  std::string problem_;                               // guarded by mu_
  std::shared_ptr<Folder> sync_;                      // guarded by mu_
  std::shared_ptr<Folder> inbound_;                   // guarded by mu_
  std::unique_ptr<Watcher> watcher_;                  // guarded by mu_
  std::uint64_t watch_ = 0;                           // guarded by mu_; numbers the watchers
  std::optional<std::map<std::string, Info>> files_;  // guarded by mu_
  std::vector<std::shared_ptr<Agent>> agents_;        // guarded by mu_
  std::deque<Event> log_;                             // guarded by mu_
  std::vector<std::shared_ptr<base::Chan<Event>>> listeners_;  // guarded by mu_
  std::uint64_t distribution_ = 0;                             // guarded by mu_
};

std::shared_ptr<Viewer> NewViewer(ViewerOptions options);

// The sync of one attached connection. Its fields are guarded by its
// Viewer's mutex; its tasks are joined by Detach.
class Agent : public std::enable_shared_from_this<Agent>, private Sink {
 public:
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The computer's SyncState: 0 available (text: its destination folder),
  // 2 ask again, any other reason unavailable (text: why).
  void State(std::uint8_t reason, const std::string& text);
  // The connection ended. Later calls do nothing.
  void Detach();
  // Where this computer's files go: the sink its links use.
  std::shared_ptr<Sink> Inbound();

 private:
  friend class Viewer;
  friend class InboundIncoming;
  friend struct ViewerTestAccess;
  using Lock = std::unique_lock<std::mutex>;
  struct Task {
    std::jthread Thread;
    std::shared_ptr<std::atomic<bool>> Ended;
  };

  Agent(std::shared_ptr<Viewer> v, Zirare session);

  Answer Begin(const std::string& name, std::int64_t size, const base::Sha256Sum& sum) override;
  void ask();
  void connect(std::uint64_t attempt, const transport::SyncDialFunc& dial);
  void waitLink(const std::shared_ptr<Link>& link);
  void cancelConnectLocked();
  void spawnLocked(std::function<void()> task);
  base::Result<std::string> commitLocked(Temp& tmp, const std::string& name);

  const std::shared_ptr<Viewer> v_;
  const Zirare session_;
  // All guarded by v_->mu_.
  bool attached_ = true;
  std::string destination_;
  std::string state_;
  std::uint64_t free_ = 0;
  bool has_free_ = false;
  std::shared_ptr<Link> link_;
  bool asking_ = false;
  transport::SyncDialFunc dial_;
  std::uint64_t attempt_ = 0;
  std::uint64_t request_ = 0;
  std::optional<base::CancelFunc> connecting_;
  bool on_;
  std::map<std::string, Event> pending_;  // by lower-cased name
  std::vector<Task> tasks_;
};

}  // namespace quarn::quarnsync
