// The built program, run as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/pin_lock.h"
#include "client/cmd/quarn-remote-client/signpost.h"
#include "client/cmd/quarn-remote-client/start_test_util.h"
#include "client/cmd/quarn-remote-client/video_source_test_util.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "internal/base/json.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/preferences/window_store.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/links.h"
#include "internal/shellclient/launch_test_util.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/identity.h"
#include "internal/viewerpin/pin.h"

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
// environment as ours), standard input from `in` (else the null device), and
// collects its output; `on_err` sees the standard error collected so far.
Exit runProgram(const Args& args, const std::string& path_list, int in = -1,
                const std::function<void(const std::string&)>& on_err = {}) {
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
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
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
        if (i == 1 && on_err) on_err(result.Err);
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
  // The shell program built beside the viewer comes before one on PATH.
  shellclient::testing::WriteScript(bin() / "quarn-remote-shell", "");
  shellclient::testing::StubTerminal xterm(bin(), "xterm");
  std::string shell = (fs::path(kProgram).parent_path() / "quarn-remote-shell").string();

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

bool isFingerprint(const std::string& out) {
  return out.size() == 65 && out.find_first_not_of("0123456789abcdef") == 64 && out[64] == '\n';
}

TEST_F(ProgramTest, FingerprintPrintsTheIdentityKey) {
  const std::string state = (dir_ / "state").string();
  Exit e = runProgram({"--state-dir", state, "--fingerprint"}, bin());
  EXPECT_EQ(e.Status, 0);
  EXPECT_TRUE(isFingerprint(e.Out)) << e.Out;
  EXPECT_EQ(e.Err, "");
  EXPECT_TRUE(fs::exists(dir_ / "state" / "viewer.pem"));
  EXPECT_FALSE(fs::exists(dir_ / "state" / "computers.sqlite3"));
}

// A terminal for the program's standard input, without echo.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave_ >= 0 && ::tcgetattr(slave_, &t) == 0) {
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(slave_, TCSANOW, &t);
    }
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool Ok() const { return slave_ >= 0; }
  int In() const { return slave_; }
  // Types `text` once the program has asked for the PIN: typed earlier, the
  // terminal would still read it line by line.
  std::function<void(const std::string&)> TypeAtPrompt(std::string text) {
    return [this, text, typed = false](const std::string& err) mutable {
      if (typed || err.find(kPinPrompt) == std::string::npos) return;
      typed = true;
      Type(text);
    };
  }
  void Type(std::string_view text) {
    EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(ProgramTest, ASetPinLocksEvenTheFingerprint) {
  const fs::path state = dir_ / "state";
  ASSERT_TRUE(viewerpin::Enable(state, "1234", "1234"));
  const Args args = {"--state-dir", state.string(), "--fingerprint"};

  // No terminal to ask on: the viewer does not start.
  Exit e = runProgram(args, bin());
  EXPECT_EQ(e.Status, 1);
  EXPECT_EQ(e.Out, "");
  EXPECT_TRUE(testing::DatedLine(e.Err, ErrLockUnavailable.Message())) << e.Err;

  Terminal right;
  ASSERT_TRUE(right.Ok());
  e = runProgram(args, bin(), right.In(), right.TypeAtPrompt("1234\n"));
  EXPECT_EQ(e.Status, 0) << e.Err;
  EXPECT_TRUE(isFingerprint(e.Out)) << e.Out;
  EXPECT_EQ(e.Err.find(kPinPrompt), 0u) << e.Err;

  // Ctrl+D at the prompt: the lock was quit, status 0 and nothing printed.
  Terminal quit;
  ASSERT_TRUE(quit.Ok());
  e = runProgram(args, bin(), quit.In(), quit.TypeAtPrompt("\x04"));
  EXPECT_EQ(e.Status, 0) << e.Err;
  EXPECT_EQ(e.Out, "");
}

// The window runs below need a compositor and send mDNS queries: this runs
// them inside a network namespace of their own (loopback only) with the
// headless compositor of scripts/with-wayland.
TEST(ProgramWindowsTest, RunInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ProgramWindowTest.*", 3, true});
}

// The built program against the fake agent, as a diagnostic run.
class ProgramWindowTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a compositor; ProgramWindowsTest.RunInAHeadlessCompositor runs these";
    }
  }
  void TearDown() override {
    video_->Stop = true;
    agent_.reset();
    relay_.reset();
  }
  // An agent that answers but sends no video, or sends the moving test
  // picture.
  void startAgent(bool video = false) {
    transport::testing::FakeAgentOptions o;
    if (video) {
      o.ByRole[proto::ChannelRole::kVideo].Script =
          [v = video_](transport::testing::FakeAgentChannel& ch) { v->Play(ch); };
    }
    agent_ = std::make_unique<transport::testing::FakeAgent>(std::move(o));
  }
  // Logs the program's own identity in at a fake relay that grants LAN
  // access, as a person would from the settings page; the relay keeps
  // running for the program's gate to ask.
  void logIn() {
    const fs::path state = dir_ / "state";
    auto identity = transport::ViewerIdentity(state, "viewer-host");
    ASSERT_TRUE(identity) << identity.error().Message();
    relay_ = std::make_unique<relay::testing::FakeViewerRelay>();
    auto links = relay::NewLinks(state, "viewer-host", {}, *identity);
    ASSERT_TRUE(links) << links.error().Message();
    const auto st = relay::LogIn(links->get(), base::Context::Background(), 0,
                                 relay_->ViewerString(), "user@example.com", "secret");
    (*links)->Close();
    ASSERT_TRUE(st) << st.error().Message();
    login_hellos_ = relay_->Hellos().size();
  }
  // The program came to the relay with the identity that logged in.
  bool programAskedTheRelay() const {
    const auto hellos = relay_->Hellos();
    for (std::size_t i = login_hellos_; i < hellos.size(); ++i) {
      if (hellos[i].Role == "viewer" || hellos[i].Role == "viewer_policy") return true;
    }
    return false;
  }
  Args diagnostic(const std::string& seconds = "2") {
    return {"--state-dir",
            (dir_ / "state").string(),
            "--address",
            agent_->Address(),
            "--seconds",
            seconds,
            "--report",
            report_.string(),
            "--debug-software-picture"};
  }
  std::string report() const {
    std::ifstream in(report_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // No Computers window came up: nothing was placed under its scope.
  void noComputersWindow() {
    auto store = preferences::NewWindowStore(dir_ / "state" / "computers.sqlite3");
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->Placement("computers").value(), std::nullopt);
  }

  fs::path report_ = dir_ / "r.json";
  std::shared_ptr<testing::VideoSource> video_ = std::make_shared<testing::VideoSource>();
  std::unique_ptr<relay::testing::FakeViewerRelay> relay_;
  std::size_t login_hellos_ = 0;
  std::unique_ptr<transport::testing::FakeAgent> agent_;
};

