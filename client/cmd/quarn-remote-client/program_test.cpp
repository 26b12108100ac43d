// The built program, run as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/pin_lock.h"
#include "client/cmd/quarn-remote-client/signpost.h"
#include "client/cmd/quarn-remote-client/start_test_util.h"
#include "client/cmd/quarn-remote-client/video_source_test_util.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "internal/base/json.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/computers/store.h"
#include "internal/preferences/window_store.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"
#include "internal/proto/system_profile.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/links.h"
#include "internal/shellclient/launch_test_util.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/identity.h"
#include "internal/viewerpin/pin.h"
#include "internal/viewerpin/pin_test_util.h"

extern char** environ;

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr const char* kProgram = QUARN_REMOTE_CLIENT_BIN;

struct Exit {
  int Status = -1;
  std::string Out, Err;
};

// A started program whose output is still to be collected.
struct Started {
  pid_t Pid = -1;
  int Out = -1;
  int Err = -1;
};

// The home directory of the programs the tests start: the viewer makes its
// Sync folder there, never in the home of whoever runs the tests.
const std::string& programHome() {
  static const testkit::TempDir kProgramHome;
  static const std::string kProgramHomePath = kProgramHome.Path().string();
  return kProgramHomePath;
}

// Starts the program with `args` and PATH set to `path_list` (the rest of the
// environment as ours, with `more_env` added and HOME a folder of the
// tests' own unless given), standard input from `in` (else the null
// device).
Started startProgram(const Args& args, const std::string& path_list, int in = -1,
                     const std::vector<std::string>& more_env = {}) {
  std::vector<std::string> env{"PATH=" + path_list};
  env.insert(env.end(), more_env.begin(), more_env.end());
  if (std::none_of(env.begin(), env.end(),
                   [](const std::string& e) { return e.starts_with("HOME="); })) {
    env.push_back("HOME=" + programHome());
  }
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto named = [&](const std::string& set) {
      return entry.substr(0, entry.find('=') + 1) == set.substr(0, set.find('=') + 1);
    };
    if (std::none_of(env.begin(), env.end(), named)) env.emplace_back(entry);
  }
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
  if (rc != 0) {
    ADD_FAILURE() << "spawn: " << std::strerror(rc);
    ::close(out[0]);
    ::close(err[0]);
    return {};
  }
  return {pid, out[0], err[0]};
}

