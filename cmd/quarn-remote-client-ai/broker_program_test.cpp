// The broker as the built program starts it: in the background, in a
// session of its own, found again through broker.json.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/broker_test_util.h"
#include "cmd/quarn-remote-client-ai/loopback_http.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "cmd/quarn-remote-client-ai/run.h"
#include "internal/base/context.h"
#include "internal/base/files.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::Exit;
using testing::RunProgram;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BrokerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
  }
  // Every broker a test started is stopped, so that none outlives the test.
  void TearDown() override {
    const int pid = brokerPID();
    (void)Call(base::Context::Background(), profile_, Request{.Operation = "stop"});
    for (int i = 0; i < 500 && pid > 0 && running(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(pid > 0 && running(pid)) << "the broker did not stop";
  }

  Env env() const { return {{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}}; }

  // The process ID of this home's broker, or 0.
  int brokerPID() const {
    const std::string cmdline =
        std::string(testing::kProgram) + '\0' + "--as" + '\0' + "default" + '\0' + "_broker" + '\0';
    const std::string home = "HOME=" + home_.Path().string() + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (fileText(entry.path() / "cmdline") != cmdline) continue;
      if (("\0" + fileText(entry.path() / "environ")).find('\0' + home) == std::string::npos) {
        continue;
      }
      return std::stoi(name);
    }
    return 0;
  }
  // Fields of /proc/PID/stat after the command name.
  static std::vector<std::string> stat(int pid) {
    const std::string text = fileText("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
  }
  static bool running(int pid) {
    auto fields = stat(pid);
    return !fields.empty() && fields[0] != "Z";
  }

  testing::PrivateHome home_;
  Profile profile_;
};

TEST_F(BrokerProgramTest, ComputersStartsADetachedBrokerThatLaterCommandsReach) {
  Exit computers = RunProgram({"computers"}, env());
  EXPECT_EQ(computers.Status, 1);
  EXPECT_NE(computers.Err.find(" \u00b7 computers \u00b7 error\n"
                               "this AI profile needs login\n"),
            std::string::npos)
      << computers.Err;
  const int pid = brokerPID();
  ASSERT_GT(pid, 0);
  // state, parent, process group, session, terminal
  auto fields = stat(pid);
  ASSERT_GE(fields.size(), 5u);
  EXPECT_EQ(fields[3], std::to_string(pid)) << "leads its own session";
  EXPECT_EQ(fields[4], "0") << "has no terminal";

  // A proxy in the environment is not used for the loopback broker.
  Env proxied = env();
  for (const char* var : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "HTTP_PROXY"}) {
    proxied[var] = "http://127.0.0.1:9";
  }
  Exit status = RunProgram({"status"}, proxied);
  EXPECT_EQ(status.Status, 0);
  EXPECT_EQ(status.Out, "disconnected\n");
  Exit shot = RunProgram({"shot"}, proxied);
  EXPECT_EQ(shot.Status, 1);
  EXPECT_EQ(shot.Err.substr(shot.Err.find('\n') + 1), "there is no running AI session\n");
  // The broker wrote both lines.
  EXPECT_EQ(fileText(home_.WorkDir() / "actions.log"),
            computers.Err.substr(0, computers.Err.find('\n') + 1) +
                status.Err.substr(0, status.Err.find('\n') + 1) +
                shot.Err.substr(0, shot.Err.find('\n') + 1));

  // A broker that cannot open its profile says nothing either.
  Exit bad = RunProgram({"--as", "Bad", "_broker"}, env());
  EXPECT_EQ(bad.Status, 1);
  EXPECT_EQ(bad.Out + bad.Err, "");

  // A second broker for the profile leaves at once and quietly.
  Exit second = RunProgram({"_broker"}, env());
  EXPECT_EQ(second.Status, 0);
  EXPECT_EQ(second.Out + second.Err, "");
  EXPECT_EQ(brokerPID(), pid);

  // A killed broker leaves its broker.json; the next command that opens a
  // session starts a new broker, which writes its own.
  BrokerAddress before;
  ASSERT_TRUE(ReadProfileJSON(profile_, kBrokerFile, before));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 500 && running(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(RunProgram({"status"}, env()).Out, "disconnected\n");
  EXPECT_EQ(RunProgram({"computers"}, env()).Status, 1);
  const int restarted = brokerPID();
  EXPECT_GT(restarted, 0);
  EXPECT_NE(restarted, pid);
  BrokerAddress after;
  ASSERT_TRUE(ReadProfileJSON(profile_, kBrokerFile, after));
  EXPECT_NE(after.Token, before.Token);
}

TEST_F(BrokerProgramTest, AStaleBrokerFileIsReplacedByANewBroker) {
  std::string free_address;
  {
    auto l = base::ListenTCP("127.0.0.1", 0);
    free_address = "127.0.0.1:" + std::to_string((*l)->Port());
  }
  const BrokerAddress stale{free_address, std::string(64, 'a'), std::string(64, 'b')};
  ASSERT_TRUE(SaveProfileJSON(profile_, kBrokerFile, stale));
  const auto start = std::chrono::steady_clock::now();
  auto st = internal::startBrokerWith(base::Context::Background(), profile_, testing::kProgram,
                                      base::RealClock());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  BrokerAddress fresh;
  ASSERT_TRUE(ReadProfileJSON(profile_, kBrokerFile, fresh));
  EXPECT_NE(fresh.Token, stale.Token);
  EXPECT_NE(fresh.Address, stale.Address);
  EXPECT_TRUE(Call(base::Context::Background(), profile_, Request{.Operation = "ping"}));
  // A running broker is left as it is.
  ASSERT_TRUE(internal::startBrokerWith(base::Context::Background(), profile_, "/nonexistent",
                                        base::RealClock()));
}

TEST_F(BrokerProgramTest, ABrokerThatNeverAnswersIsReported) {
  base::FakeClock clock;
  // A program that starts and does nothing: the polls go on until the
  // limit passes on the fake clock.
  base::Status st = base::Ok();
  std::atomic<bool> done{false};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread starting([&, ctx = ctx] {
    st = internal::startBrokerWith(ctx, profile_, "/bin/true", clock);
    done = true;
  });
  // A start that never ends is cancelled rather than left hanging.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done.load() && std::chrono::steady_clock::now() < limit) {
    if (clock.WaitForSleepers(1, 100ms)) clock.Advance(50ms);
  }
  cancel();
  starting.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the local AI broker did not start");
}

