/*
 * Starts a program on a new pseudo-terminal and lets a test drive it from the master side. The
 * constructor makes the terminal and pipes, forks, and starts a reader thread that collects output
 * into two buffers under mu_; the waiting methods sleep on cv_, which that thread signals. The
 * parent keeps the slave end open too, to read the terminal mode and to write the end mark in
 * Wait. On destruction the thread is stopped before the descriptors it polls are closed.
 */
#include "internal/testkit/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace quarn::testkit {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the data, so the rest is tried again.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a program ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

PtyProgram::PtyProgram(const std::string& path, const std::vector<std::string>& args,
                       PtyOptions options) {
  winsize size{};
  size.ws_col = options.Columns;
  size.ws_row = options.Rows;
  if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
    std::perror("openpty");
    return;
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // An end left at -1 means no such pipe was asked for, and the child gets the slave end in its
  // place.
  int in_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (options.InputFromPipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (options.ErrorsToPipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
  int stop_pipe[2] = {-1, -1};
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;

  // Everything the child needs is made before the fork: after it only
  // async-signal-safe calls run.
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which must not change or go away before the exec.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.Env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  } else {
    for (auto& e : options.Env) envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  const int slave = slave_;
  const int in = in_pipe[0] >= 0 ? in_pipe[0] : slave;
  const int err = err_pipe[1] >= 0 ? err_pipe[1] : slave;

  pid_ = ::fork();
  if (pid_ == 0) {
    // A blocked signal mask survives exec, so it is emptied first. setsid must come before
    // TIOCSCTTY, because only a session leader can take a controlling terminal. The dup2 copies
    // don't inherit close-on-exec, so they outlive the exec while the originals close. Status 127
    // reports a program that could not be executed.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(in, 0);
    ::dup2(slave, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  // While the parent held this write end, the error pipe would never report its end, which Wait
  // looks for.
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  in_ = in_pipe[1];
  err_ = err_pipe[0];
  stop_ = stop_pipe[1];
  if (pid_ < 0) {
    std::perror("fork");
    ::close(stop_pipe[0]);
    return;
  }
  // Started last, since the thread copies master_ and err_ when it begins. It owns the read end of
  // the stop pipe and closes it.
  reader_ = std::jthread([this, wake = stop_pipe[0]] {
    read(wake);
    ::close(wake);
  });
}

PtyProgram::~PtyProgram() {
  // A negative status_ means the child has not been reaped, so its process number can't have
  // passed to another process.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // One byte makes the stop pipe readable, which ends the reader's poll; without it the join would
  // wait forever.
  if (stop_ >= 0) writeFully(stop_, "x");
  if (reader_.joinable()) reader_.join();
  closeFd(stop_);
  closeFd(in_);
  closeFd(err_);
  closeFd(slave_);
  closeFd(master_);
}

void PtyProgram::read(int wake) {
  // poll ignores negative descriptors, so err_ needs no special case when there is no error pipe.
  pollfd fds[3] = {{master_, POLLIN, 0}, {err_, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      std::lock_guard lock(mu_);
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? output_ : errors_).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        if (i == 1) err_ended_ = true;
        fds[i].fd = -1;  // poll skips it from now on
      }
      // Sent for an ended stream as well, because Wait also waits for err_ended_.
      cv_.notify_all();
    }
  }
}

void PtyProgram::Type(std::string_view keys) { writeFully(in_ >= 0 ? in_ : master_, keys); }

void PtyProgram::CloseInput() { closeFd(in_); }

void PtyProgram::Resize(std::uint16_t columns, std::uint16_t rows) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  ::ioctl(master_, TIOCSWINSZ, &size);
}

void PtyProgram::Signal(int signal) {
  // After Wait has reaped the child, its number may belong to another process, so nothing is sent.
  if (pid_ > 0 && status_ < 0) ::kill(pid_, signal);
}

termios PtyProgram::Mode() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

std::string PtyProgram::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::string PtyProgram::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

bool PtyProgram::waitFor(const std::string& buffer, std::string_view text, std::size_t from,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // If the output had 40 bytes before a key was typed, a `from` of 40 matches only what came
    // after it.
    return buffer.size() >= from && buffer.find(text, from) != std::string::npos;
  });
}

bool PtyProgram::WaitForOutput(std::string_view text, std::size_t from,
                               std::chrono::milliseconds timeout) const {
  return waitFor(output_, text, from, timeout);
}

bool PtyProgram::WaitForErrors(std::string_view text, std::size_t from,
                               std::chrono::milliseconds timeout) const {
  return waitFor(errors_, text, from, timeout);
}

int PtyProgram::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + timeout;
  // waitpid has no timeout, so it is polled every 5 ms. A status kept from an earlier call skips
  // the loop, and running out of time leaves the program running.
  while (status_ < 0) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = exitStatus(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // What the program wrote before it ended is read before this returns. The
  // terminal hands bytes to its reading side on a kernel work queue, so an
  // empty input count proves nothing; a mark written through the slave end
  // we hold arrives after everything the program wrote, and once the reader
  // has it, all of that is in the buffer too. Standard error's pipe has
  // simply ended.
  static constexpr std::string_view kMark = "\x1d\x1dquarn-pty-end\x1d\x1d";
  std::unique_lock lock(mu_);
  const std::size_t mark_from = output_.size();
  // The reader needs mu_ to drain the terminal; holding it during the write could block both sides
  // once the terminal is full.
  lock.unlock();
  if (slave_ >= 0) writeFully(slave_, kMark);
  lock.lock();
  // The limit matters when a process the program left behind still holds the error pipe open: the
  // status is then returned after five seconds.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] {
    return (slave_ < 0 || output_.find(kMark, mark_from) != std::string::npos) &&
           (err_ < 0 || err_ended_);
  });
  // The mark is taken out again, so Output shows only what the program wrote.
  if (auto at = output_.find(kMark, mark_from); at != std::string::npos) {
    output_.erase(at, kMark.size());
  }
  return status_;
}

}  // namespace quarn::testkit