// Collects the started program's output until it ends; `on_err` sees the
// standard error collected so far. `usage`, when given, receives the
// program's CPU time, user and system.
Exit collectProgram(const Started& p, const std::function<void(const std::string&)>& on_err = {},
                    std::chrono::microseconds* usage = nullptr) {
  Exit result;
  if (p.Pid < 0) return result;
  pollfd fds[2] = {{p.Out, POLLIN, 0}, {p.Err, POLLIN, 0}};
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
  rusage ru{};
  ::wait4(p.Pid, &status, 0, &ru);
  if (usage != nullptr) {
    *usage = std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  }
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Kills a program whose end a test no longer collects: a test that stops
// at a failed assertion would otherwise wait for it in the destructor of
// the future that collects it. Declared after that future.
class StopUncollected {
 public:
  StopUncollected(const Started& p, std::future<Exit>& exit) : p_(p), exit_(exit) {}
  StopUncollected(const StopUncollected&) = delete;
  StopUncollected& operator=(const StopUncollected&) = delete;
  ~StopUncollected() {
    if (p_.Pid > 0 && exit_.valid() &&
        exit_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ::kill(p_.Pid, SIGKILL);
    }
  }

 private:
  const Started& p_;
  std::future<Exit>& exit_;
};

// Runs the program and collects its output (startProgram, collectProgram).
Exit runProgram(const Args& args, const std::string& path_list, int in = -1,
                const std::function<void(const std::string&)>& on_err = {}) {
  return collectProgram(startProgram(args, path_list, in), on_err);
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
  {
    // The program derives at the real count.
    viewerpin::PinRounds real(viewerpin::internal::kIterations);
    ASSERT_TRUE(viewerpin::Enable(state, "1234", "1234"));
  }
  const Args args = {"--state-dir", state.string(), "--fingerprint"};

  // Neither a desktop for the lock window nor a terminal to ask on: the
  // viewer does not start. (SDL may say first why it found no desktop.)
  Exit e = runProgram(args, bin());
  EXPECT_EQ(e.Status, 1);
  EXPECT_EQ(e.Out, "");
  EXPECT_NE(e.Err.find(ErrLockUnavailable.Message()), std::string::npos) << e.Err;

  Terminal right;
  ASSERT_TRUE(right.Ok());
  e = runProgram(args, bin(), right.In(), right.TypeAtPrompt("1234\n"));
  EXPECT_EQ(e.Status, 0) << e.Err;
  EXPECT_TRUE(isFingerprint(e.Out)) << e.Out;
  EXPECT_NE(e.Err.find(kPinPrompt), std::string::npos) << e.Err;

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
  toolkit::testing::RunInHeadlessCompositor({"ProgramWindowTest.*", 8, true});
}

// The system profile the fake agent sends on its control channel.
proto::SystemProfile agentProfile() {
  proto::SystemProfile m;
  m.Schema = 2;
  m.Profile.OS = "Linux";
  m.Profile.CPU = "Agent CPU 9000";
  m.Profile.Networks.push_back(profile::Network{.IPs = {"192.0.2.44"}});
  return m;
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
  // Starts the viewer on `state` with the PIN 2468 set and returns once its
  // lock window shows; `exit` collects the program's end.
  void startLocked(const fs::path& state, Started& p, std::future<Exit>& exit);
  // An agent that answers but sends no video, or sends the moving test
  // picture. With `lock_offer` its control channel offers the lock on end,
  // answers pings and notes the viewer's leaving (LockOnEnd with Ending);
  // with `profile` it sends its system profile first.
  void startAgent(bool video = false, bool lock_offer = false, bool profile = false) {
    transport::testing::FakeAgentOptions o;
    if (video) {
      o.ByRole[proto::ChannelRole::kVideo].Script =
          [v = video_](transport::testing::FakeAgentChannel& ch) { v->Play(ch); };
    }
    if (lock_offer || profile) {
      o.ByRole[proto::ChannelRole::kControl].Script =
          [v = video_, left = left_, lock_offer,
           profile](transport::testing::FakeAgentChannel& ch) {
            if (lock_offer && !ch.Send(proto::LockOffer{})) return;
            if (profile && !ch.Send(agentProfile())) return;
            while (!v->Stop.load()) {
              auto m = ch.Receive(std::chrono::milliseconds(200));
              if (!m) {
                if (base::Is(m.error(), base::ErrTimeout)) continue;
                return;
              }
              if (const auto* ping = proto::MessageAs<proto::Ping>(m->get())) {
                proto::Pong pong;
                pong.ID = ping->ID;
                pong.SentAtMicros = ping->SentAtMicros;
                if (!ch.Send(pong)) return;
              } else if (const auto* end = proto::MessageAs<proto::LockOnEnd>(m->get())) {
                if (!end->Ending) continue;
                // As an agent does: it locks, then ends the session itself.
                left->store(true);
                ch.Close();
                return;
              }
            }
          };
    }
    agent_ = std::make_unique<transport::testing::FakeAgent>(std::move(o));
  }
  // Waits up to `limit` for `done`, polling: the program runs apart.
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The recordings under the program's home ($HOME/Videos/Quarn Zirare).
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "home" / "Videos" / "Quarn Zirare", ec)) {
      files.push_back(e.path());
    }
    return files;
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
  std::shared_ptr<std::atomic<bool>> left_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ProgramWindowTest, ADiagnosticRunWithVideoSucceedsAndWritesItsReport) {
  std::string unavailable;
  const auto encoded = video_->Encode(unavailable);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  logIn();
  startAgent(true);
  // Long enough for a loaded machine to start the program, open its window
  // and decode: the time counts from before the window opens.
  Exit e = runProgram(diagnostic("10"), bin());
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
  EXPECT_GE((*parsed)["Seconds"].get<double>(), 10.0);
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
// The profile writer that the run starts takes the agent's profile from the
// session and has written it when the run ends.
TEST_F(ProgramWindowTest, TheAgentsSystemProfileIsStoredByTheTimeTheRunEnds) {
  logIn();
  startAgent(false, false, true);
  // The time counts from before the window opens: a loaded machine needs
  // the margin for the profile to arrive.
  Exit e = runProgram(diagnostic("10"), bin());
  EXPECT_NE(e.Err.find("no video decoded: Connected"), std::string::npos) << e.Err;
  auto store = computers::Store::Open(dir_ / "state" / "computers.sqlite3");
  ASSERT_TRUE(store) << store.error().Message();
  const std::string key = "key:" + agent_->Key();
  ASSERT_TRUE((*store)->BindProfileAliases(key, {"probe"}));
  auto stored = (*store)->ProfilesForAliases({"probe"});
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->count("probe"), 1u) << e.Err;
  EXPECT_EQ(stored->at("probe").Key, key);
  EXPECT_EQ(stored->at("probe").Profile.CPU, "Agent CPU 9000");
}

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
  // After the start's own lines (folder sync's), the error ends the run.
  const std::string last = e.Err.substr(e.Err.rfind('\n', e.Err.size() - 2) + 1);
  EXPECT_TRUE(testing::DatedLine(last, "enter a computer hostname or IP")) << e.Err;
}

