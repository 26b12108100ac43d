// The built program, run as a user runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "internal/base/files.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client_ai {
namespace {

namespace fs = std::filesystem;
using testing::Env;
using testing::Exit;
using testing::RunProgram;

// Only the program writes to this home, so an empty directory afterwards proves that a command
// made no profile. Tests pass env() with each run and leave the variables of their own process
// alone.
class ProgramTest : public ::testing::Test {
 protected:
  Env env() const { return {{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}}; }
  bool homeEmpty() const { return fs::is_empty(home_.Path()); }

  testkit::TempDir home_;
};

TEST_F(ProgramTest, CommandLineFailuresAsTextOrJSON) {
  Exit none = RunProgram({}, env());
  EXPECT_EQ(none.Status, 1);
  EXPECT_EQ(none.Out, "");
  EXPECT_EQ(none.Err, "choose a command (see --help)\n");

  // Here --json was already read when the bad option came, so the error goes to standard output as
  // JSON and standard error stays empty.
  Exit json = RunProgram({"--json", "--bogus", "status"}, env());
  EXPECT_EQ(json.Status, 1);
  EXPECT_EQ(json.Out,
            "{\"status\":\"error\",\"exit_code\":1,\"error\":\"unknown option --bogus\"}\n");
  EXPECT_EQ(json.Err, "");

  // The scan stops at the unknown option, before --json.
  Exit text = RunProgram({"--bogus", "--json", "status"}, env());
  EXPECT_EQ(text.Status, 1);
  EXPECT_EQ(text.Out, "");
  EXPECT_EQ(text.Err, "unknown option --bogus\n");

  // Help accepts no company, not even --json, and this refusal is plain text on standard error.
  Exit help_json = RunProgram({"--help", "--json"}, env());
  EXPECT_EQ(help_json.Status, 1);
  EXPECT_EQ(help_json.Err, "use --help on its own\n");
  EXPECT_TRUE(homeEmpty());
}

TEST_F(ProgramTest, HelpAndVersionTouchNoProfile) {
  Exit help = RunProgram({"--help"}, env());
  EXPECT_EQ(help.Status, 0);
  // The program must print exactly the text the library function returns, which UsageTest goes
  // through in detail.
  EXPECT_EQ(help.Out, Usage());
  EXPECT_EQ(help.Out.substr(0, help.Out.find('\n')),
            "Usage: quarn-remote-client-ai [--as PROFILE] [--json] [--target COMPUTER] COMMAND");
  EXPECT_EQ(help.Err, "");

  Exit version = RunProgram({"--version"}, env());
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out, buildinfo::Summary() + "\n");
  EXPECT_TRUE(homeEmpty());
}

// "HH:MM:SS " and the rest of an action line.
::testing::AssertionResult actionLine(const std::string& line, const std::string& rest) {
  // The time prefix is 9 characters long. The size is compared first, so the index accesses stay
  // in range even for an empty line. Only the separators are checked, as the time itself changes
  // from run to run.
  if (line.size() == 9 + rest.size() && line[2] == ':' && line[5] == ':' && line[8] == ' ' &&
      line.substr(9) == rest) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "not an action line ending in \"" << rest << "\": \"" << line << "\"";
}