TEST_F(BrokerProgramTest, RunSaysWhenItsFirstOutputCame) {
  // Answers the ping of the broker's start, then the command.
  testing::PinnedServer broker(
      [](base::tls::TLSStream& conn) {
        HTTPRequestReader reader(conn);
        (void)reader.ReadHead();
        auto body = reader.ReadBody(kMaxBrokerRequest);
        BrokerReply reply{.Response = {.Status = "ok"}};
        if (body && body->find("\"Operation\":\"run\"") != std::string::npos) {
          reply.Response = {.Status = "exit", .FirstOutputMS = 1234};
          reply.Line = "the line";
          reply.Shell = {'h', 'i', '\n'};
        }
        (void)WriteHTTPReply(conn, {.Status = 200,
                                    .ContentType = "application/json",
                                    .Body = base::json::Encode(reply) + "\n"});
      },
      4);
  ASSERT_TRUE(SaveProfileJSON(profile_, kBrokerFile,
                              BrokerAddress{broker.Address(), std::string(64, 'a'), broker.Pin()}));
  for (bool json : {false, true}) {
    std::istringstream in;
    std::ostringstream out, err;
    std::vector<std::string> args = {"run", "PC1", "echo hi"};
    if (json) args.push_back("--json");
    EXPECT_EQ(remote_client_ai::Run(args, Streams{in, out, err}), 0);
    if (json) {
      EXPECT_EQ(err.str(), "the line\n");
      EXPECT_EQ(
          out.str(),
          "{\"status\":\"exit\",\"exit_code\":0,\"output\":\"hi\\n\",\"first_output_ms\":1234}\n");
    } else {
      EXPECT_EQ(err.str(), "first output after 1234 ms\nthe line\n");
      EXPECT_EQ(out.str(), "hi\n");
    }
  }
}

}  // namespace
}  // namespace quarn::remote_client_ai
