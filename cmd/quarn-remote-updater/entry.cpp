#include "cmd/quarn-remote-updater/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_updater {

namespace {

int interrupt_pipe_write = -1;

void onInterrupt(int) {
  char b = 'i';
  [[maybe_unused]] auto n = ::write(interrupt_pipe_write, &b, 1);
}

// A context cancelled on the first interrupt (SIGINT) while it lives; the
// previous handling of the signal comes back when it ends.
class InterruptContext {
 public:
  InterruptContext() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    interrupt_pipe_write = write_;
    struct sigaction act {};
    act.sa_handler = onInterrupt;
    sigemptyset(&act.sa_mask);
    ::sigaction(SIGINT, &act, &previous_);
    watcher_ = std::jthread([this] {
      char b = 0;
      while (::read(read_, &b, 1) == 1) {
        if (b == 'i') cancel_.Cancel(base::Error("interrupted"));
        if (b == 's') return;
      }
    });
  }

  ~InterruptContext() {
    if (read_ < 0) return;
    ::sigaction(SIGINT, &previous_, nullptr);
    char b = 's';
    [[maybe_unused]] auto n = ::write(write_, &b, 1);
    watcher_.join();
    interrupt_pipe_write = -1;
    ::close(read_);
    ::close(write_);
  }

  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const base::Context& Context() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  int read_ = -1;
  int write_ = -1;
  struct sigaction previous_ {};
  std::jthread watcher_;
};

}  // namespace

int Entry(const std::vector<std::string>& args, Program program) {
  bool json = false;
  std::string command;
  bool have_command = false;
  for (const auto& arg : args) {
    if (arg == "--json" && !json) {
      json = true;
      continue;
    }
    if (have_command) {
      program.Err << kUsage << std::flush;
      return 2;
    }
    command = arg;
    have_command = true;
  }
  if (!have_command || command == "-h" || command == "help" || command == "--help") {
    program.Err << kUsage << std::flush;
    return 0;
  }
  if (command == "--version") {
    program.Out << buildinfo::Display() << "\n" << std::flush;
    return 0;
  }
  if (command != "now" && command != "status") {
    program.Err << kUsage << std::flush;
    return 2;
  }

  InterruptContext interrupt;
  RunOptions options = std::move(program.Options);
  options.StatusOnly = command == "status";
  bool lines = command == "now" && !json;
  std::ostream& out = program.Out;
  options.Progress = [lines, &out](int step, const std::string& detail) {
    if (!lines) return;
    out << kSteps[static_cast<std::size_t>(step)];
    if (!detail.empty()) out << " \u00b7 " << detail;
    out << "\n" << std::flush;
  };
  Report report = Run(interrupt.Context(), options);
  return PrintReport(json, report, program.Out, program.Err);
}

}  // namespace quarn::remote_updater