// What ffprobe says of the first video stream of `file`, frames counted.
std::string probeRecording(const fs::path& file) {
  const std::string command =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,nb_read_frames -of default=noprint_wrappers=1 '" +
      file.string() + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) out += "(ffprobe failed)";
  return out;
}

// The titles of the compositor's windows, as its tree lists them.
std::string compositorWindowTitles() {
  std::string out;
  FILE* f = ::popen(
      "swaymsg -s \"$(ls \"$XDG_RUNTIME_DIR\"/sway-ipc.*.sock | head -1)\" -t get_tree -r "
      "2>/dev/null | grep '\"name\": \"Quarn'",
      "r");
  if (f == nullptr) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  return out;
}

// Ctrl+C in a terminal, or a desktop's log-out: every window closes as the
// user would close it (the session left, the recording finished) and the
// viewer ends with status 0.
TEST_F(ProgramWindowTest, ASignalClosesEveryWindowAndEndsTheViewer) {
  std::string unavailable;
  const auto encoded = video_->Encode(unavailable);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  if (!QUARN_REMOTE_CLIENT_TEST_HOOKS) GTEST_SKIP() << "built without QUARN_TEST_FEED";
  logIn();
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    left_->store(false);
    fs::remove_all(dir_ / "home");
    startAgent(true, true);
    // A normal run: the Computers window and the session window.
    const Started p = startProgram({"--state-dir", (dir_ / "state").string(), "--address",
                                    agent_->Address(), "--debug-software-picture"},
                                   bin(), -1,
                                   {"HOME=" + (dir_ / "home").string(), "QUARN_TEST_RECORD=1",
                                    "QUARN_TEST_LEAVE_WAIT_MS=20000"});
    auto exit = std::async(std::launch::async, [&] { return collectProgram(p); });
    StopUncollected stop(p, exit);
    const bool recording = waitFor([&] { return !recordings().empty(); }, 30s);
    const std::uint64_t sent = video_->Sent.load();
    waitFor([&] { return video_->Sent.load() > sent + 30; }, 10s);  // a second of it recorded
    ASSERT_EQ(::kill(p.Pid, sig), 0);
    // The leave's waits for the agent are 20 s each here: the agent ends the
    // session at once, so the viewer must not sit through them. A loaded
    // machine's whole end takes a few seconds.
    ASSERT_EQ(exit.wait_for(15s), std::future_status::ready);
    const Exit e = exit.get();
    ASSERT_TRUE(recording) << e.Err;
    EXPECT_EQ(e.Status, 0) << e.Err;
    EXPECT_TRUE(left_->load()) << "the agent saw no session end\n" << e.Err;
    {
      // The Computers window wrote its place as it closed.
      auto store = preferences::NewWindowStore(dir_ / "state" / "computers.sqlite3");
      ASSERT_TRUE(store);
      EXPECT_NE((*store)->Placement("computers").value(), std::nullopt);
    }
    const auto files = recordings();
    ASSERT_EQ(files.size(), 1u) << e.Err;
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) continue;
    const std::string probed = probeRecording(files[0]);
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    EXPECT_EQ(probed.find("nb_read_frames=0"), std::string::npos) << probed;
    EXPECT_EQ(probed.find("failed"), std::string::npos) << probed;
    agent_.reset();
  }
  // The diagnostic run ends with its own status: no video decoded here.
  startAgent(false);
  const Started p = startProgram(diagnostic("60"), bin());
  auto exit = std::async(std::launch::async, [&] { return collectProgram(p); });
  StopUncollected stop(p, exit);
  // The window has taken the session once its title names the agent; a
  // signal before that ends a dial that never started a window.
  ASSERT_TRUE(waitFor(
      [] { return compositorWindowTitles().find("agent-host") != std::string::npos; }, 60s));
  ASSERT_EQ(::kill(p.Pid, SIGTERM), 0);
  ASSERT_EQ(exit.wait_for(60s), std::future_status::ready);
  const Exit e = exit.get();
  EXPECT_EQ(e.Status, 1) << e.Err;
  EXPECT_NE(e.Err.find("[WINDOW] no video decoded: "), std::string::npos) << e.Err;
  EXPECT_TRUE(fs::exists(report_)) << e.Err;
}

