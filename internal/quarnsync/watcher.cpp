/*
 * Turns raw directory events into settled changes by comparing successive looks at each name. An
 * InotifySource reads the kernel's events on its own task and sends names through a bounded
 * channel; the Watcher's task receives them, arm() takes a first look and check() the later ones.
 * Three maps carry the state: pending_ holds the names under observation, due_ orders them by the
 * time of their next look, and known_ keeps what was last reported. rescan() sends the whole
 * folder down the same path at the start and whenever an empty name arrives.
 */
#include "internal/quarnsync/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "internal/proto/sync.h"

namespace quarn::quarnsync {

namespace {

// With IN_ONLYDIR and IN_DONT_FOLLOW together, adding the watch fails when the path is a file or a
// symbolic link, even a link to a directory.
constexpr std::uint32_t kNotifyMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR |
                                      IN_DONT_FOLLOW;

// inotify on one directory: every named event is an entry directly in it.
class InotifySource final : public ChangeSource {
 public:
  // Takes ownership of both descriptors; Close() closes them.
  InotifySource(int notify_fd, int stop_fd)
      : notify_fd_(notify_fd),
        stop_fd_(stop_fd),
        stop_(base::WithCancel(base::Context::Background())) {
    task_ = std::jthread([this] { run(); });
  }
  ~InotifySource() override { Close(); }

  base::Chan<std::string>& Names() override { return out_; }

  void Close() override {
    // Two wake-ups are needed: the cancel frees a Send blocked on a full channel, the eventfd
    // write ends a poll that has no timeout. The join comes before the descriptors close, so the
    // task cannot touch a number the system has given out again.
    std::call_once(closed_, [this] {
      stop_.second();
      const std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
      if (task_.joinable()) task_.join();
      ::close(notify_fd_);
      ::close(stop_fd_);
    });
  }

 private:
  void run() {
    // Aligned because deliver() reads the event structs in place.
    alignas(inotify_event) char buf[16384];
    for (;;) {
      pollfd fds[2] = {{notify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (stop_.first.Done() || (fds[1].revents & POLLIN) != 0) break;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
      const ssize_t n = ::read(notify_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (!deliver(buf, static_cast<std::size_t>(n))) break;
    }
    // However the loop ended, closing the channel lets nextName() see ErrChanClosed, so the
    // Watcher ends too instead of waiting.
    out_.Close();
  }

  // Hands the names of the events on; false once stopped.
  bool deliver(const char* buf, std::size_t n) {
    for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Advanced before any continue below, or a skipped event would be read again without end.
      off += sizeof(inotify_event) + ev->len;
      std::string name;
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        name = "";  // events were lost: look at everything
      } else if (ev->len > 0) {
        name = std::string(ev->name);  // NUL-padded
        if (name.empty()) continue;
      } else {
        continue;  // the folder itself
      }
      if (!out_.Send(stop_.first, std::move(name))) return false;
    }
    return true;
  }

  const int notify_fd_;
  const int stop_fd_;
  std::pair<base::Context, base::CancelFunc> stop_;
  base::Chan<std::string> out_{kSourceBacklog};
  std::once_flag closed_;
  std::jthread task_;
};

}  // namespace

base::Result<std::unique_ptr<ChangeSource>> NotifySource(const std::string& path) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("inotify_init", "", errno));
  if (::inotify_add_watch(fd, path.c_str(), kNotifyMask) < 0) {
    // Saved first, since close() may overwrite errno.
    const int code = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("inotify_add_watch", path, code));
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    const int code = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("eventfd", "", code));
  }
  return std::unique_ptr<ChangeSource>(std::make_unique<InotifySource>(fd, stop));
}

base::Result<std::unique_ptr<Watcher>> Watch(std::shared_ptr<Folder> folder,
                                             std::chrono::nanoseconds settle,
                                             Watcher::EmitFunc emit, base::Clock* clock) {
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<ChangeSource> source, NotifySource(folder->Path()));
  return WatchSource(std::move(folder), settle, std::move(emit), std::move(source), clock);
}

std::unique_ptr<Watcher> WatchSource(std::shared_ptr<Folder> folder,
                                     std::chrono::nanoseconds settle, Watcher::EmitFunc emit,
                                     std::unique_ptr<ChangeSource> source, base::Clock* clock) {
  // The constructor is private, so make_unique cannot reach it. The task starts only once the
  // object is complete and holds the raw pointer, which stays valid when the unique_ptr moves. The
  // clock is kept by reference and must outlive the watcher.
  std::unique_ptr<Watcher> w(new Watcher(std::move(folder), settle, std::move(emit),
                                         std::move(source),
                                         clock != nullptr ? *clock : base::RealClock(),
                                         base::WithCancel(base::Context::Background())));
  w->task_ = std::jthread([w = w.get()] { w->run(); });
  return w;
}

Watcher::Watcher(std::shared_ptr<Folder> folder, std::chrono::nanoseconds settle, EmitFunc emit,
                 std::unique_ptr<ChangeSource> source, base::Clock& clock,
                 std::pair<base::Context, base::CancelFunc> stop)
    : folder_(std::move(folder)),
      settle_(settle),
      emit_(std::move(emit)),
      src_(std::move(source)),
      clock_(clock),
      stop_(stop.first),
      close_stop_(stop.second) {}

