// Which files of the sync folder settled into a new state, and which went.
// Change notifications are never trusted as they come: a name that moved is
// looked at again once a settle time has passed, and counts as changed only
// when two looks a settle time apart agree on its size and modification time
// and it opens as a plain regular file with a single link. Each settled state
// is reported once. Only names directly in the folder count.
//
// Threads: the watcher's own task (owned by the Watcher, joined by Stop) and
// the change source's. The watcher's state belongs to its task alone; every
// file-system look goes through the Folder. emit runs on the watcher's task,
// one change at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/quarnsync/folder.h"

namespace quarn::quarnsync {

// Names waiting to settle at most; more are dropped until a later event or
// rescan arms them again.
inline constexpr std::size_t kMaxPending = 1024;
// Capacity of a change source's channel.
inline constexpr std::size_t kSourceBacklog = 64;

struct Change {
  quarnsync::Info Info;
  bool Gone = false;  // no longer a regular file of the folder
};

// The names of entries of the folder that something happened to; an empty
// name means that events were lost and the whole folder must be looked at.
class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // Closed when the source ends.
  virtual base::Chan<std::string>& Names() = 0;
  // Ends the source and waits for its task. A second call does nothing.
  virtual void Close() = 0;
};

// The kernel's change notifications for the directory at `path`.
base::Result<std::unique_ptr<ChangeSource>> NotifySource(const std::string& path);

class Watcher {
 public:
  using EmitFunc = std::function<void(const Change&)>;

  ~Watcher();  // stops
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Ends the watcher and waits for its task; a second call does nothing.
  void Stop();

 private:
  struct Pending {
    std::string Name;   // in its latest spelling
    Info Last;          // the previous look
    bool Have = false;  // Last holds a successful look
    std::optional<std::multimap<base::SteadyTime, std::string>::iterator> Due;
  };

  friend std::unique_ptr<Watcher> WatchSource(std::shared_ptr<Folder> folder,
                                              std::chrono::nanoseconds settle, EmitFunc emit,
                                              std::unique_ptr<ChangeSource> source,
                                              base::Clock* clock);
  Watcher(std::shared_ptr<Folder> folder, std::chrono::nanoseconds settle, EmitFunc emit,
          std::unique_ptr<ChangeSource> source, base::Clock& clock,
          std::pair<base::Context, base::CancelFunc> stop);

  void run();
  // The next name from the source; nullopt once the earliest settle time
  // passed; an error once the watcher stops or the source ended.
  base::Result<std::optional<std::string>> nextName();
  void arm(const std::string& name);
  void check(const std::string& key);
  void rescan();
  void restart(const std::string& key, Pending& p);
  void drop(const std::string& key);

  std::shared_ptr<Folder> folder_;
  const std::chrono::nanoseconds settle_;
  EmitFunc emit_;
  std::unique_ptr<ChangeSource> src_;
  base::Clock& clock_;
  base::Context stop_;
  base::CancelFunc close_stop_;
  // The watcher task's alone.
  std::map<std::string, Pending> pending_;
  std::multimap<base::SteadyTime, std::string> due_;
  std::map<std::string, Info> known_;
  std::jthread task_;
};

// Starts watching the folder's path: its first look arms every entry, so each
// file present is reported once it has settled. Fails when the notifications
// cannot be started.
base::Result<std::unique_ptr<Watcher>> Watch(std::shared_ptr<Folder> folder,
                                             std::chrono::nanoseconds settle,
                                             Watcher::EmitFunc emit, base::Clock* clock = nullptr);
// The same over a source of the caller's.
std::unique_ptr<Watcher> WatchSource(std::shared_ptr<Folder> folder,
                                     std::chrono::nanoseconds settle, Watcher::EmitFunc emit,
                                     std::unique_ptr<ChangeSource> source,
                                     base::Clock* clock = nullptr);

}  // namespace quarn::quarnsync
