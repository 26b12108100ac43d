/*
 * Turns signals into the cancellation of a context. The handler records the first signal and
 * writes its number to a pipe; a watcher thread reads the pipe and cancels. The handler can reach
 * only globals, so one instance at a time claims them, fills them before it installs the handlers,
 * and gives them back in its destructor.
 */
#include "internal/base/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace quarn::base {

namespace {

// What the handler may touch: a descriptor and lock-free atomics.
std::atomic<int> interrupt_pipe_write{-1};
std::atomic<bool> interrupt_in_use{false};
std::atomic<bool> interrupt_second_exits{false};
// The first signal, or -1 for an end requested without one.
std::atomic<int> interrupt_first{0};
std::array<struct sigaction, NSIG> interrupt_previous{};

// Signal numbers start at 1, so 0 cannot be mistaken for one.
constexpr char kInterruptStopByte = 0;

void onInterrupt(int sig) {
  int none = 0;
  // Only the first signal finds 0 here; a later one, or one after Request stored -1, fails the
  // exchange.
  if (!interrupt_first.compare_exchange_strong(none, sig) && interrupt_second_exits.load()) {
    // Asked again while the program cleans up: the user wants it over now.
    ::_exit(128 + sig);
  }
  // The write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const int fd = interrupt_pipe_write.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

InterruptContext::InterruptContext(const Context& parent, InterruptOptions options)
    : InterruptContext(WithCancel(parent), std::move(options)) {}

InterruptContext::InterruptContext(std::pair<Context, CancelFunc> ctx, InterruptOptions options)
    : ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      cause_(std::move(options.Cause)),
      signals_(std::move(options.Signals)) {
  if (signals_.empty()) signals_.push_back(SIGINT);
  for (int sig : signals_) {
    if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP) signals_.clear();
  }
  // With no signals the exchange is skipped, so the claim is not taken. On each early return
  // installed_ stays false, and the destructor then leaves the shared state alone.
  if (signals_.empty() || interrupt_in_use.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    interrupt_in_use = false;
    return;
  }
  interrupt_first = 0;
  interrupt_second_exits = options.SecondEndsProcess;
  interrupt_pipe_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals_)
    ::sigaction(sig, &sa, &interrupt_previous[static_cast<std::size_t>(sig)]);
  installed_ = true;
  const int read_fd = fds[0];
  // The lambda captures copies rather than this, and the thread closes the read end itself.
  watcher_ = std::jthread([read_fd, cancel = cancel_, cause = cause_] {
    for (;;) {
      char b = 0;
      ssize_t n = ::read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kInterruptStopByte) break;
      if (cause) {
        cancel.Cancel(*cause);
      } else {
        cancel();
      }
    }
    ::close(read_fd);
  });
}

InterruptContext::~InterruptContext() {
  if (installed_) {
    for (int sig : signals_) {
      ::sigaction(sig, &interrupt_previous[static_cast<std::size_t>(sig)], nullptr);
    }
    const int fd = interrupt_pipe_write.exchange(-1);
    // The stop byte queues behind signals already in the pipe, so those still cancel before the
    // thread ends.
    char b = kInterruptStopByte;
    (void)!::write(fd, &b, 1);
    watcher_.join();
    ::close(fd);
    interrupt_first = 0;
    interrupt_second_exits = false;
    interrupt_in_use = false;
  }
  cancel_();
}

void InterruptContext::Request() {
  if (installed_) {
    int none = 0;
    // A signal that came first keeps its number.
    interrupt_first.compare_exchange_strong(none, -1);
  }
  cancel_();
}

int InterruptContext::Signal() const {
  if (!installed_) return 0;
  const int sig = interrupt_first.load();
  return sig > 0 ? sig : 0;
}

}  // namespace quarn::base