Watcher::~Watcher() { Stop(); }

// Must not be called from emit, which runs on the very task joined here.
void Watcher::Stop() {
  close_stop_();
  if (task_.joinable()) task_.join();
}

void Watcher::run() {
  rescan();
  for (;;) {
    // Settle times that passed, earliest first.
    const base::SteadyTime now = clock_.Now();
    while (!due_.empty() && due_.begin()->first <= now) {
      // Copied because the erase frees the node that holds the string.
      const std::string key = due_.begin()->second;
      due_.erase(due_.begin());
      auto it = pending_.find(key);
      if (it == pending_.end()) continue;
      // The iterator died with the erase above; restart() or drop() would otherwise erase it
      // again.
      it->second.Due.reset();
      check(key);
    }
    base::Result<std::optional<std::string>> name = nextName();
    if (!name) break;
    if (!*name) continue;
    if ((*name)->empty()) {
      rescan();
    } else {
      arm(**name);
    }
  }
  src_->Close();
  pending_.clear();
  due_.clear();
}

base::Result<std::optional<std::string>> Watcher::nextName() {
  auto wait = base::WithCancel(stop_);
  base::CancelFunc wake = wait.second;
  base::Timer timer;
  if (!due_.empty()) {
    const base::SteadyTime until = due_.begin()->first;
    timer = clock_.At(until, [wake] { wake(); });
    // A clock that moved past `until` before the timer was set would fire it
    // only at its next move.
    if (clock_.Now() >= until) wake();
  }
  base::Result<std::string> name = src_->Names().Recv(wait.first);
  timer.Stop();
  if (name) return std::optional<std::string>(std::move(*name));
  // The timer's cancel and a real stop both surface as an error from Recv; only a stop or a closed
  // channel may end run().
  if (stop_.Done() || base::Is(name.error(), base::ErrChanClosed)) return base::Fail(name.error());
  return std::nullopt;
}

void Watcher::restart(const std::string& key, Pending& p) {
  // Keeps one due_ entry per key, so each event pushes the look back: with a 2 s settle time and
  // events at 0, 1 and 2 s, the look falls at 4 s.
  if (p.Due) due_.erase(*p.Due);
  p.Due = due_.emplace(clock_.Now() + settle_, key);
}

void Watcher::drop(const std::string& key) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  if (it->second.Due) due_.erase(*it->second.Due);
  pending_.erase(it);
}

void Watcher::arm(const std::string& name) {
  if (proto::SkipSyncName(name)) return;
  const std::string key = NameKey(name);
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    // Only new names are turned away when full; those already pending still restart.
    if (pending_.size() >= kMaxPending) return;
    it = pending_.emplace(key, Pending{}).first;
  }
  Pending& p = it->second;
  restart(key, p);
  p.Name = name;
  // The baseline for check(). If this look fails, Have is false and the first successful check
  // only sets a baseline.
  base::Result<Info> look = folder_->Stat(name);
  p.Have = look.has_value();
  if (look) p.Last = std::move(*look);
}

void Watcher::check(const std::string& key) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  Pending& p = it->second;
  base::Result<Info> look = folder_->Stat(p.Name);
  // Any other error does not tell whether the file is there, so look again later rather than
  // report it gone.
  if (!look && !base::IsNotExist(look.error())) {
    restart(key, p);
    return;
  }
  if (!look || look->Dir || look->Link) {
    drop(key);
    // A name that was never reported goes silently; a known one is reported with its last known
    // Info.
    auto known = known_.find(key);
    if (known != known_.end()) {
      Change gone{.Info = std::move(known->second), .Gone = true};
      known_.erase(known);
      emit_(gone);
    }
    return;
  }
  p.Name = look->Name;
  if (p.Have && look->Size == p.Last.Size && look->ModTime == p.Last.ModTime) {
    // Matching size and time are not enough: until Settled() agrees, the name stays pending and is
    // tried again after each settle time.
    if (!folder_->Settled(p.Name)) {
      restart(key, p);
      return;
    }
    drop(key);
    auto known = known_.find(key);
    // Stops a repeat after a rescan or a touch. A different spelling of the name is enough to
    // report the file again.
    if (known != known_.end() && known->second.Size == look->Size &&
        known->second.ModTime == look->ModTime && known->second.Name == look->Name) {
      return;
    }
    // Copied before the next line moves the Info away.
    known_[key] = *look;
    emit_(Change{.Info = std::move(*look)});
    return;
  }
  // With sizes 100, 150, 150 on successive looks, the second replaces the baseline and the third
  // matches it.
  p.Last = std::move(*look);
  p.Have = true;
  restart(key, p);
}

void Watcher::rescan() {
  base::Result<std::vector<Info>> all = folder_->List();
  // A failed listing must not pass for an empty folder, or every known file would be reported
  // gone.
  if (!all) return;
  std::set<std::string> listed;
  for (const Info& i : *all) {
    arm(i.Name);
    listed.insert(NameKey(i.Name));
  }
  // Files missing from the listing are reported at once, without a settle time. If one still has a
  // pending entry, check() finds neither the file nor a known_ entry and drops it silently.
  for (auto it = known_.begin(); it != known_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    Change gone{.Info = std::move(it->second), .Gone = true};
    it = known_.erase(it);
    emit_(gone);
  }
}

}  // namespace quarn::quarnsync