TEST_F(ProgramWindowTest, ADiagnosticRunWithVideoSucceedsAndWritesItsReport) {
  std::string unavailable;
  const auto encoded = video_->Encode(unavailable);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  logIn();
  startAgent(true);
  Exit e = runProgram(diagnostic("3"), bin());
  EXPECT_EQ(e.Status, 0) << e.Err;
  struct stat info {};
  ASSERT_EQ(::stat(report_.c_str(), &info), 0) << e.Err;
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = report();
  auto parsed = base::json::Parse(text);
  ASSERT_TRUE(parsed) << text;
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Seconds", "Stats", "Peer", "Address", "Status", "Renderer",
                                      "Imported", "Uploaded", "ImportFallbacks",
                                      "GraphicsRecreations", "FullscreenCycles", "Fullscreen"}));
  EXPECT_EQ(text.rfind("{\n  \"Seconds\": ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_GE((*parsed)["Seconds"].get<double>(), 3.0);
  EXPECT_GT((*parsed)["Stats"]["Decoded"].get<int>(), 0);
  EXPECT_EQ((*parsed)["Address"], agent_->Address());
  EXPECT_EQ((*parsed)["Peer"], "key:" + agent_->Key());
  EXPECT_TRUE(programAskedTheRelay());
  noComputersWindow();
}

TEST_F(ProgramWindowTest, AnAgentWithoutVideoEndsTheRunWithItsStatus) {
  logIn();
  startAgent(false);
  Exit e = runProgram(diagnostic(), bin());
  EXPECT_EQ(e.Status, 1) << e.Err;
  EXPECT_NE(e.Err.find("[WINDOW] no video decoded: Connected\n"), std::string::npos) << e.Err;
  EXPECT_TRUE(fs::exists(report_)) << e.Err;
}

// Without a relay login that grants LAN access the gate refuses the direct
// connection: the diagnostic window ends without video, and so does the run.
TEST_F(ProgramWindowTest, ARefusedDiagnosticRunEndsWithItsStatus) {
  startAgent();
  Exit e = runProgram(diagnostic(), bin());
  EXPECT_EQ(e.Status, 1) << e.Err;
  // The gate quotes the relay's reason, the same sentence: it is said once.
  EXPECT_NE(e.Err.find("[WINDOW] no video decoded: Sign in with LAN access to connect\n"),
            std::string::npos)
      << e.Err;
  EXPECT_TRUE(fs::exists(report_)) << e.Err;
  noComputersWindow();

  e = runProgram({"--state-dir", (dir_ / "state").string(), "--address", "   "}, bin());
  EXPECT_EQ(e.Status, 1);
  EXPECT_TRUE(testing::DatedLine(e.Err, "enter a computer hostname or IP")) << e.Err;
}

}  // namespace
}  // namespace quarn::remote_client
