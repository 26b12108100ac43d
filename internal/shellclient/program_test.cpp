// The built program, run in a terminal as a user runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/shellclient/shell_program_test_util.h"
#include "internal/viewerpin/pin.h"
#include "internal/viewerpin/ticket.h"

namespace quarn::shellclient {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::ShellProgramFixture;

// Expected on standard error, with status 2, when the computer is not given exactly once.
constexpr std::string_view kUsageLine = "Usage: quarn-remote-shell [options] <computer>\n";

// The terminal's line ends as the program wrote them.
std::string plainLines(std::string text) {
  // Drops the \r that the terminal's output processing puts before \n: "a\r\n" becomes "a\n".
  for (std::size_t i; (i = text.find("\r\n")) != std::string::npos;) text.erase(i, 1);
  return text;
}

// Line editing, echo, signal keys and output processing are all on, as a user's shell expects to
// find them.
bool cooked(const termios& t) {
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG) && (t.c_oflag & OPOST);
}
// Keys pass through unchanged: no echo, no signals from Ctrl-C, no \r turned into \n, no Ctrl-S or
// Ctrl-Q flow control. With VMIN at 1 a read returns as soon as one byte is there.
bool raw(const termios& t) {
  return !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_oflag & OPOST) &&
         !(t.c_iflag & (ICRNL | IXON)) && t.c_cc[VMIN] == 1;
}

class ShellProgramTest : public ShellProgramFixture {
 protected:
  // Keeps standard error out of the terminal's output, so that a test can compare the two
  // separately.
  testkit::PtyOptions separateErrors() {
    testkit::PtyOptions o;
    o.ErrorsToPipe = true;
    return o;
  }
};

TEST_F(ShellProgramTest, CommandLine) {
  const std::string summary = buildinfo::Summary() + "\n";
  const std::vector<std::string> help_texts = {
      "Computer, IPv4, IPv6 or hostname[:port]",
      "Selected computer's existing pin identity",
      "Explicit plaintext diagnostic transport",
      "Use a separate viewer identity and settings directory",
      "Print build and protocol",
      "Prompt for the local offline admin password when the relay is unreachable",
      "One-time pass from an unlocked viewer (set by the viewer, not by hand)",
      "Relay HOST:PORT whose login to use (set by the viewer); default: relay 1 on the LAN, the "
      "logged-in relays in order for a relay computer"};
  // Parsing stops at the first positional. So "--version x --nope" does not fail on --nope, while
  // "pc1 --admin" leaves two positionals and gets the usage line. "--address pc1 pc2" names a
  // computer twice and gets it too.
  struct {
    Args Argv;
    int Status;
    std::string Out;  // the whole standard output
    std::string Err;  // the start of standard error
  } cases[] = {
      {{"--version", "x", "--nope"}, 0, summary, ""},
      {{"pc1", "--admin"}, 2, "", std::string(kUsageLine)},
      {{"--address", "pc1", "pc2"}, 2, "", std::string(kUsageLine)},
      {{"pc1", "pc2"}, 2, "", std::string(kUsageLine)},
      {{"--", "pc1", "pc2"}, 2, "", std::string(kUsageLine)},
      {{"-help"}, 0, "", "Usage of "},
      {{"-h", "pc1"}, 0, "", "Usage of "},
      {{"--nope", "pc1"}, 2, "", "flag provided but not defined: -nope\nUsage of "},
      {{"--address"}, 2, "", "flag needs an argument: -address\nUsage of "},
  };
  for (const auto& c : cases) {
    auto p =
        std::make_unique<testkit::PtyProgram>(testing::kShellProgram, c.Argv, separateErrors());
    EXPECT_EQ(p->Wait(), c.Status) << c.Argv[0];
    EXPECT_EQ(plainLines(p->Output()), c.Out) << c.Argv[0];
    // Finds Err only at position 0, so this is a test for the start of the text; an empty Err
    // accepts anything.
    EXPECT_EQ(p->Errors().rfind(c.Err, 0), 0u) << c.Argv[0] << ": " << p->Errors();
    if (c.Err.starts_with("Usage of ") || c.Err.find("\nUsage of ") != std::string::npos) {
      for (const auto& h : help_texts) EXPECT_NE(p->Errors().find(h), std::string::npos) << h;
    }
  }
}

TEST_F(ShellProgramTest, WithoutAComputerTheIdentityIsMadeFirst) {
  auto p = Start({}, separateErrors());
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->Errors(), "Quarn Zirare: enter a computer or address\n");
  // The run fails for want of a computer, yet the key file is already there, readable by its owner
  // alone. A missing file gives 0 and fails the check.
  EXPECT_EQ(base::files::Mode(State() / "viewer.pem").value_or(0), 0600u);
  // The shell only reads the viewer's settings: it makes no store of its own.
  EXPECT_FALSE(fs::exists(State() / "computers.sqlite3"));
}