// A second signal while the windows still close ends the viewer at once.
TEST_F(ProgramWindowTest, ASecondSignalDuringASlowCleanUpEndsTheViewerAtOnce) {
  if (!QUARN_REMOTE_CLIENT_TEST_HOOKS) GTEST_SKIP() << "built without QUARN_TEST_FEED";
  logIn();
  startAgent(false);
  const Started p =
      startProgram({"--state-dir", (dir_ / "state").string(), "--address", agent_->Address()},
                   bin(), -1, {"QUARN_TEST_SHUTDOWN_DELAY_MS=30000"});
  auto exit = std::async(std::launch::async, [&] { return collectProgram(p); });
  StopUncollected stop(p, exit);
  waitFor([&] { return !agent_->Hellos().empty(); }, 30s);
  ASSERT_EQ(::kill(p.Pid, SIGTERM), 0);
  EXPECT_EQ(exit.wait_for(1s), std::future_status::timeout) << "no slow clean-up";
  ASSERT_EQ(::kill(p.Pid, SIGTERM), 0);
  // Well below the 30 s clean-up: a loaded machine takes a while to tear a
  // sanitized process down even after _exit.
  ASSERT_EQ(exit.wait_for(15s), std::future_status::ready);
  const Exit e = exit.get();
  EXPECT_EQ(e.Status, 143) << e.Err;
}

// The compositor ends under a running viewer: it runs in a compositor of its
// own (scripts/with-wayland gives its PID), killed by the test.
TEST(ProgramLostDisplaysTest, RunInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ProgramLostDisplayTest.*", 1, true});
}

class ProgramLostDisplayTest : public ProgramWindowTest {};

// The process's CPU time so far, user and system, from /proc/<pid>/stat.
std::chrono::microseconds cpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The fields after the command's closing parenthesis; utime and stime
  // are the 12th and 13th of them.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoll(field);
    if (i == 13) stime = std::stoll(field);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((utime + stime) * 1'000'000 / hz);
}

