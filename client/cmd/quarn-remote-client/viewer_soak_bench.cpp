// A long session of the viewer, run by hand through scripts/soak (not part of
// the test suite):
//
//   unshare -n sh -c 'ip link set lo up && exec scripts/with-wayland \
//     build/<dir>/client/cmd/quarn-remote-client/viewer_soak_bench \
//     build/<dir>/bin/quarn-remote-client [minutes] [--gpu]'
//
// It logs the program's own identity in at the fake relay (so the LAN gate
// lets the dial through), plays a moving 1920x1080 picture at 30 fps from the
// fake agent, and runs the program as a diagnostic run of `minutes` (30 by
// default). Every 60 s the agent is stopped and started again on the same
// port with the same key, so the viewer loses its session and redials. Every
// 10 s it samples the program's resident memory, threads and open
// descriptors. A reconnect's figures are those of the last sample before the
// next restart, when the redial has long settled.
//
// It fails (status 1) when the resident memory grows by more than 10 % after
// the first reconnect, when threads or descriptors grow from one reconnect
// to the next, or when the program fails. The software picture is used
// unless --gpu.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/viewer_process_test_util.h"
#include "internal/base/tls.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quarn;
using namespace std::chrono_literals;

constexpr auto kSoakRestartEvery = 60s;
constexpr auto kSoakSampleEvery = 10s;
constexpr double kSoakRSSGrowth = 1.10;

struct SoakSample {
  int Second = 0;
  long RSS = 0;  // KiB
  int Threads = 0;
  int Descriptors = 0;
};

void printSoakSample(const char* what, const SoakSample& s) {
  std::printf("%-24s %6d s  %8ld KiB  %4d threads  %4d descriptors\n", what, s.Second, s.RSS,
              s.Threads, s.Descriptors);
}

std::unique_ptr<transport::testing::FakeAgent> startSoakAgent(
    const std::shared_ptr<remote_client::testing::VideoSource>& video,
    const base::tls::KeyPair& key, std::uint16_t port) {
  transport::testing::FakeAgentOptions options;
  options.Port = port;
  options.Certificates = {key};
  options.ByRole[proto::ChannelRole::kVideo].Script =
      [video](transport::testing::FakeAgentChannel& ch) { video->Play(ch); };
  options.ByRole[proto::ChannelRole::kControl].Script =
      remote_client::testing::PongingControl(video);
  return std::make_unique<transport::testing::FakeAgent>(std::move(options));
}

int soak(const std::string& program, int minutes, bool gpu) {
  testkit::TempDir dir;
  const fs::path state = dir.Path() / "state";
  relay::testing::FakeViewerRelay relay;
  if (auto st = remote_client::testing::LogInAtRelay(state, relay); !st) {
    std::fprintf(stderr, "relay login: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto video = std::make_shared<remote_client::testing::VideoSource>();
  video->Width = 1920;
  video->Height = 1080;
  std::string unavailable;
  if (auto st = video->Encode(unavailable); !st || !unavailable.empty()) {
    std::fprintf(stderr, "no H.264 encoder: %s\n",
                 st ? unavailable.c_str() : st.error().Message().c_str());
    return 1;
  }
  testkit::CertSpec spec;
  spec.CommonName = "agent-host";
  const testkit::Cert cert = testkit::MakeCert(spec);
  const base::tls::KeyPair key(cert.X509.get(), cert.Key.get());
  auto agent = startSoakAgent(video, key, 0);
  const std::uint16_t port = agent->Port();

  const std::string report = (dir.Path() / "report.json").string();
  std::vector<std::string> args = {program,
                                   "--state-dir",
                                   state.string(),
                                   "--address",
                                   agent->Address(),
                                   "--seconds",
                                   std::to_string(minutes * 60),
                                   "--report",
                                   report};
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
  std::vector<SoakSample> samples;
  std::vector<SoakSample> reconnects;  // the last sample before each restart
  std::optional<int> exit_status;
  auto next_restart = kSoakRestartEvery;
  for (auto t = kSoakSampleEvery;; t += kSoakSampleEvery) {
    if (t > next_restart) {
      // Restart between two samples, then sample once the redial settled.
      std::this_thread::sleep_until(start + next_restart);
      if (!samples.empty() && next_restart > kSoakRestartEvery)
        reconnects.push_back(samples.back());
      agent.reset();
      agent = startSoakAgent(video, key, port);
      std::printf("agent restarted at %lld s\n",
                  static_cast<long long>(std::chrono::seconds(next_restart).count()));
      next_restart += kSoakRestartEvery;
    }
    std::this_thread::sleep_until(start + t);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    SoakSample s{static_cast<int>(std::chrono::seconds(t).count()),
                 remote_client::testing::ResidentKiB(pid),
                 remote_client::testing::ProcEntries(pid, "task"),
                 remote_client::testing::ProcEntries(pid, "fd")};
    if (s.RSS < 0 || s.Threads < 0 || s.Descriptors < 0) continue;  // ending
    samples.push_back(s);
    printSoakSample("sample", s);
    std::fflush(stdout);
  }
  video->Stop = true;
  agent.reset();

  std::printf("\nviewer exit status %d\n", exit_status.value_or(-1));
  bool failed = exit_status.value_or(-1) != 0;
  if (samples.empty()) {
    std::printf("no samples\n");
    return 1;
  }
  printSoakSample("first sample", samples.front());
  if (!reconnects.empty()) printSoakSample("after first reconnect", reconnects.front());
  printSoakSample("last sample", samples.back());
  if (reconnects.empty()) {
    std::printf("FAIL: the run ended before a second agent restart\n");
    return 1;
  }
  const SoakSample& base_line = reconnects.front();
  for (const SoakSample& s : samples) {
    if (s.Second > base_line.Second && s.RSS > base_line.RSS * kSoakRSSGrowth) {
      std::printf("FAIL: resident memory %ld KiB at %d s, more than 10 %% over %ld KiB\n", s.RSS,
                  s.Second, base_line.RSS);
      failed = true;
      break;
    }
  }
  for (std::size_t i = 1; i < reconnects.size(); ++i) {
    const SoakSample& a = reconnects[i - 1];
    const SoakSample& b = reconnects[i];
    if (b.Threads > a.Threads || b.Descriptors > a.Descriptors) {
      std::printf("FAIL: %d threads and %d descriptors at %d s after %d and %d at %d s\n",
                  b.Threads, b.Descriptors, b.Second, a.Threads, a.Descriptors, a.Second);
      failed = true;
    }
  }
  std::printf("%s\n", failed ? "soak FAILED" : "soak passed");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: viewer_soak_bench PROGRAM [minutes] [--gpu]\n");
    return 2;
  }
  const int minutes = argc > 2 && argv[2][0] != '-' ? std::atoi(argv[2]) : 30;
  bool gpu = false;
  for (int i = 2; i < argc; ++i) gpu = gpu || std::string(argv[i]) == "--gpu";
  return soak(argv[1], minutes > 0 ? minutes : 30, gpu);
}