TEST_F(ShellProgramTest, APinNeedsATerminal) {
  ASSERT_TRUE(viewerpin::Enable(State(), "2468", "2468"));
  StartAgent();
  testkit::PtyOptions o = separateErrors();
  // Standard input is a pipe, so the PIN cannot be asked for, although the program still has a
  // terminal for its output.
  o.InputFromPipe = true;
  auto p = Start({agent_->Address()}, o);
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->Errors(),
            "Quarn Zirare: The viewer PIN is on; open this in a terminal to enter it\n");
  // The PIN comes before the network: the computer has not been contacted at all.
  EXPECT_EQ(agent_->Connections(), 0);
}

TEST_F(ShellProgramTest, AWrongPinWaitsThenAsksAgain) {
  ASSERT_TRUE(viewerpin::Enable(State(), "2468", "2468"));
  StartAgent();
  auto p = Start({agent_->Address()});
  ASSERT_TRUE(p->WaitForOutput("Viewer PIN: "));
  // Timed from the typing, which comes before the failure the wait counts
  // from: how late this test sees the notice does not shorten it.
  const auto typed = std::chrono::steady_clock::now();
  p->Type("1111\r");
  const std::string notice = "Wrong PIN. Try again in 1 s.";
  ASSERT_TRUE(p->WaitForOutput(notice)) << p->Output();
  // The first prompt is still in the output. Searching from behind the notice makes sure that the
  // second one is found.
  const std::size_t after = p->Output().find(notice) + notice.size();
  ASSERT_TRUE(p->WaitForOutput("Viewer PIN: ", after)) << p->Output();
  // 50 ms less than the announced second, as leeway for the timers.
  EXPECT_GE(std::chrono::steady_clock::now() - typed, std::chrono::milliseconds(950));
  // The program must end by itself with status 1 and a message, not die from a signal.
  p->Type("\x03");  // Ctrl-C at the prompt
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Output().find("Quarn Zirare: The viewer PIN was not entered"), std::string::npos)
      << p->Output();
  EXPECT_EQ(agent_->Connections(), 0);
}

TEST_F(ShellProgramTest, AViewersTicketUnlocksOnce) {
  ASSERT_TRUE(viewerpin::Enable(State(), "2468", "2468"));
  LogIn();
  StartAgent();
  auto ticket = viewerpin::NewTicket(State());
  ASSERT_TRUE(ticket);
  auto p = Start({"--pin-ticket", *ticket, agent_->Address()});
  auto shell = Shell();
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->WaitFor([&] { return shell->Start().has_value(); }));
  // The ticket is a file in the state directory. It must be gone while the first shell is still
  // running, not only after it ends.
  EXPECT_FALSE(fs::exists(State() / (std::string(viewerpin::kTicketPrefix) + *ticket)));
  EXPECT_TRUE(shell->Exit(0));
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Output().find("Viewer PIN"), std::string::npos) << p->Output();

  // The same ticket again: it is spent, so the program falls back to asking for the PIN.
  p = Start({"--pin-ticket", *ticket, agent_->Address()});
  ASSERT_TRUE(p->WaitForOutput("Viewer PIN: "));
  p->Type("\x03");
  EXPECT_EQ(p->Wait(), 1);
}

TEST_F(ShellProgramTest, ASessionInTheTerminal) {
  LogIn();
  StartAgent();
  testkit::PtyOptions size;
  size.Columns = 100;
  size.Rows = 40;
  auto p = Start({agent_->Address()}, size);
  auto shell = Shell();
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->WaitFor([&] { return shell->Start().has_value(); }));
  // The remote shell must start with the size of the local terminal, here 100 by 40.
  EXPECT_EQ(shell->Start()->Columns, 100);
  EXPECT_EQ(shell->Start()->Rows, 40);
  // The window title shows that the session is up; only then is the terminal's mode worth
  // checking.
  ASSERT_TRUE(p->WaitForOutput("\x1b]0;bash: PC1\x07")) << p->Output();
  EXPECT_TRUE(raw(p->Mode()));

  // In raw mode Ctrl-C is a plain byte. It has to reach the remote shell as input and must not
  // interrupt the program, which the output that follows confirms.
  p->Type("\x03");
  ASSERT_TRUE(shell->WaitFor([&] { return !shell->Inputs().empty(); }));
  EXPECT_EQ(shell->Inputs(), (std::vector<std::string>{"\x03"}));
  ASSERT_TRUE(shell->Output("still here\r\n"));
  ASSERT_TRUE(p->WaitForOutput("still here\r\n")) << p->Output();

  ASSERT_TRUE(shell->Exit(3));
  EXPECT_EQ(p->Wait(), 3);
  EXPECT_EQ(p->Output().find("Quarn Zirare"), std::string::npos) << p->Output();
  // The terminal has to be back in its normal mode once the program has ended.
  EXPECT_TRUE(cooked(p->Mode()));
}

