/*
 * Turns the first SIGINT or SIGTERM into the end of a context. The handler records the signal and
 * writes a byte to a pipe; a watcher thread reads it and calls the cancel function outside the
 * handler. The handler's state is global, so one instance at a time claims it: another built
 * meanwhile installs nothing, and signals do not end its context.
 */
#include "client/cmd/quarn-remote-client/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace quarn::remote_client {

namespace {

// What the handler may touch: a descriptor and lock-free atomics.
std::atomic<int> quit_pipe_write{-1};
std::atomic<bool> quit_in_use{false};
// The first signal, or -1 for a quit requested without one.
std::atomic<int> quit_first{0};
struct sigaction quit_previous_int {};
struct sigaction quit_previous_term {};

constexpr char kQuitStopByte = 'q';

void onQuitSignal(int sig) {
  int none = 0;
  // Succeeds only from 0, so an earlier signal, or the -1 left by Request, sends this one to the
  // exit.
  if (!quit_first.compare_exchange_strong(none, sig)) {
    // Asked again while the windows close: the user wants it over now.
    ::_exit(128 + sig);
  }
  // write may change errno under the code that the signal interrupted.
  const int saved = errno;
  const int fd = quit_pipe_write.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals() : QuitSignals(base::WithCancel(base::Context::Background())) {}

QuitSignals::QuitSignals(std::pair<base::Context, base::CancelFunc> ctx)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {
  if (quit_in_use.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    quit_in_use = false;
    return;
  }
  quit_first = 0;
  // Stored before the handlers go in, or an early signal would be recorded with no byte sent to
  // the watcher.
  quit_pipe_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &quit_previous_int);
  ::sigaction(SIGTERM, &sa, &quit_previous_term);
  installed_ = true;
  const int read_fd = fds[0];
  watcher_ = std::jthread([read_fd, cancel = cancel_] {
    for (;;) {
      char b = 0;
      ssize_t n = ::read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kQuitStopByte) break;
      cancel();
    }
    ::close(read_fd);
  });
}

QuitSignals::~QuitSignals() {
  if (installed_) {
    ::sigaction(SIGINT, &quit_previous_int, nullptr);
    ::sigaction(SIGTERM, &quit_previous_term, nullptr);
    const int fd = quit_pipe_write.exchange(-1);
    char b = kQuitStopByte;
    (void)!::write(fd, &b, 1);
    watcher_.join();
    ::close(fd);
    quit_first = 0;
    // Released last, so that a new instance cannot claim globals still being reset.
    quit_in_use = false;
  }
  cancel_();
}

void QuitSignals::Request() {
  if (installed_) {
    int none = 0;
    quit_first.compare_exchange_strong(none, -1);
  }
  cancel_();
}

int QuitSignals::Signal() const {
  if (!installed_) return 0;
  const int sig = quit_first.load();
  return sig > 0 ? sig : 0;
}

}  // namespace quarn::remote_client
