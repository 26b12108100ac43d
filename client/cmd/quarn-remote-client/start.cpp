#include "client/cmd/quarn-remote-client/start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>

#include "client/cmd/quarn-remote-client/gui.h"
#include "client/cmd/quarn-remote-client/quit_signals.h"
#include "client/cmd/quarn-remote-client/run.h"
#include "client/cmd/quarn-remote-client/signpost.h"
#include "internal/base/log.h"
#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_client {

namespace {

constexpr std::string_view kShellUsage =
    "Usage: quarn-remote-client shell [--debug-no-tls] [--admin] <computer>";

void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// `shell [--debug-no-tls] [--admin] <computer>`: opens the shell program in a
// terminal and ends with status 0 whatever happens.
int shellCommand(std::span<const std::string> args, const Process& p) {
  base::FlagSet flags("shell", p.Err);
  bool no_tls = false;
  bool admin = false;
  flags.Bool(&no_tls, "debug-no-tls", "Explicit plaintext measurements");
  flags.Bool(&admin, "admin", "Use the local offline admin password when the relay is unreachable");
  if (!flags.Parse(args)) return 0;  // the parser has printed why
  if (flags.Args().size() != 1) {
    base::LogLine(kShellUsage);
    return 0;
  }
  if (auto st = p.Launch(flags.Args()[0], "", no_tls, "", admin, "", ""); !st) {
    base::LogLine(st.error().Message());
  }
  return 0;
}

int startTask(const LinuxOptions& options, const Process& p) {
  if (auto st = ValidateLinuxOptions(options); !st) {
    base::LogLine(st.error().Message());
    return 2;
  }
  if (auto st = p.Run(options); !st) {
    base::LogLine(st.error().Message());
    return 1;
  }
  return 0;
}

// Test builds (QUARN_TEST_FEED) read what the tests of the built program
// ask of the windows from the environment; a release build never does.
WindowHooks programTestHooks() {
  WindowHooks hooks;
#if QUARN_TEST_HOOKS
  if (const char* delay = std::getenv("QUARN_TEST_SHUTDOWN_DELAY_MS"); delay != nullptr) {
    hooks.ShutdownDelay = std::chrono::milliseconds(std::strtol(delay, nullptr, 10));
  }
  if (const char* record = std::getenv("QUARN_TEST_RECORD"); record != nullptr) {
    hooks.RecordOnAttach = std::string_view(record) == "1";
  }
  if (const char* wait = std::getenv("QUARN_TEST_LEAVE_WAIT_MS"); wait != nullptr) {
    hooks.LeaveWait = std::chrono::milliseconds(std::strtol(wait, nullptr, 10));
  }
#endif
  return hooks;
}

}  // namespace

Process SystemProcess(int argc, char** argv) {
  Process p;
  p.Args.assign(argv, argv + argc);
  p.Out = [](std::string_view text) { writeFd(1, text); };
  p.Err = [](std::string_view text) { writeFd(2, text); };
  struct stat st {};
  p.ErrIsTerminal = ::fstat(2, &st) == 0 && S_ISCHR(st.st_mode);
  p.Launch = shellclient::Launch;
  // SIGINT and SIGTERM close every window, as the toolkit's quit event does;
  // installed before any thread starts.
  auto quit = std::make_shared<QuitSignals>();
  // The windows' loops run on the main thread; the start task reaches them
  // through the host.
  auto gui = std::make_shared<GuiHost>(toolkit::Toolkit::Start, programTestHooks());
  gui->SetOnQuit([quit] { quit->Request(); });
  p.Run = [gui, quit](const LinuxOptions& options) {
    return Run(options, SystemEnvironment(gui, quit->Quit()));
  };
  p.Gui = [gui](const base::Context& stop) { gui->Main(stop); };
  return p;
}

int Main(const Process& p) {
  std::span<const std::string> args(p.Args);
  std::string program = args.empty() ? "quarn-remote-client" : args.front();
  if (!args.empty()) args = args.subspan(1);
  if (!args.empty() && args.front() == "shell") return shellCommand(args.subspan(1), p);

  base::FlagSet flags(program, p.Err);
  Signpost(flags, program, args, p.ErrIsTerminal);
  LinuxOptions options;
  bool version = false;
  RegisterOptions(flags, options, version);
  if (auto st = flags.Parse(args); !st) return base::Is(st.error(), base::ErrHelp) ? 0 : 2;
  // Nothing is validated before this, so --version works with any values.
  if (version) {
    p.Out(buildinfo::Summary() + "\n");
    return 0;
  }

  auto [stop, signal_stop] = base::WithCancel(base::Context::Background());
  int status = 0;
  std::jthread start([&, options, signal_stop = signal_stop] {
    status = startTask(options, p);
    signal_stop();
  });
  p.Gui(stop);
  start.join();
  return status;
}

}  // namespace quarn::remote_client
