// The built program, run as a user runs it.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/signpost.h"
#include "client/cmd/quarn-remote-client/start_test_util.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/shellclient/launch_test_util.h"
#include "internal/testkit/temp_dir.h"

extern char** environ;

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr const char* kProgram = QUARN_REMOTE_CLIENT_BIN;

struct Exit {
  int Status = -1;
  std::string Out, Err;
};

// Runs the program with `args` and PATH set to `path_list` (the rest of the
// environment as ours), and collects its output.
Exit runProgram(const Args& args, const std::string& path_list) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
  }
  env.push_back("PATH=" + path_list);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Args all = {kProgram};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kProgram, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Exit result;
  if (rc != 0) {
    ADD_FAILURE() << "spawn: " << std::strerror(rc);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int open_fds = 2;
  while (open_fds > 0 && ::poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

class ProgramTest : public ::testing::Test {
 protected:
  fs::path bin() const { return dir_ / "bin"; }
  testkit::TempDir dir_;
};

TEST_F(ProgramTest, ExitStatuses) {
  Exit version = runProgram({"--version", "--codec", "H264"}, bin());
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out, buildinfo::Summary() + "\n");

  Exit codec = runProgram({"--codec", "H264"}, bin());
  EXPECT_EQ(codec.Status, 2);
  EXPECT_TRUE(testing::DatedLine(codec.Err, "--codec must be h264, hevc or av1")) << codec.Err;
  EXPECT_EQ(codec.Out, "");

  Exit unknown = runProgram({"--no-such-option"}, bin());
  EXPECT_EQ(unknown.Status, 2);
  EXPECT_EQ(unknown.Err.rfind("flag provided but not defined: -no-such-option\n", 0), 0u);
  EXPECT_NE(unknown.Err.find(std::string("\n\nUsage of ") + kProgram + ":\n"), std::string::npos);

  Exit help = runProgram({"-help"}, bin());
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Err.rfind(std::string(kSignpost) + "\n\nUsage of " + kProgram + ":\n", 0), 0u)
      << help.Err;
}

TEST_F(ProgramTest, ShellSubcommandStartsTheTerminal) {
  shellclient::testing::WriteScript(bin() / "quarn-remote-shell", "");
  shellclient::testing::StubTerminal xterm(bin(), "xterm");
  std::string shell = (bin() / "quarn-remote-shell").string();

  Exit e = runProgram({"shell", "--admin", "host"}, bin());
  EXPECT_EQ(e.Status, 0);
  EXPECT_EQ(e.Err, "");
  EXPECT_EQ(xterm.Args(), (Args{"-e", shell, "--address", "host", "--admin"}));

  e = runProgram({"shell", "my 'host' $HOME"}, bin());
  EXPECT_EQ(e.Status, 0);
  EXPECT_EQ(xterm.Args(), (Args{"-e", shell, "--address", "my 'host' $HOME"}));
}

TEST_F(ProgramTest, ShellSubcommandWithoutATerminal) {
  shellclient::testing::WriteScript(bin() / "quarn-remote-shell", "");
  Exit e = runProgram({"shell", "host"}, bin());
  EXPECT_EQ(e.Status, 0);
  EXPECT_TRUE(testing::DatedLine(
      e.Err, "no supported terminal was found; run quarn-remote-shell in a terminal"))
      << e.Err;
}

}  // namespace
}  // namespace quarn::remote_client
