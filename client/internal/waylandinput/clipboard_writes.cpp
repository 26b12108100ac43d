#include "client/internal/waylandinput/clipboard_writes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <utility>

namespace quarn::waylandinput::internal {

namespace {

// Writes the rest of `text` from `offset`, waiting for room in the pipe, until
// it is all written, the reader goes away, no room appears for the stall
// limit, or `stop_fd` is signalled.
void finish(int fd, int stop_fd, std::shared_ptr<const std::string> text, std::size_t offset) {
  // A reader that closed early gives EPIPE here, never a signal for the
  // process; the signal blocked on this thread ends with it.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const int stall_ms = static_cast<int>(ClipboardWrites::kStallLimit.count());
  while (offset < text->size()) {
    pollfd fds[2] = {{.fd = fd, .events = POLLOUT, .revents = 0},
                     {.fd = stop_fd, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, 2, stall_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) break;
    const ssize_t n = ::write(fd, text->data() + offset, text->size() - offset);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    offset += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

long writeNoSignal(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  // A SIGPIPE already waiting belongs to someone else and must survive.
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return static_cast<long>(n);
}

ClipboardWrites::ClipboardWrites()
    : stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      text_(std::make_shared<const std::string>()) {}

ClipboardWrites::~ClipboardWrites() {
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
  std::list<Writer> writers;
  {
    std::lock_guard lock(mu_);
    writers.swap(writers_);
  }
  writers.clear();  // joins
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void ClipboardWrites::SetText(std::string text) {
  text_ = std::make_shared<const std::string>(std::move(text));
}

void ClipboardWrites::Serve(int fd) {
  if (fd < 0) return;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd);
    return;
  }
  std::size_t offset = 0;
  while (offset < text_->size()) {
    const long n = writeNoSignal(fd, text_->data() + offset, text_->size() - offset);
    if (n <= 0) break;
    offset += static_cast<std::size_t>(n);
  }
  if (offset == text_->size() || errno != EAGAIN || stop_fd_ < 0) {
    ::close(fd);
    return;
  }
  std::lock_guard lock(mu_);
  std::erase_if(writers_, [](const Writer& w) { return w.Done->load(); });
  if (writers_.size() >= kMaxWriters) {
    ::close(fd);
    return;
  }
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    writers_.push_back(Writer{std::jthread([fd, stop = stop_fd_, text = text_, offset, done] {
                                finish(fd, stop, text, offset);
                                done->store(true);
                              }),
                              done});
  } catch (const std::exception&) {
    // No thread: the paste gets what the pipe took.
    ::close(fd);
  }
}

std::size_t ClipboardWrites::Running() {
  std::lock_guard lock(mu_);
  std::erase_if(writers_, [](const Writer& w) { return w.Done->load(); });
  return writers_.size();
}

}  // namespace quarn::waylandinput::internal
