// The built program, run as a user runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client_ai {
namespace {

namespace fs = std::filesystem;
using testing::Env;
using testing::Exit;
using testing::RunProgram;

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

  Exit help_json = RunProgram({"--help", "--json"}, env());
  EXPECT_EQ(help_json.Status, 1);
  EXPECT_EQ(help_json.Err, "use --help on its own\n");
  EXPECT_TRUE(homeEmpty());
}

TEST_F(ProgramTest, HelpAndVersionTouchNoProfile) {
  Exit help = RunProgram({"--help"}, env());
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Out, Usage());
  EXPECT_EQ(help.Out.substr(0, help.Out.find('\n')),
            "Usage: quarn-remote-client-ai [--as PROFILE] [--json] [--target COMPUTER] COMMAND");
  EXPECT_EQ(help.Err, "");

  Exit version = RunProgram({"--version"}, env());
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out, buildinfo::Summary() + "\n");
  EXPECT_TRUE(homeEmpty());
}

// The usage names the command forms in the order of the command table.
TEST(UsageTest, ListsTheCommandFormsInOrder) {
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
    auto found = usage.find(std::string("\n  ") + form, at);
    ASSERT_NE(found, std::string::npos) << form;
    at = found + 1;
  }
}

TEST(InstallTest, InstallsTheProgramInBin) {
  testkit::TempDir prefix;
  const std::string command = std::string("'") + QUARN_CMAKE + "' -DCMAKE_INSTALL_PREFIX='" +
                              prefix.Path().string() + "' -P '" + QUARN_AI_INSTALL_SCRIPT +
                              "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path installed = prefix / "bin" / "quarn-remote-client-ai";
  ASSERT_TRUE(fs::exists(installed));
  testing::Env env;
  Exit version = RunProgram({"--version"}, env);
  ASSERT_EQ(version.Status, 0);
  const std::string display = buildinfo::Display();
  const std::string word = display.substr(0, display.find(' '));
  EXPECT_EQ(version.Out.substr(0, version.Out.find(' ')), word);
  // The installed copy is the same program.
  std::string run = "'" + installed.string() + "' --version";
  FILE* p = ::popen(run.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), version.Out);
}

}  // namespace
}  // namespace quarn::remote_client_ai
