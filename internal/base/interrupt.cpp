#include "internal/base/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace quarn::base {

namespace {

// The handler may only write to a descriptor: it wakes the watcher thread,
// which ends the context outside signal context.
std::atomic<int> interrupt_pipe_write{-1};
std::atomic<bool> interrupt_in_use{false};
struct sigaction interrupt_previous {};

constexpr char kInterruptByte = 'i';
constexpr char kStopByte = 'q';

void onInterrupt(int) {
  const int saved = errno;
  const int fd = interrupt_pipe_write.load();
  if (fd >= 0) {
    char b = kInterruptByte;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

InterruptContext::InterruptContext(const Context& parent) : InterruptContext(WithCancel(parent)) {}

InterruptContext::InterruptContext(std::pair<Context, CancelFunc> ctx)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {
  if (interrupt_in_use.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    interrupt_in_use = false;
    return;
  }
  interrupt_pipe_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &interrupt_previous);
  installed_ = true;
  const int read_fd = fds[0];
  watcher_ = std::jthread([read_fd, cancel = cancel_] {
    for (;;) {
      char b = 0;
      ssize_t n = ::read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kStopByte) break;
      cancel();
    }
    ::close(read_fd);
  });
}

InterruptContext::~InterruptContext() {
  if (installed_) {
    ::sigaction(SIGINT, &interrupt_previous, nullptr);
    const int fd = interrupt_pipe_write.exchange(-1);
    char b = kStopByte;
    (void)!::write(fd, &b, 1);
    watcher_.join();
    ::close(fd);
    interrupt_in_use = false;
  }
  cancel_();
}

}  // namespace quarn::base
