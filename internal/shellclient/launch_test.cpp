/*
 * Tests the start of the shell program from its arguments up to the running terminal. The lookup
 * tests put small scripts into a temporary directory and call findShell and findTerminal with a
 * path list of their own, so programs installed on the machine play no part. The later tests call
 * launchWith for real: a stub terminal writes what it sees into a FIFO, and the test reads it back
 * from there.
 */
#include "internal/shellclient/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/shellclient/launch_internal.h"
#include "internal/shellclient/launch_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::shellclient {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

using testing::StubTerminal;
using testing::WriteScript;

TEST(LaunchArgsTest, OrderAndConditions) {
  EXPECT_EQ(internal::launchArgs("host", "", false, "", false, "", ""),
            (Args{"--address", "host"}));
  EXPECT_EQ(internal::launchArgs("host", "key:ab", true, "/s", true, "t1", "relay.example"),
            (Args{"--address", "host", "--state-dir", "/s", "--admin", "--pin-ticket", "t1",
                  "--relay", "relay.example", "--identity", "key:ab", "--debug-no-tls"}));
  // Options left out leave no gap: those that remain keep their relative order.
  EXPECT_EQ(internal::launchArgs("h", "", true, "", true, "", "r"),
            (Args{"--address", "h", "--admin", "--relay", "r", "--debug-no-tls"}));
}

class LaunchTest : public ::testing::Test {
 protected:
  // No test creates this file. findShell uses only its parent directory.
  fs::path self() const { return dir_ / "viewer" / "quarn-remote-client"; }
  fs::path bin() const { return dir_ / "bin"; }
  // A relative and an empty entry come before bin, so a lookup that succeeds has also stepped over
  // both.
  std::string pathList() const { return "relative/bin::" + bin().string(); }

  testkit::TempDir dir_;
};

TEST_F(LaunchTest, ShellBesideTheViewerIsPreferredToPath) {
  WriteScript(bin() / "quarn-remote-shell", "");
  EXPECT_EQ(internal::findShell(self(), pathList()).value(), bin() / "quarn-remote-shell");
  // The copy on PATH stays in place, so the changed result shows the preference and not a mere
  // fallback.
  WriteScript(self().parent_path() / "quarn-remote-shell", "");
  EXPECT_EQ(internal::findShell(self(), pathList()).value(),
            self().parent_path() / "quarn-remote-shell");
}

TEST_F(LaunchTest, ShellLookupFailures) {
  auto none = internal::findShell(self(), pathList());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "quarn-remote-shell was not found beside the viewer or on PATH");
  // Not executable, a directory, or only in a relative PATH entry: not found.
  WriteScript(bin() / "quarn-remote-shell", "", 0644);
  fs::create_directories(bin() / "sub" / "quarn-remote-shell");
  WriteScript(dir_ / "relative" / "bin" / "quarn-remote-shell", "");
  EXPECT_FALSE(internal::findShell(self(), pathList() + ":" + (bin() / "sub").string()));

  base::Error broken("readlink /proc/self/exe: no such file or directory");
  // The failure to learn the program's own path must come back as itself, not as ErrShellNotFound.
  auto err = internal::findShell(base::Result<fs::path>(std::unexpected(broken)), pathList());
  ASSERT_FALSE(err);
  EXPECT_TRUE(base::Is(err.error(), broken));
}

TEST_F(LaunchTest, TerminalsInTheirOrder) {
  EXPECT_FALSE(internal::findTerminal(pathList()));
  WriteScript(bin() / "xterm", "");
  auto t = internal::findTerminal(pathList());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Path, bin() / "xterm");
  EXPECT_EQ(t->Word, "-e");
  WriteScript(bin() / "konsole", "");
  EXPECT_EQ(internal::findTerminal(pathList())->Path, bin() / "konsole");
  // gnome-terminal stands behind konsole in the table, so adding it changes nothing.
  WriteScript(bin() / "gnome-terminal", "");
  EXPECT_EQ(internal::findTerminal(pathList())->Path, bin() / "konsole");
  WriteScript(bin() / "xdg-terminal-exec", "");
  t = internal::findTerminal(pathList());
  EXPECT_EQ(t->Path, bin() / "xdg-terminal-exec");
  EXPECT_EQ(t->Word, "--");
}

