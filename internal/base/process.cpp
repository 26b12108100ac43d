#include "internal/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

extern char** environ;

namespace quarn::base {

namespace {

// Writes the errno of a failed step to the parent; only async-signal-safe
// calls from here on.
[[noreturn]] void failDetachedChild(int fd) {
  int e = errno;
  [[maybe_unused]] ssize_t n = ::write(fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("exec: no command");
  // Everything the children need is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Fail(ErrnoError("open", "/dev/null", errno));
  // Carries the errno of a failed fork or exec; closes on a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(null_fd);
    return Fail(ErrnoError("pipe", "", e));
  }

  pid_t middle = ::fork();
  if (middle == 0) {
    ::close(report[0]);
    pid_t program = ::fork();
    if (program < 0) failDetachedChild(report[1]);
    if (program > 0) ::_exit(0);
    // The started program: a session of its own, null streams, default
    // signal handling, and none of our other open files.
    if (::setsid() < 0) failDetachedChild(report[1]);
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
      failDetachedChild(report[1]);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(cargv[0], cargv.data(), environ);
    failDetachedChild(report[1]);
  }
  int fork_errno = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (middle < 0) {
    ::close(report[0]);
    return Fail(ErrnoError("fork/exec", argv[0], fork_errno));
  }
  // The process in between ends at once; reaping it here leaves no zombie.
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  std::size_t got = 0;
  while (got < sizeof child_errno) {
    ssize_t n =
        ::read(report[0], reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  if (got == sizeof child_errno) return Fail(ErrnoError("fork/exec", argv[0], child_errno));
  return Ok();
}

Result<std::filesystem::path> SelfExecutable() {
  std::array<char, PATH_MAX> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Fail(ErrnoError("readlink", "/proc/self/exe", errno));
  return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace quarn::base
