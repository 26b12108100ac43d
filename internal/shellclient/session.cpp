// The session phase of a run: four tasks shuttle the terminal's bytes and
// keep the session alive until the remote shell exits. The data reader is
// the run's own task; the control reader, the ticker and the input task are
// threads that end before the phase returns.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include "internal/proto/core_messages.h"
#include "internal/proto/kinds.h"
#include "internal/proto/shell.h"
#include "internal/shellclient/shellclient_internal.h"
#include "internal/shellclient/terminal.h"
#include "internal/shellclient/title.h"
#include "internal/transport/dial.h"

namespace quarn::shellclient::internal {

namespace {

// Pings go out when more than this has passed since the last one.
constexpr auto kSessionPingGap = std::chrono::nanoseconds(999'999'999);

std::string kindName(const proto::Message& m) {
  const proto::KindInfo* k = proto::KindOf(m.Type());
  return k != nullptr ? std::string(k->Name) : "kind " + std::to_string(m.Type());
}

base::Error refusal(const proto::Status& st) {
  return base::Error::Typed(transport::RefusalError{st.Code, st.Text});
}

// Every byte to `fd`, as one stream of writes.
base::Status writeBytes(int fd, base::ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("write", "/dev/stdout", errno));
    if (n == 0) return base::Fail(base::ErrShortWrite);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

// The first failure a task reports; reporting it closes the session, which
// ends the data reader's read.
class FailureSlot {
 public:
  explicit FailureSlot(transport::Session& session) : session_(session) {}
  void Report(base::Error err) {
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = std::move(err);
    }
    session_.Close();
  }
  std::optional<base::Error> First() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  transport::Session& session_;
  std::mutex mu_;
  std::optional<base::Error> first_;  // guarded by mu_
};

class ShellSession {
 public:
  ShellSession(const base::Context& ctx, std::shared_ptr<transport::Session> session,
               Terminal& terminal, const Environment& env)
      : ctx_(ctx),
        session_(std::move(session)),
        terminal_(terminal),
        env_(env),
        failures_(*session_),
        ticking_(base::WithCancel(session_->Context)) {}

  ~ShellSession() {
    // Clean-ups in order: the ticker, the terminal's mode, the session; then
    // the tasks, which all end once these are gone.
    ticking_.second();
    terminal_.Restore();
    session_->Close();
    if (stop_input_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_input_, &one, sizeof one);
    }
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
    if (stop_input_ >= 0) ::close(stop_input_);
  }
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  RunExit Run(std::string_view target) {
    WindowSize sent = terminal_.Size();
    proto::ShellStart start;
    start.Columns = sent.Columns;
    start.Rows = sent.Rows;
    if (auto st = session_->Control->Send(start); !st) return {0, st.error()};
    tasks_.emplace_back([this] { readControl(); });
    tasks_.emplace_back([this, sent] { tick(sent); });
    return readData(target);
  }

 private:
  RunExit fail(base::Error err) { return {0, std::move(err)}; }

  RunExit readData(std::string_view target) {
    bool ready = false;
    for (;;) {
      auto m = session_->Video->Receive();
      if (!m) {
        if (auto first = failures_.First()) return fail(*first);
        // An interrupt ends the session through the run's context.
        if (auto interrupted = ctx_.Err()) return fail(*interrupted);
        return fail(m.error());
      }
      if (const auto* out = proto::MessageAs<proto::ShellOutput>(*m)) {
        if (!ready) return fail(base::Error("shell output before ready"));
        if (auto st = writeBytes(env_.Out, out->Data); !st) return fail(st.error());
      } else if (const auto* exit = proto::MessageAs<proto::ShellExit>(*m)) {
        if (!ready) return fail(base::Error("shell exit before ready"));
        RunExit end{exit->Code, std::nullopt};
        if (!exit->Reason.empty()) end.Err = base::Error(exit->Reason);
        return end;
      } else if (const auto* started = proto::MessageAs<proto::ShellReady>(*m)) {
        if (ready) return fail(base::Error("duplicate ShellReady"));
        const std::string& host = session_->AgentHello.Hostname;
        const std::string title =
            "\x1b]0;" + Title(started->Shell, host.empty() ? target : host) + "\x07";
        if (auto st = writeBytes(env_.Out, base::AsBytes(title)); !st) return fail(st.error());
        startInput();
        ready = true;
      } else if (const auto* st = proto::MessageAs<proto::Status>(*m)) {
        return fail(refusal(*st));
      } else {
        return fail(base::Errorf("unexpected shell data {}", kindName(**m)));
      }
    }
  }

  void readControl() {
    transport::Peer& control = *session_->Control;
    for (;;) {
      control.Conn().SetReadDeadline(std::chrono::steady_clock::now() + env_.Limits.ControlIdle);
      auto m = control.Receive();
      if (!m) return failures_.Report(m.error());
      if (proto::MessageAs<proto::Pong>(*m) != nullptr) continue;
      if (const auto* st = proto::MessageAs<proto::Status>(*m))
        return failures_.Report(refusal(*st));
      return failures_.Report(base::Errorf("unexpected shell control {}", kindName(**m)));
    }
  }

  void tick(WindowSize sent) {
    base::Clock& clock = clockOf(env_);
    std::optional<base::SteadyTime> pinged;
    while (clock.Sleep(ticking_.first, env_.Limits.Tick)) {
      const base::SteadyTime now = clock.Now();
      if (!pinged || now - *pinged > kSessionPingGap) {
        if (auto st = session_->Control->Send(proto::Ping{}); !st) {
          return failures_.Report(st.error());
        }
        pinged = now;
      }
      const WindowSize size = terminal_.Size();
      if (size == sent) continue;
      proto::ShellResize resize;
      resize.Columns = size.Columns;
      resize.Rows = size.Rows;
      if (auto st = session_->Control->Send(resize); !st) return failures_.Report(st.error());
      sent = size;
    }
  }

  void startInput() {
    stop_input_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_input_ < 0) {
      return failures_.Report(base::ErrnoError("eventfd", "", errno));
    }
    tasks_.emplace_back([this] { readInput(); });
  }

  // Reads standard input until its end; waiting in poll lets the phase end
  // the task instead of leaving it blocked in a read.
  void readInput() {
    std::array<std::uint8_t, proto::kMaxShellData> buf{};
    std::array<pollfd, 2> fds = {pollfd{env_.In, POLLIN, 0}, pollfd{stop_input_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return failures_.Report(base::ErrnoError("poll", "/dev/stdin", errno));
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(env_.In, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return failures_.Report(base::ErrnoError("read", "/dev/stdin", errno));
      // The end of the input ends only this task: the remote shell goes on.
      if (n == 0) return;
      proto::ShellInput in;
      in.Data = base::Blob::Copy(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
      if (auto st = session_->Control->Send(in); !st) return failures_.Report(st.error());
    }
  }

  const base::Context ctx_;
  const std::shared_ptr<transport::Session> session_;
  Terminal& terminal_;
  const Environment& env_;
  FailureSlot failures_;
  const std::pair<base::Context, base::CancelFunc> ticking_;
  int stop_input_ = -1;
  std::vector<std::jthread> tasks_;
};

}  // namespace

RunExit runSession(const base::Context& ctx, const std::shared_ptr<transport::Session>& session,
                   std::string_view target, const Environment& env) {
  auto terminal = Terminal::Open(env.In, env.Out);
  if (!terminal) {
    session->Close();
    return {0, terminal.error()};
  }
  ShellSession shell(ctx, session, *terminal, env);
  return shell.Run(target);
}

}  // namespace quarn::shellclient::internal
