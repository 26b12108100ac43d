// The viewer's resident memory and threads over a long session, run by hand
// (not part of the test suite):
//
//   unshare -n sh -c 'ip link set lo up && exec scripts/with-wayland \
//     build/<dir>/client/cmd/quarn-remote-client/viewer_memory_bench \
//     build/<dir>/bin/quarn-remote-client [seconds] [--gpu]
//     [--reconnect] [--two-windows]'
//
// It logs the program's own identity in at the fake relay (so the LAN gate
// lets the dial through), plays the moving test picture from the fake agent,
// runs the program as a diagnostic run of `seconds` (60 by default) and
// prints its VmRSS and its threads (/proc/<pid>/task, counted by name) every
// 5 s. The software picture is used unless --gpu; --reconnect leaves the
// agent's control channel silent, so the session ends and is redialled
// every 10 s or so. --two-windows runs the program as a user does instead,
// with the Computers window beside the session window, and ends it after
// `seconds`.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/viewer_process_test_util.h"
#include "internal/testkit/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quarn;

// The threads of `pid` by name ("name×count" in name order) and their number.
std::string threadCensus(pid_t pid, int& total) {
  total = 0;
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
    ++total;
  }
  std::string out;
  for (const auto& [name, count] : names) {
    out += " " + name + (count > 1 ? "x" + std::to_string(count) : "");
  }
  return out;
}

int run(const std::string& program, int seconds, bool gpu, bool reconnect, bool two_windows) {
  testkit::TempDir dir;
  const fs::path state = dir.Path() / "state";
  relay::testing::FakeViewerRelay relay;
  if (auto st = remote_client::testing::LogInAtRelay(state, relay); !st) {
    std::fprintf(stderr, "relay login: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto video = std::make_shared<remote_client::testing::VideoSource>();
  std::string unavailable;
  if (auto st = video->Encode(unavailable); !st || !unavailable.empty()) {
    std::fprintf(stderr, "no H.264 encoder: %s\n",
                 st ? unavailable.c_str() : st.error().Message().c_str());
    return 1;
  }
  transport::testing::FakeAgentOptions options;
  options.ByRole[proto::ChannelRole::kVideo].Script =
      [video](transport::testing::FakeAgentChannel& ch) { video->Play(ch); };
  // The control channel answers the viewer's pings as an agent does: a
  // channel silent for 10 s ends the session. With `reconnect` it stays
  // silent, so the viewer redials every 10 s or so.
  if (!reconnect) {
    options.ByRole[proto::ChannelRole::kControl].Script =
        remote_client::testing::PongingControl(video);
  }
  transport::testing::FakeAgent agent(std::move(options));

  const std::string report = (dir.Path() / "report.json").string();
  std::vector<std::string> args = {program, "--state-dir", state.string(), "--address",
                                   agent.Address()};
  if (!two_windows) {
    for (const std::string& a :
         {std::string("--seconds"), std::to_string(seconds), std::string("--report"), report}) {
      args.push_back(a);
    }
  }
  if (!gpu) args.push_back("--debug-software-picture");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::printf("seconds  VmRSS(KiB)  threads\n");
  for (int t = 5;; t += 5) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    const long rss = remote_client::testing::ResidentKiB(pid);
    int threads = 0;
    const std::string census = threadCensus(pid, threads);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::printf("exit %d after %d s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, t);
      break;
    }
    if (rss >= 0) std::printf("%7d  %10ld  %7d %s\n", t, rss, threads, census.c_str());
    std::fflush(stdout);
    if (two_windows && t >= seconds) {
      // As a desktop's log-out: every window closes and the viewer ends.
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      break;
    }
  }
  video->Stop = true;
  std::ifstream in(report);
  std::printf("%s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: viewer_memory_bench PROGRAM [seconds] [--gpu] [--reconnect] "
                 "[--two-windows]\n");
    return 2;
  }
  const int seconds = argc > 2 && argv[2][0] != '-' ? std::atoi(argv[2]) : 60;
  bool gpu = false;
  bool reconnect = false;
  bool two_windows = false;
  for (int i = 2; i < argc; ++i) {
    gpu = gpu || std::string(argv[i]) == "--gpu";
    reconnect = reconnect || std::string(argv[i]) == "--reconnect";
    two_windows = two_windows || std::string(argv[i]) == "--two-windows";
  }
  return run(argv[1], seconds > 0 ? seconds : 60, gpu, reconnect, two_windows);
}