TEST_F(LaunchTest, NoTerminal) {
  // The shell is there, so the error can come only from the missing terminal.
  WriteScript(bin() / "quarn-remote-shell", "");
  auto st = internal::launchWith(self(), pathList(), {"--address", "h"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "no supported terminal was found; run quarn-remote-shell in a terminal");
}

TEST_F(LaunchTest, StartsTheTerminalDetachedWithEachArgumentWhole) {
  WriteScript(bin() / "quarn-remote-shell", "");
  StubTerminal xterm(bin(), "xterm");
  // If the command passed through a shell as one string, this would be split at the spaces,
  // expanded and partly run. It must arrive as a single argument.
  const std::string address = "my host; $(touch x) 'q' \"d\" *";
  Args shell_args = internal::launchArgs(address, "", false, "/state dir", true, "", "");
  ASSERT_TRUE(internal::launchWith(self(), pathList(), shell_args));
  // Neither the terminal nor the process between is left as our child.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means there are no children at all. A running child would make waitpid return 0, and an
  // ended one its process id.
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(xterm.Args(), (Args{"-e", (bin() / "quarn-remote-shell").string(), "--address", address,
                                "--state-dir", "/state dir", "--admin"}));
}

TEST_F(LaunchTest, TerminalGetsNullStreamsOurEnvironmentAndNoOtherFiles) {
  WriteScript(bin() / "quarn-remote-shell", "");
  // Only its FIFO and Args are used here; the script it wrote is replaced by the one below.
  StubTerminal xterm(bin(), "xterm");
  // Report the shell's standard streams (before any redirection), the files
  // a child of it starts with, its working directory, one variable and
  // whether its session is ours.
  WriteScript(bin() / "xterm",
              "std=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | tr '\\n' ' ')\n"
              "fds=$(ls /proc/self/fd | tr '\\n' ' ')\n"
              "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
              "printf '%s\\n' \"$std\" \"$fds\" \"$(pwd)\" \"$QUARN_LAUNCH_MARK\" \"$sid\" > '" +
                  (bin() / "xterm.fifo").string() + "'\n");
  // A file of ours that a careless start would hand on.
  int leak = ::open("/dev/null", O_RDONLY);
  // Opened without O_CLOEXEC, so a plain fork and exec would pass it on and its number would show
  // up in the second line of the report.
  ASSERT_GE(leak, 0);
  ::setenv("QUARN_LAUNCH_MARK", "inherited", 1);
  ASSERT_TRUE(internal::launchWith(self(), pathList(), {"--address", "h"}));
  ::unsetenv("QUARN_LAUNCH_MARK");
  ::close(leak);
  Args report = xterm.Args();
  // One line for each value printed. The line ends inside the first two were turned into spaces,
  // which is why they end in one.
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[0], "/dev/null /dev/null /dev/null ");
  EXPECT_EQ(report[1], "0 1 2 3 ") << "only ls's own directory beyond the three streams";
  EXPECT_EQ(report[2], fs::current_path().string());
  EXPECT_EQ(report[3], "inherited");
  EXPECT_NE(report[4], std::to_string(::getsid(0))) << "Ctrl+C on our terminal must not reach it";
}

TEST_F(LaunchTest, StartErrorOfTheFoundTerminalEndsTheSearch) {
  WriteScript(bin() / "quarn-remote-shell", "");
  WriteScript(bin() / "xterm", "");
  // It is executable, so the lookup accepts it, but it has neither a #! line nor a binary format,
  // so exec refuses it. The working xterm further down the table must not be tried in its place.
  std::ofstream(bin() / "konsole") << "not a program";
  fs::permissions(bin() / "konsole", static_cast<fs::perms>(0755));
  auto st = internal::launchWith(self(), pathList(), {"--address", "h"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "fork/exec " + (bin() / "konsole").string() + ": exec format error");
  // A failed start leaves no child to reap either.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace quarn::shellclient
