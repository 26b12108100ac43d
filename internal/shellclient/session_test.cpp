// The session phase over a real session with the fake agent, its ticker on a
// fake clock and its terminal a pseudo-terminal of the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/proto/core_messages.h"
#include "internal/proto/shell.h"
#include "internal/shellclient/shellclient_internal.h"
#include "internal/shellclient/terminal.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/dial.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/fake_shell_agent.h"

namespace quarn::shellclient::internal {
namespace {

using namespace std::chrono_literals;
using transport::testing::FakeAgent;
using transport::testing::FakeShellAgent;
using transport::testing::FakeShellOptions;

// A pseudo-terminal pair whose master side is read empty all the time.
class SessionPty {
 public:
  SessionPty(std::uint16_t columns = 80, std::uint16_t rows = 24) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    // Without a reader the terminal's buffer could fill and block the session's writes to the
    // slave, so this thread throws the output away.
    drain_ = std::jthread([fd = master_](std::stop_token stop) {
      char buf[4096];
      while (!stop.stop_requested() && ::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~SessionPty() {
    // The stop request cannot wake a read that is already blocked; closing the slave does that.
    // The master is closed only after the join, so the thread never reads a closed or reused
    // descriptor.
    drain_.request_stop();
    ::close(slave_);  // the master's read ends with EIO
    drain_.join();
    ::close(master_);
  }
  // Sets the size that the slave side reports. The ticker polls the size, so a test sees the
  // change only after the next tick.
  void Resize(std::uint16_t columns, std::uint16_t rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  int Slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::jthread drain_;
};

// Plays the remote side on the test's thread while runSession blocks on run_. The session keeps a
// reference to env_, so a test sets its limits and descriptors before start() and leaves them
// alone until the run is joined.
class ShellSessionTest : public ::testing::Test {
 protected:
  ShellSessionTest() {
    env_.In = pty_.Slave();
    env_.Out = pty_.Slave();
    env_.Err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Only the ticker follows this clock. The control channel's idle deadline is taken from the
    // real steady clock.
    env_.Clock = &clock_;
  }
  ~ShellSessionTest() override {
    // Closing the agent's channels ends a session a failed test left open.
    shell_.reset();
    agent_.reset();
    // exit_ and ended_ are declared after run_ and so destroyed before it. Joining here keeps the
    // thread from writing to dead members and from using env_.Err after it is closed.
    if (run_.joinable()) run_.join();
    ::close(env_.Err);
  }

  // Dials the agent and runs the session phase on a thread of its own.
  void start(FakeShellOptions options = {}) {
    transport::DialOptions dial;
    dial.Address = agent_->Address();
    dial.Pins = std::make_shared<transport::Pins>(dir_.Path() / "fingerprints");
    dial.Hello.Kind = proto::SessionKind::kShell;
    auto session = transport::Dial(base::Context::Background(), dial);
    ASSERT_TRUE(session) << session.error().Message();
    run_ = std::jthread([this, s = *session] {
      exit_ = runSession(base::Context::Background(), s, "typed-name", env_);
      ended_ = true;
    });
    auto shell = FakeShellAgent::Accept(*agent_, std::move(options));
    ASSERT_TRUE(shell) << shell.error().Message();
    shell_ = std::move(*shell);
    // From here on a test may dereference Start(), as the session's first control message has
    // arrived.
    ASSERT_TRUE(shell_->WaitFor([&] { return shell_->Start().has_value(); }));
  }
  // Blocks until the session ends, so the test must first cause an end. The join also makes it
  // sound to read exit_, which has no lock.
  RunExit finish() {
    run_.join();
    return exit_;
  }
  std::string errorOf(const RunExit& e) { return e.Err ? e.Err->Message() : ""; }

  // One tick of the ticker, which sleeps on the fake clock meanwhile.
  void tick() {
    // The advance must find the ticker asleep. The tick's messages may still be on their way when
    // this returns, so callers wait for their effect.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(env_.Limits.Tick);
  }

  testkit::TempDir dir_;
  SessionPty pty_;
  base::FakeClock clock_;
  Environment env_;
  std::unique_ptr<FakeAgent> agent_ = std::make_unique<FakeAgent>([] {
    transport::testing::FakeAgentOptions o;
    o.Hostname = "PC1";
    return o;
  }());
  std::unique_ptr<FakeShellAgent> shell_;
  std::jthread run_;
  RunExit exit_;
  std::atomic<bool> ended_{false};
};

// Each tick sends a resize when the size changed since the last one sent,
// and a ping when more than a second has passed since the last ping.
TEST_F(ShellSessionTest, TheTickerResizesAndPings) {
  start();
  EXPECT_EQ(shell_->Start()->Columns, 80);
  EXPECT_EQ(shell_->Start()->Rows, 24);
  auto resized = [&](std::size_t n) {
    // The count must match exactly: a resize too many makes the wait fail just as a missing one
    // does.
    return shell_->WaitFor([&] { return shell_->Resizes().size() == n; });
  };
  // A new size every tick: each tick shows in the resizes, and after it the
  // pings so far.
  const int pings_after[] = {1, 1, 1, 1, 2, 2, 2, 2, 3};
  for (int i = 0; i < 9; ++i) {
    pty_.Resize(static_cast<std::uint16_t>(81 + i), 24);
    tick();
    ASSERT_TRUE(resized(static_cast<std::size_t>(i) + 1)) << i;
    // The ticker sends its ping before the resize on the same channel, so once the resize has
    // arrived this tick's ping is counted too.
    EXPECT_EQ(shell_->Pings(), pings_after[i]) << i;
    EXPECT_EQ(shell_->Resizes().back().Columns, 81 + i);
  }
  // There and back between two ticks sends nothing.
  pty_.Resize(120, 50);
  // 89 by 24 is the last size the loop sent (81 + 8), so the ticker finds nothing new.
  pty_.Resize(89, 24);
  tick();
  pty_.Resize(90, 25);
  tick();
  ASSERT_TRUE(resized(10));
  EXPECT_EQ(shell_->Resizes()[9].Columns, 90);
  EXPECT_EQ(shell_->Resizes()[9].Rows, 25);
  ASSERT_TRUE(shell_->Exit(0));
  EXPECT_EQ(errorOf(finish()), "");
}

TEST_F(ShellSessionTest, ASilentControlChannelEndsTheSessionWhileOutputFlows) {
  env_.Limits.ControlIdle = 400ms;
  FakeShellOptions o;
  // Pongs would renew the read deadline.
  o.AnswerPings = false;
  // The limit counts from the session's start, inside start().
  const auto started = std::chrono::steady_clock::now();
  start(o);
  // Output travels on the other channel and must not extend the control deadline. The thread is
  // joined at the end of the test body, before the fixture frees shell_.
  std::jthread output([&] {
    while (!ended_ && shell_->Output("tick\r\n")) std::this_thread::sleep_for(20ms);
  });
  RunExit e = finish();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_TRUE(e.Err);
  // The control reader stores the timeout before it closes the session, so the data reader returns
  // that error and not the one from its own broken read.
  EXPECT_TRUE(base::Is(*e.Err, base::ErrTimeout)) << e.Err->Message();
  EXPECT_EQ(e.Code, 0u);
}

TEST_F(ShellSessionTest, ProtocolFaultsEndTheSession) {
  proto::ShellOutput output;
  output.Data = base::Blob::Copy(std::string_view("x"));
  proto::ShellReady ready;
  ready.Shell = "sh";
  proto::ShellExit exit;
  exit.Code = 4;
  struct Case {
    std::string Name;
    bool Ready;
    std::function<void(FakeShellAgent&)> Script;
    std::string Error;
  } cases[] = {
      {"output first", false, [&](FakeShellAgent& a) { (void)a.SendData(output); },
       "shell output before ready"},
      {"exit first", false, [&](FakeShellAgent& a) { (void)a.SendData(exit); },
       "shell exit before ready"},
      {"ready twice", true, [&](FakeShellAgent& a) { (void)a.SendData(ready); },
       "duplicate ShellReady"},
      {"refused on the first channel", false,
       [](FakeShellAgent& a) {
         (void)a.SendData(transport::testing::FakeAgentOpening::Answer(3, "no shell here"));
       },
       "agent refused (3): no shell here"},
      {"refused on the control channel", true,
       [](FakeShellAgent& a) {
         (void)a.SendControl(transport::testing::FakeAgentOpening::Answer(4, "busy"));
       },
       "agent refused (4): busy"},
      {"output on the control channel", true,
       [&](FakeShellAgent& a) { (void)a.SendControl(output); },
       "unexpected shell control ShellOutput"},
      {"pong on the first channel", true,
       [](FakeShellAgent& a) { (void)a.SendData(proto::Pong{}); }, "unexpected shell data Pong"},
  };
  // Faults on the first channel are returned by the data reader itself; those on the control
  // channel reach it through the failure slot. With AnswerStart false no ShellReady precedes the
  // scripted message.
  for (const auto& c : cases) {
    FakeShellOptions o;
    o.AnswerStart = c.Ready;
    start(o);
    c.Script(*shell_);
    RunExit e = finish();
    EXPECT_EQ(errorOf(e), c.Error) << c.Name;
    // A failed run must still close its session; the agent notices this a little later, hence the
    // wait.
    EXPECT_TRUE(shell_->WaitFor([&] { return shell_->Closed(); })) << c.Name;
    shell_.reset();
  }
}

TEST_F(ShellSessionTest, AnUnwritableOutputEndsTheSession) {
  const int out = env_.Out;
  // Every write to /dev/full fails with ENOSPC. The title written on ShellReady is enough to end
  // the run, so the agent need not send output.
  env_.Out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(env_.Out, 0);
  start();
  RunExit e = finish();
  ::close(env_.Out);
  env_.Out = out;
  EXPECT_EQ(errorOf(e), "write /dev/stdout: no space left on device");
}

TEST(ShellTerminalTest, RawModeAndSize) {
  SessionPty in(90, 20);
  SessionPty zero(0, 0);
  SessionPty wide(1001, 30);
  // An output of 0 by 0 or 1001 columns is passed over for the input's size; when neither is
  // usable the fallback is expected.
  struct {
    int In;
    int Out;
    WindowSize Want;
  } cases[] = {
      {in.Slave(), in.Slave(), {90, 20}},
      {in.Slave(), zero.Slave(), {90, 20}},
      {in.Slave(), wide.Slave(), {90, 20}},
      {zero.Slave(), wide.Slave(), kFallbackSize},
  };
  for (const auto& c : cases) {
    auto t = Terminal::Open(c.In, c.Out);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Size(), c.Want);
    // The cases share terminals, and the modes saved below must be the original ones.
    t->Restore();
  }

  termios before{};
  ASSERT_EQ(::tcgetattr(in.Slave(), &before), 0);
  auto t = Terminal::Open(in.Slave(), in.Slave());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Raw());
  termios during{};
  ASSERT_EQ(::tcgetattr(in.Slave(), &during), 0);
  // With ISIG and ICANON off, Ctrl-C and unfinished lines reach the session as plain bytes.
  EXPECT_EQ(during.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(during.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON),
            0u);
  EXPECT_EQ(during.c_oflag & OPOST, 0u);
  EXPECT_EQ(during.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
  // A read returns as soon as one byte is there, with no timeout.
  EXPECT_EQ(during.c_cc[VMIN], 1);
  EXPECT_EQ(during.c_cc[VTIME], 0);
  t->Restore();
  termios after{};
  ASSERT_EQ(::tcgetattr(in.Slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);

  // Input that is no terminal is taken as it comes.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto piped = Terminal::Open(pipe_fds[0], in.Slave());
  ASSERT_TRUE(piped);
  EXPECT_FALSE(piped->Raw());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_FALSE(Terminal::Open(-1, in.Slave()));
}

}  // namespace
}  // namespace quarn::shellclient::internal