TEST_F(ShellProgramTest, TheRemoteExitEndsTheProgram) {
  LogIn();
  StartAgent();
  // A reason is printed and rules out success: code 0 with "session closed" gives 1, while 5 with
  // "killed" stays 5. Without a reason the low 8 bits count, so 519 gives 519 - 512 = 7, but a
  // code other than 0 must not end up as 0: 256 gives 1.
  struct {
    std::uint32_t Code;
    std::string Reason;
    int Status;
    std::string Err;
  } cases[] = {
      {0, "", 0, ""},
      {2, "", 2, ""},
      {0, "session closed", 1, "Quarn Zirare: session closed\n"},
      {5, "killed", 5, "Quarn Zirare: killed\n"},
      {256, "", 1, ""},  // the low 8 bits alone would read as success
      {512 + 7, "", 7, ""},
  };
  for (const auto& c : cases) {
    auto p = Start({agent_->Address()}, separateErrors());
    auto shell = Shell();
    ASSERT_TRUE(shell);
    // This byte ends the window title, so the shell exits only after the session has begun to
    // write to the terminal.
    ASSERT_TRUE(p->WaitForOutput("\x07"));
    ASSERT_TRUE(shell->Exit(c.Code, c.Reason));
    EXPECT_EQ(p->Wait(), c.Status) << c.Code;
    EXPECT_EQ(p->Errors(), c.Err) << c.Code;
  }
}

TEST_F(ShellProgramTest, PipedInputIsSentAsItComes) {
  LogIn();
  StartAgent();
  testkit::PtyOptions o;
  o.InputFromPipe = true;
  auto p = Start({agent_->Address()}, o);
  auto shell = Shell();
  ASSERT_TRUE(shell);
  ASSERT_TRUE(p->WaitForOutput("\x1b]0;bash: PC1\x07")) << p->Output();
  // Input comes from the pipe, so the terminal has no reason to leave its normal mode.
  EXPECT_TRUE(cooked(p->Mode()));
  p->Type("uname -a\n");
  ASSERT_TRUE(shell->WaitFor([&] { return shell->Input() == "uname -a\n"; }));
  p->CloseInput();
  // Past the end of the pipe the session goes on until the shell exits.
  ASSERT_TRUE(shell->Output("Linux\n"));
  ASSERT_TRUE(p->WaitForOutput("Linux"));
  ASSERT_TRUE(shell->Exit(0));
  EXPECT_EQ(p->Wait(), 0);
  // Still the one input: the end of the pipe was not passed on as a further one.
  EXPECT_EQ(shell->Inputs(), (std::vector<std::string>{"uname -a\n"}));
}

TEST_F(ShellProgramTest, TheGateRefusesWithoutARelayLogin) {
  // There is no LogIn before this, unlike in the session tests, so the run must stop before it
  // connects to the agent.
  StartAgent();
  auto p = Start({agent_->Address()}, separateErrors());
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->Errors().rfind("Quarn Zirare: Sign in with LAN access to connect", 0), 0u)
      << p->Errors();
  EXPECT_EQ(agent_->Connections(), 0);
}

TEST_F(ShellProgramTest, AnInterruptEndsTheWaitForPermission) {
  LogIn();
  transport::testing::FakeAgentOptions o;
  // The agent reports only that permission is pending, which keeps the program waiting until the
  // signal comes.
  o.Opening.Statuses = {transport::testing::FakeAgentOpening::Pending()};
  StartAgent(std::move(o));
  auto p = Start({agent_->Address()}, separateErrors());
  ASSERT_TRUE(p->WaitForErrors("Waiting for permission on the remote computer\xE2\x80\xA6\n"))
      << p->Errors();
  // A real signal this time, not a typed byte. It cancels the run's context, so the program still
  // reports the error and exits with 1.
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->Errors(),
            "Waiting for permission on the remote computer\xE2\x80\xA6\n"
            "Quarn Zirare: context canceled\n");
}

}  // namespace
}  // namespace quarn::shellclient
