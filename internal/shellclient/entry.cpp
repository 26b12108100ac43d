// The program's entry: the command line, --version, an interrupt as the
// cancellation of the run, and the exit status.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include "internal/base/flags.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/shellclient/run.h"
#include "internal/shellclient/shellclient_internal.h"

namespace quarn::shellclient {

namespace {

constexpr std::string_view kUsage = "Usage: quarn-remote-shell [options] <computer>\n";

// Turns SIGINT into the cancellation of a context. The signal is blocked in
// every thread (threads inherit the mask, so this runs before any starts)
// and taken by a thread of its own.
class InterruptWatch {
 public:
  InterruptWatch() : cancel_(base::WithCancel(base::Context::Background())) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    watcher_ = std::jthread([this] {
      const timespec poll_interval{0, 100'000'000};
      while (!stop_.load()) {
        if (::sigtimedwait(&set_, nullptr, &poll_interval) == SIGINT) cancel_.second();
      }
    });
  }
  ~InterruptWatch() { stop_ = true; }
  const base::Context& Context() const { return cancel_.first; }

 private:
  sigset_t set_{};
  const std::pair<base::Context, base::CancelFunc> cancel_;
  std::atomic<bool> stop_{false};
  std::jthread watcher_;
};

}  // namespace

void Main(int argc, char** argv) {
  // A closed standard output becomes a write error that ends the run with
  // the terminal restored, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  const int err = STDERR_FILENO;
  std::span<char*> all(argv, static_cast<std::size_t>(argc));
  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());

  base::FlagSet flags(all.empty() ? "quarn-remote-shell" : all.front(),
                      [](std::string_view text) { internal::writeText(STDERR_FILENO, text); });
  std::string address;
  bool version = false;
  Options options;
  flags.String(&address, "address", "Computer, IPv4, IPv6 or hostname[:port]");
  flags.String(&options.Identity, "identity", "Selected computer's existing pin identity");
  flags.Bool(&options.DebugNoTLS, "debug-no-tls", "Explicit plaintext diagnostic transport");
  flags.String(&options.Directory, "state-dir",
               "Use a separate viewer identity and settings directory");
  flags.Bool(&version, "version", "Print build and protocol");
  flags.Bool(&options.Admin, "admin",
             "Prompt for the local offline admin password when the relay is unreachable");
  flags.String(&options.PinTicket, "pin-ticket",
               "One-time pass from an unlocked viewer (set by the viewer, not by hand)");
  flags.String(&options.Relay, "relay",
               "Relay HOST:PORT whose login to use (set by the viewer); default: relay 1 on the "
               "LAN, the logged-in relays in order for a relay computer");
  if (auto st = flags.Parse(args); !st) ::_exit(base::Is(st.error(), base::ErrHelp) ? 0 : 2);

  if (version) {
    internal::writeText(STDOUT_FILENO, buildinfo::Summary() + "\n");
    ::_exit(0);
  }

  // Options after the computer are positional: the parser stopped there.
  const std::vector<std::string>& rest = flags.Args();
  if (address.empty() && rest.size() == 1) {
    options.Target = rest.front();
  } else if (!rest.empty()) {
    internal::writeText(err, kUsage);
    ::_exit(2);
  } else {
    options.Target = address;
  }

  InterruptWatch interrupt;
  const RunExit exit = Run(interrupt.Context(), options);
  if (exit.Err) internal::writeText(err, "Quarn Zirare: " + exit.Err->Message() + "\n");
  // Run restored the terminal and closed the session; nothing else needs to
  // end in order, and a task may still wait on standard input.
  ::_exit(ExitStatus(exit));
}

}  // namespace quarn::shellclient