TEST_F(ProgramLostDisplayTest, ALostCompositorEndsTheViewerWithoutSpinning) {
  const char* compositor = std::getenv("QUARN_WAYLAND_PID");
  ASSERT_NE(compositor, nullptr) << "scripts/with-wayland gives the compositor's PID";
  std::string unavailable;
  const auto encoded = video_->Encode(unavailable);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  // Four seconds of video, then the channel stays open without more: the
  // CPU time measured below is the viewer's end alone, not its decoding.
  video_->MaxFrames = 120;
  logIn();
  startAgent(true);
  const Started p = startProgram({"--state-dir", (dir_ / "state").string(), "--address",
                                  agent_->Address(), "--debug-software-picture"},
                                 bin());
  std::chrono::microseconds cpu_total{};
  auto exit = std::async(std::launch::async, [&] { return collectProgram(p, {}, &cpu_total); });
  StopUncollected stop(p, exit);
  // The session window is on screen with its session attached (its title
  // names the agent), and the video flows.
  ASSERT_TRUE(waitFor(
      [&] {
        return video_->Sent.load() > 30 &&
               compositorWindowTitles().find("agent-host") != std::string::npos;
      },
      60s));
  ASSERT_TRUE(waitFor([&] { return video_->Sent.load() == video_->MaxFrames; }, 60s));
  std::this_thread::sleep_for(500ms);  // the last frames are decoded and drawn
  const auto cpu_before = cpuOf(p.Pid);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(std::atoi(compositor), SIGKILL), 0);
  ASSERT_EQ(exit.wait_for(10s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - killed;
  const Exit e = exit.get();
  EXPECT_EQ(e.Status, 1) << e.Err;
  EXPECT_NE(e.Err.find("[WINDOW] the desktop connection was lost\n"), std::string::npos) << e.Err;
  const auto cpu = cpu_total - cpu_before;
  std::printf(
      "CPU time between the compositor's end and the viewer's: %lld ms in %lld ms\n",
      static_cast<long long>(cpu.count() / 1000),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Leaving the session and stopping the services cost a little, more in a
  // sanitizer build; the video had ended before. A loop spinning on the dead
  // connection would never end on its own, and would burn a core while the
  // 10 s above ran out.
  EXPECT_LT(cpu, 3s) << e.Err;
}

void ProgramWindowTest::startLocked(const fs::path& state, Started& p, std::future<Exit>& exit) {
  {
    // The program derives at the real count.
    viewerpin::PinRounds real(viewerpin::internal::kIterations);
    ASSERT_TRUE(viewerpin::Enable(state, "2468", "2468"));
  }
  p = startProgram({"--state-dir", state.string()}, bin(), -1,
                   {"HOME=" + (dir_ / "home").string()});
  exit = std::async(std::launch::async, [p] { return collectProgram(p); });
  ASSERT_TRUE(
      waitFor([] { return compositorWindowTitles().find("Locked") != std::string::npos; }, 60s));
}

// With a PIN the viewer starts with the lock window alone; the right PIN
// typed there opens the Computers window. Without one no lock window comes.
TEST_F(ProgramWindowTest, TheLockWindowComesFirstAndTheRightPINOpensTheViewer) {
  testing::VirtualKeyboard keyboard;
  ASSERT_NO_FATAL_FAILURE(keyboard.Hold());
  const fs::path state = dir_ / "state";
  Started p;
  std::future<Exit> exit;
  StopUncollected stop(p, exit);
  ASSERT_NO_FATAL_FAILURE(startLocked(state, p, exit));
  std::this_thread::sleep_for(500ms);  // drawn
  if (const char* dir = std::getenv("QUARN_UI_SCREENSHOTS"); dir != nullptr) {
    (void)std::system(("grim '" + std::string(dir) + "/lock-window.png'").c_str());
  }
  const std::string locked = compositorWindowTitles();
  EXPECT_EQ(std::count(locked.begin(), locked.end(), '\n'), 1)
      << "the lock window alone: " << locked;
  EXPECT_EQ(std::system("wtype -s 300 2468 && wtype -k Return"), 0);
  ASSERT_TRUE(waitFor(
      [] {
        const std::string titles = compositorWindowTitles();
        return titles.find("Locked") == std::string::npos && !titles.empty();
      },
      60s));
  ASSERT_EQ(::kill(p.Pid, SIGTERM), 0);
  ASSERT_EQ(exit.wait_for(60s), std::future_status::ready);
  const Exit e = exit.get();
  EXPECT_EQ(e.Status, 0) << e.Err;
  auto store = preferences::NewWindowStore(state / "computers.sqlite3");
  ASSERT_TRUE(store);
  EXPECT_NE((*store)->Placement("computers").value(), std::nullopt) << "the Computers window";
}

// Quit, or the window's close: the viewer ends with status 0 and opens
// nothing else.
TEST_F(ProgramWindowTest, ClosingTheLockWindowEndsTheViewerQuietly) {
  testing::VirtualKeyboard keyboard;
  ASSERT_NO_FATAL_FAILURE(keyboard.Hold());
  const fs::path state = dir_ / "state";
  Started p;
  std::future<Exit> exit;
  StopUncollected stop(p, exit);
  ASSERT_NO_FATAL_FAILURE(startLocked(state, p, exit));
  EXPECT_EQ(std::system("swaymsg -s \"$(ls \"$XDG_RUNTIME_DIR\"/sway-ipc.*.sock | head -1)\" kill "
                        ">/dev/null 2>&1"),
            0);
  ASSERT_EQ(exit.wait_for(60s), std::future_status::ready);
  const Exit e = exit.get();
  EXPECT_EQ(e.Status, 0) << e.Err;
  EXPECT_FALSE(fs::exists(state / "computers.sqlite3")) << "no store was opened";
}

}  // namespace
}  // namespace quarn::remote_client
