#include "cmd/quarn-remote-updater/version_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/updater/version.h"

extern char** environ;

namespace quarn::remote_updater {

namespace {

// Output past this is read and dropped: the version is in the first bytes.
constexpr std::size_t kMaxProbeOutput = 64 * 1024;

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { Reset(); }
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct ProbeOutput {
  int Status = 0;  // as waitpid reports it
  std::string Out;
  std::string Err;
  bool Stopped = false;  // killed when the limit passed or the context ended
};

// The cause of a failed run as the text of its wait status.
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : ::strsignal(sig);
    return fmt::format("signal: {}", name != nullptr ? name : std::to_string(sig));
  }
  return "unknown wait status";
}

base::Result<ProbeOutput> runProbe(const base::Context& ctx, const std::filesystem::path& program,
                                   std::chrono::nanoseconds limit) {
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, limit);
  struct CancelLater {
    base::CancelFunc Fn;
    ~CancelLater() { Fn(); }
  } cancel_later{cancel};

  int out_pipe[2], err_pipe[2], wake_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
  OwnedFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
  OwnedFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(base::ErrnoError("pipe", "", errno));
  }
  OwnedFd wake_r(wake_pipe[0]), wake_w(wake_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.Get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a stop reaches whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = program.string();
  std::string flag = "--version";
  char* argv[] = {path.data(), flag.data(), nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return base::Fail(base::ErrnoError("fork/exec", path, spawned));
  out_w.Reset();
  err_w.Reset();

  OwnedFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  base::OnDoneGuard wake(probe_ctx, [fd = wake_w.Get()] {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  });

  ProbeOutput result;
  std::array<std::uint8_t, 4096> buf{};
  // Reads once from a stream; false when the stream has ended (or, once
  // `drain` is set, has nothing more waiting).
  auto read_some = [&](OwnedFd& stream, bool drain) {
    ssize_t got = ::read(stream.Get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) return true;
    if (got < 0 && drain && errno == EAGAIN) return false;
    if (got <= 0) return false;
    std::string& text = &stream == &out_r ? result.Out : result.Err;
    std::size_t room = kMaxProbeOutput - std::min(kMaxProbeOutput, text.size());
    text.append(reinterpret_cast<const char*>(buf.data()),
                std::min(room, static_cast<std::size_t>(got)));
    return true;
  };
  auto has_exited = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<OwnedFd*> streams;
    fds.push_back({wake_r.Get(), POLLIN, 0});
    for (auto* stream : {&out_r, &err_r}) {
      if (stream->Get() < 0) continue;
      fds.push_back({stream->Get(), POLLIN, 0});
      streams.push_back(stream);
    }
    if (process.Get() >= 0) fds.push_back({process.Get(), POLLIN, 0});
    // Without a process descriptor, look for the end every 50 ms.
    int timeout = process.Get() >= 0 ? -1 : 50;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (fds[i + 1].revents != 0 && !read_some(*streams[i], false)) streams[i]->Reset();
    }
    if (has_exited()) break;
    if (probe_ctx.Done()) {
      // The leader is not reaped yet, so the group id is still its own.
      ::kill(-pid, SIGKILL);
      result.Stopped = true;
      break;
    }
  }
  if (!result.Stopped) {
    // Whatever it left running in its group must not keep the output open;
    // the group lives on while its leader is not reaped.
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.Status = status;
  // What it printed before it ended is waiting in the pipes. Anything started
  // outside its group (a daemon) may hold them open for as long as it likes,
  // so take what is there and stop.
  for (auto* stream : {&out_r, &err_r}) {
    if (stream->Get() < 0) continue;
    ::fcntl(stream->Get(), F_SETFL, ::fcntl(stream->Get(), F_GETFL) | O_NONBLOCK);
    while (!probe_ctx.Done() && read_some(*stream, true)) {
    }
  }
  return result;
}

}  // namespace

base::Result<std::string> VersionField(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    auto r = base::text::DecodeRune(output, start);
    if (!base::text::IsSpace(r.Value)) break;
    start += r.Size;
  }
  if (start >= output.size()) return base::Fail("The program did not report a version.");
  std::size_t end = start;
  while (end < output.size()) {
    auto r = base::text::DecodeRune(output, end);
    if (base::text::IsSpace(r.Value)) break;
    end += r.Size;
  }
  std::string word(output.substr(start, end - start));
  if (word.size() >= 4 && word.ends_with("+dev")) word.resize(word.size() - 4);
  QUARN_RETURN_IF_ERROR(updater::ParseVersion(word));
  return word;
}

base::Status RegularFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return base::Fail(base::ErrnoError("lstat", path.string(), errno));
  if (!S_ISREG(st.st_mode))
    return base::Fail(base::Errorf("{} must be a regular file.", path.string()));
  return base::Ok();
}

base::Result<std::string> ExecutableVersion(const base::Context& ctx,
                                            const std::filesystem::path& program,
                                            std::chrono::nanoseconds limit) {
  std::string name = program.filename().string();
  auto ran = runProbe(ctx, program, limit);
  if (!ran) return base::Fail(base::Wrap(ran.error(), name + " could not start"));
  bool ok = !ran->Stopped && WIFEXITED(ran->Status) && WEXITSTATUS(ran->Status) == 0;
  if (!ok) {
    std::string_view said = base::text::TrimSpace(ran->Err);
    if (!ran->Stopped && !said.empty()) {
      return base::Fail(base::Errorf("{} could not start: {}", name, said));
    }
    std::string cause = ran->Stopped ? "signal: killed" : exitText(ran->Status);
    return base::Fail(base::Errorf("{} could not start: {}", name, cause));
  }
  return VersionField(ran->Out);
}

}  // namespace quarn::remote_updater