// Three outcomes are covered: status and disconnect succeed when nothing runs, ask prints
// "disconnected" but exits with 4, and commands that need a session fail with 1. Each case then
// expects its own action line on standard error, with any error text after it.
TEST_F(ProgramTest, WithoutABrokerCommandsEndAsTheirOperationSays) {
  struct Case {
    std::vector<std::string> Args;
    std::string Out, Action, Error;
    int Status;
  } cases[] = {
      {{"status"}, "disconnected\n", "status \u00b7 disconnected", "", 0},
      {{"disconnect", "PC1"}, "disconnected\n", "disconnect \u00b7 disconnected", "", 0},
      {{"ask", "1", "10", "10", "hi"},
       "disconnected\n",
       "ask 10,10 (frame 1) \u00b7 disconnected",
       "",
       4},
      {{"shot"}, "", "shot \u00b7 error", "there is no running AI session\n", 1},
      {{"click", "17", "412", "230", "--button", "right"},
       "",
       "click right 412,230 (frame 17) \u00b7 error",
       "there is no running AI session\n",
       1},
      {{"get", "PC1", "a.txt", "b.txt"},
       "",
       "get \u00b7 error",
       "there is no running AI session\n",
       1},
  };
  std::vector<std::string> logged;
  for (const auto& c : cases) {
    Exit r = RunProgram(c.Args, env());
    SCOPED_TRACE(c.Args[0]);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Out, c.Out);
    const auto lf = r.Err.find('\n');
    // The action line must be there before it is cut off; find would otherwise give npos and the
    // substr calls below would misread the output.
    ASSERT_NE(lf, std::string::npos);
    // The second field is "-" in all cases, even where the arguments name PC1.
    EXPECT_TRUE(actionLine(r.Err.substr(0, lf), "default \u00b7 - \u00b7 " + c.Action));
    EXPECT_EQ(r.Err.substr(lf + 1), c.Error);
    // Kept with its line feed, so the joined lines can be compared with the log byte for byte.
    logged.push_back(r.Err.substr(0, lf + 1));
  }
  const fs::path log = home_ / "Quarn Zirare" / "default" / "actions.log";
  std::string all;
  for (const auto& l : logged) all += l;
  // The log must equal the printed lines in order, which also shows that each run appends and none
  // starts the file anew.
  EXPECT_EQ(*base::files::ReadFile(log), all);
  EXPECT_EQ(*base::files::Mode(log), 0600u);

  // The command runs on when its line cannot be written.
  fs::remove(log);
  // A directory in place of the log makes every attempt to open it for writing fail, whatever
  // rights the tests run with.
  fs::create_directory(log);
  Exit r = RunProgram({"shot", "--json"}, env());
  EXPECT_EQ(r.Status, 1);
  // The failure shows only as a remark at the end of the action line; the exit status and the JSON
  // answer are those of the command itself.
  EXPECT_TRUE(
      actionLine(r.Err, "default \u00b7 - \u00b7 shot \u00b7 error (action log unavailable)\n"));
  EXPECT_EQ(
      r.Out,
      "{\"status\":\"error\",\"exit_code\":1,\"error\":\"there is no running AI session\"}\n");

  // A broker file that names no loopback broker is refused.
  ASSERT_TRUE(base::files::WriteAtomic(home_ / ".config/quarn-remote-client-ai/default/broker.json",
                                       R"({"Address":"10.0.0.1:80","Token":"x","Pin":"y"})"));
  Exit stale = RunProgram({"shot"}, env());
  EXPECT_EQ(stale.Status, 1);
  // The log is still a directory here, so the action line again carries its remark. The check
  // therefore starts after the first line feed.
  EXPECT_EQ(stale.Err.substr(stale.Err.find('\n') + 1), "invalid local broker address\n");
}

// The usage names the command forms in the order of the command table.
TEST(UsageTest, ListsTheCommandFormsInOrder) {
  // Copied into a string of its own so that find can search it from a moving position.
  const std::string usage(Usage());
  const char* forms[] = {"guide [TOPIC]",
                         "skill install",
                         "skill update",
                         "script run",
                         "script list",
                         "script show",
                         "connections",
                         "login",
                         "logout",
                         "computers",
                         "connect",
                         "update COMPUTER",
                         "status",
                         "disconnect",
                         "shot",
                         "point",
                         "clear",
                         "ask",
                         "click",
                         "scroll",
                         "type",
                         "key",
                         "do",
                         "record COMPUTER",
                         "record stop",
                         "learn start",
                         "learn stop",
                         "play COMPUTER",
                         "show COMPUTER",
                         "music COMPUTER",
                         "share COMPUTER",
                         "run COMPUTER",
                         "get",
                         "put",
                         "postit COMPUTER",
                         "postit append",
                         "postit set",
                         "watch",
                         "--version"};
  std::size_t at = 0;
  for (const char* form : forms) {
    // The line feed and two blanks tie a form to the start of its line, so a mention inside a
    // description does not count.
    auto found = usage.find(std::string("\n  ") + form, at);
    ASSERT_NE(found, std::string::npos) << form;
    // Starting after the last match enforces the order. It also lets "connect" be found as its own
    // line: the earlier "connections" line, which begins with the same letters, already lies
    // behind.
    at = found + 1;
  }
}

TEST(InstallTest, InstallsTheProgramInBin) {
  testkit::TempDir prefix;
  // The install prefix is defined before -P, because CMake passes to a script only the definitions
  // that precede it. Single quotes keep paths with blanks in one piece.
  const std::string command = std::string("'") + QUARN_CMAKE + "' -DCMAKE_INSTALL_PREFIX='" +
                              prefix.Path().string() + "' -P '" + QUARN_AI_INSTALL_SCRIPT +
                              "' >/dev/null";
  // Zero means that the shell ran and that the install script succeeded.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path installed = prefix / "bin" / "quarn-remote-client-ai";
  ASSERT_TRUE(fs::exists(installed));
  testing::Env env;
  Exit version = RunProgram({"--version"}, env);
  ASSERT_EQ(version.Status, 0);
  const std::string display = buildinfo::Display();
  // Only the first word of the version text is compared with the build information; the full text
  // serves below to compare both copies.
  const std::string word = display.substr(0, display.find(' '));
  EXPECT_EQ(version.Out.substr(0, version.Out.find(' ')), word);
  // The installed copy is the same program.
  std::string run = "'" + installed.string() + "' --version";
  FILE* p = ::popen(run.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // One byte stays free and zeroed. Output beyond 255 bytes would be cut and the comparison at the
  // end would fail.
  char buf[256] = {};
  // fread goes on until the buffer is full or the pipe ends, so one call collects output that
  // arrives in pieces.
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  // pclose waits for the program and returns its status, so a copy that prints the right text but
  // fails is caught too.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), version.Out);
}

}  // namespace
}  // namespace quarn::remote_client_ai
