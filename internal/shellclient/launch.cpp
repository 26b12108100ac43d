#include "internal/shellclient/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/shellclient/launch_internal.h"

extern char** environ;

namespace quarn::shellclient {

namespace fs = std::filesystem;

namespace internal {

namespace {

constexpr std::string_view kShellProgram = "quarn-remote-shell";

struct TerminalKind {
  std::string_view Name;
  std::string_view Word;
};
constexpr std::array<TerminalKind, 5> kTerminals = {{
    {"xdg-terminal-exec", "--"},
    {"x-terminal-emulator", "-e"},
    {"konsole", "-e"},
    {"gnome-terminal", "--"},
    {"xterm", "-e"},
}};

base::Result<fs::path> selfPath() {
  std::array<char, PATH_MAX> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return base::Fail(base::ErrnoError("readlink", "/proc/self/exe", errno));
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

// Writes the errno of a failed step to the parent; only async-signal-safe
// calls from here on.
[[noreturn]] void failChild(int fd) {
  int e = errno;
  [[maybe_unused]] ssize_t n = ::write(fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> launchArgs(std::string_view address, std::string_view identity,
                                    bool debug_no_tls, std::string_view state_dir, bool admin,
                                    std::string_view pin_ticket, std::string_view relay) {
  std::vector<std::string> args = {"--address", std::string(address)};
  if (!state_dir.empty()) args.insert(args.end(), {"--state-dir", std::string(state_dir)});
  if (admin) args.emplace_back("--admin");
  if (!pin_ticket.empty()) args.insert(args.end(), {"--pin-ticket", std::string(pin_ticket)});
  if (!relay.empty()) args.insert(args.end(), {"--relay", std::string(relay)});
  if (!identity.empty()) args.insert(args.end(), {"--identity", std::string(identity)});
  if (debug_no_tls) args.emplace_back("--debug-no-tls");
  return args;
}

std::optional<fs::path> lookPath(std::string_view name, std::string_view path_list) {
  while (true) {
    std::size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    // A relative entry would find programs by the working directory: skipped.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

base::Result<fs::path> findShell(const base::Result<fs::path>& self, std::string_view path_list) {
  if (!self) return base::Fail(self.error());
  fs::path beside = self->parent_path() / kShellProgram;
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0) return beside;
  if (auto found = lookPath(kShellProgram, path_list)) return *found;
  return base::Fail(ErrShellNotFound);
}

std::optional<TerminalEmulator> findTerminal(std::string_view path_list) {
  for (const auto& t : kTerminals) {
    if (auto found = lookPath(t.Name, path_list))
      return TerminalEmulator{*found, std::string(t.Word)};
  }
  return std::nullopt;
}

base::Status startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("exec: no command");
  // Everything the children need is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return base::Fail(base::ErrnoError("open", "/dev/null", errno));
  // Carries the errno of a failed fork or exec; closes on a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(null_fd);
    return base::Fail(base::ErrnoError("pipe", "", e));
  }

  pid_t middle = ::fork();
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t program = ::fork();
    if (program < 0) failChild(report[1]);
    if (program > 0) ::_exit(0);
    // The started program: null streams, default signal handling, and none
    // of the viewer's other open files.
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
      failChild(report[1]);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(cargv[0], cargv.data(), environ);
    failChild(report[1]);
  }
  int fork_errno = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (middle < 0) {
    ::close(report[0]);
    return base::Fail(base::ErrnoError("fork/exec", argv[0], fork_errno));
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
  if (got == sizeof child_errno) {
    return base::Fail(base::ErrnoError("fork/exec", argv[0], child_errno));
  }
  return base::Ok();
}

base::Status launchWith(const base::Result<fs::path>& self, std::string_view path_list,
                        const std::vector<std::string>& shell_args) {
  QUARN_ASSIGN_OR_RETURN(fs::path shell, findShell(self, path_list));
  auto terminal = findTerminal(path_list);
  if (!terminal) return base::Fail(ErrNoTerminal);
  std::vector<std::string> argv = {terminal->Path.string(), terminal->Word, shell.string()};
  argv.insert(argv.end(), shell_args.begin(), shell_args.end());
  return startDetached(argv);
}

}  // namespace internal

base::Status Launch(std::string_view address, std::string_view identity, bool debug_no_tls,
                    std::string_view state_dir, bool admin, std::string_view pin_ticket,
                    std::string_view relay) {
  const char* path_list = std::getenv("PATH");
  return internal::launchWith(
      internal::selfPath(), path_list ? path_list : "",
      internal::launchArgs(address, identity, debug_no_tls, state_dir, admin, pin_ticket, relay));
}

}  // namespace quarn::shellclient
