// The built program's routes: computers through the relay logins, computers
// outside the home group, and the options that change the LAN route.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/discovery/browser.h"
#include "internal/homegroup/group.h"
#include "internal/homegroup/homegroup_test_util.h"
#include "internal/homegroup/membership.h"
#include "internal/lanaccess/gate.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/frame.h"
#include "internal/relay/link.h"
#include "internal/shellclient/launch_internal.h"
#include "internal/shellclient/shell_program_test_util.h"
#include "internal/shellclient/shellclient_internal.h"
#include "internal/transport/pins.h"

namespace quarn::shellclient {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using relay::testing::FakeViewerRelay;
using testing::ShellProgramFixture;

// What a relay answers to connect requests: the code of a refusal (none:
// the default answer), changed by the test between runs.
class ConnectAnswer {
 public:
  void Refuse(std::string code, int retry_after = 0) {
    std::lock_guard lock(mu_);
    code_ = std::move(code);
    retry_after_ = retry_after;
  }
  std::optional<std::vector<json::Value>> operator()(const json::Value& request) {
    if (request.value("type", "") != "connect") return std::nullopt;
    std::lock_guard lock(mu_);
    ++connects_;
    if (code_.empty()) return std::nullopt;
    json::Value refusal{{"type", "error"}, {"code", code_}};
    if (retry_after_ > 0) refusal["retry_after"] = retry_after_;
    return std::vector<json::Value>{refusal};
  }
  // Connect requests since the last call.
  int Connects() {
    std::lock_guard lock(mu_);
    return std::exchange(connects_, 0);
  }

 private:
  std::mutex mu_;
  std::string code_;
  int retry_after_ = 0;
  int connects_ = 0;
};

class ShellRoutesTest : public ShellProgramFixture {
 protected:
  testkit::PtyOptions separateErrors() {
    testkit::PtyOptions o;
    o.ErrorsToPipe = true;
    return o;
  }
  // A relay that lists the agent and bridges its data sockets to it.
  std::unique_ptr<FakeViewerRelay> relayOfAgent(std::shared_ptr<ConnectAnswer> answer) {
    relay::testing::FakeViewerRelayOptions o;
    o.Agent = agent_->Address();
    o.AgentKey = agent_->Key();
    o.Answer = [answer](const json::Value& request) { return (*answer)(request); };
    return std::make_unique<FakeViewerRelay>(std::move(o));
  }
  std::string relayID(const FakeViewerRelay& relay) {
    return relay::ParseViewerString(relay.ViewerString()).value().Address();
  }
  // Runs the program to its end with a remote shell that exits at once.
  struct Ending {
    int Status = -1;
    std::string Errors;
    bool Opened = false;
  };
  Ending runToEnd(std::vector<std::string> args, testkit::PtyOptions options = {}) {
    options.ErrorsToPipe = true;
    auto p = Start(std::move(args), options);
    Ending end;
    // A session that begins is served until the program has ended.
    std::unique_ptr<transport::testing::FakeShellAgent> shell;
    while (agent_ && p->Wait(std::chrono::milliseconds(0)) < 0) {
      auto accepted =
          transport::testing::FakeShellAgent::Accept(*agent_, {}, std::chrono::milliseconds(100));
      if (!accepted) continue;
      shell = std::move(*accepted);
      end.Opened = shell->WaitFor([&] { return shell->Start().has_value(); });
      (void)shell->Exit(0);
      break;
    }
    end.Status = p->Wait();
    end.Errors = p->Errors();
    return end;
  }

  std::shared_ptr<ConnectAnswer> first_ = std::make_shared<ConnectAnswer>();
  std::shared_ptr<ConnectAnswer> second_ = std::make_shared<ConnectAnswer>();
};

TEST_F(ShellRoutesTest, ARelayComputerOpensThroughTheLoginsInOrder) {
  StartAgent();
  auto one = relayOfAgent(first_);
  auto two = relayOfAgent(second_);
  LogIn(*one, 0);
  LogIn(*two, 1);
  const std::string target = "relay:" + agent_->Key();
  struct {
    std::string First;
    std::string Second;
    int RetryAfter;
    bool Opened;
    int FirstConnects;
    int SecondConnects;
    std::string Errors;
  } cases[] = {
      {"", "", 0, true, 1, 0, ""},
      {"unavailable", "", 0, true, 1, 1, ""},
      {"unavailable", "unavailable", 0, false, 1, 1,
       "Quarn Zirare: The computer is not available through the relay.\n"},
      {"denied", "", 0, false, 1, 0,
       "Quarn Zirare: The computer did not admit this viewer: your email address is not trusted "
       "there.\n"},
      {"throttled", "", 30, false, 1, 0,
       "Quarn Zirare: The computer refused this viewer just now. Try again in 30 seconds.\n"},
  };
  for (const auto& c : cases) {
    first_->Refuse(c.First, c.RetryAfter);
    second_->Refuse(c.Second);
    first_->Connects();
    second_->Connects();
    Ending end = runToEnd({target});
    EXPECT_EQ(end.Opened, c.Opened) << c.First << "/" << c.Second;
    EXPECT_EQ(end.Status, c.Opened ? 0 : 1) << c.First << "/" << c.Second;
    EXPECT_EQ(end.Errors, c.Errors) << c.First << "/" << c.Second;
    EXPECT_EQ(first_->Connects(), c.FirstConnects) << c.First << "/" << c.Second;
    EXPECT_EQ(second_->Connects(), c.SecondConnects) << c.First << "/" << c.Second;
  }

  // The relay the address names, or the viewer's --relay: that login only.
  first_->Refuse("");
  Ending via = runToEnd({target + "@" + relayID(*two)});
  EXPECT_TRUE(via.Opened) << via.Errors;
  EXPECT_EQ(first_->Connects(), 0);
  EXPECT_EQ(second_->Connects(), 1);
  // As the viewer's Shell button starts it for a computer its second tab
  // lists.
  const auto args =
      internal::launchArgs(target, "", false, State().string(), false, "", relayID(*two));
  std::vector<std::string> rest(args.begin(), args.end());
  rest.erase(rest.begin() + 2, rest.begin() + 4);  // Start gives --state-dir itself
  Ending launched = runToEnd(rest);
  EXPECT_TRUE(launched.Opened) << launched.Errors;
  EXPECT_EQ(first_->Connects(), 0);
  EXPECT_EQ(second_->Connects(), 1);

  Ending elsewhere = runToEnd({target + "@other.example:4223"});
  EXPECT_EQ(elsewhere.Status, 1);
  EXPECT_EQ(elsewhere.Errors,
            "Quarn Zirare: This viewer is not logged in at other.example:4223. Log in in the "
            "viewer's Settings.\n");

  // A login that fails ends the run with its sentence; the next relay is
  // not tried.
  one.reset();
  Ending down = runToEnd({target});
  EXPECT_EQ(down.Status, 1);
  EXPECT_EQ(down.Errors.rfind("Quarn Zirare: The relay could not be reached: ", 0), 0u)
      << down.Errors;
  EXPECT_EQ(second_->Connects(), 0);
}

TEST_F(ShellRoutesTest, WithoutARelayLoginARelayComputerIsOutOfReach) {
  StartAgent();
  Ending end = runToEnd({"relay:" + agent_->Key()});
  EXPECT_EQ(end.Status, 1);
  EXPECT_EQ(end.Errors,
            "Quarn Zirare: This viewer is not logged in at a relay. Log in in the viewer's "
            "Settings.\n");
  // Saved logins that cannot be read end the run with why.
  ASSERT_TRUE(base::files::WriteAtomic(State() / relay::kRelayStateFile, "{"));
  end = runToEnd({"relay:" + agent_->Key()});
  EXPECT_EQ(end.Status, 1);
  EXPECT_EQ(end.Errors.rfind("Quarn Zirare: json: ", 0), 0u) << end.Errors;
  EXPECT_EQ(agent_->Connections(), 0);
}

// A computer outside the home group opens only once the user typed trust
// for its fingerprint; anything else keeps the first dial's error.
TEST_F(ShellRoutesTest, AnInterruptDuringTheRelayLoginEndsWithTheCancellation) {
  StartAgent();
  auto silent = std::make_shared<std::atomic<bool>>(false);
  relay::testing::FakeViewerRelayOptions o;
  o.Reply = [silent](const relay::testing::FakeRelayHello&,
                     json::Value reply) -> std::optional<json::Value> {
    if (silent->load()) return std::nullopt;
    return reply;
  };
  FakeViewerRelay relay(std::move(o));
  LogIn(relay, 0);
  silent->store(true);  // the run's login waits for an answer that never comes
  const std::size_t before = relay.Hellos().size();
  auto p = Start({"relay:" + agent_->Key()}, separateErrors());
  for (int i = 0; i < 1000 && relay.Hellos().size() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(relay.Hellos().size(), before);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->Errors(), "Quarn Zirare: context canceled\n");
}

TEST_F(ShellRoutesTest, AComputerOutsideTheHomeGroupIsTrustedByTheUser) {
  LogIn();
  StartAgent();
  const std::string prompt = "Computer outside your home group. Verify fingerprint " +
                             agent_->Key() + " and type trust to connect: ";
  const std::string refused =
      "Quarn Zirare: Review the fingerprint for outside:service:pc1: " + agent_->Key();
  const std::vector<std::string> args = {"--identity", "outside:service:pc1", agent_->Address()};
  for (std::string answer : {"Trust\r", " trust\r", "trust \r"}) {
    auto p = Start(args);
    ASSERT_TRUE(p->WaitForOutput(prompt)) << p->Output();
    p->Type(answer);
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_NE(p->Output().find(refused), std::string::npos) << answer << p->Output();
  }
  testkit::PtyOptions piped = separateErrors();
  piped.InputFromPipe = true;
  auto p = Start(args, piped);
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->Errors().rfind(refused, 0), 0u) << p->Errors();  // no terminal, no prompt

  transport::Pins pins(State() / "fingerprints");
  EXPECT_FALSE(fs::exists(pins.PinPath("outside:service:pc1")));
  p = Start(args);
  ASSERT_TRUE(p->WaitForOutput(prompt)) << p->Output();
  p->Type("trust\r");
  auto shell = Shell();
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->WaitFor([&] { return shell->Start().has_value(); }));
  ASSERT_TRUE(shell->Exit(0));
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_TRUE(fs::exists(pins.PinPath("outside:service:pc1")));
  // Pinned now: the next run opens without asking.
  Ending again = runToEnd(args);
  EXPECT_TRUE(again.Opened) << again.Errors;
}

// A relay named for a LAN computer: no home group (a damaged file does not
// matter), no trust prompt, and its own certificate, not one the policy
// query brought.
TEST_F(ShellRoutesTest, ANamedRelayLeavesTheHomeGroupOut) {
  LogIn();
  transport::testing::FakeAgentOptions o;
  o.RequestClientCertificate = true;
  StartAgent(std::move(o));
  ASSERT_TRUE(base::files::WriteAtomic(State() / homegroup::kHomeFile, "damaged"));
  const std::string id = relayID(*relay_);

  Ending plain = runToEnd({agent_->Address()});
  EXPECT_EQ(plain.Status, 1);
  EXPECT_EQ(plain.Errors, "Quarn Zirare: invalid saved home group membership\n");

  const base::Bytes saved = relay::LoadViewerState(State()).value().Certificate;
  auto p = Start({"--relay", id, "--identity", "outside:service:pc1", agent_->Address()},
                 separateErrors());
  auto shell = Shell();
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->WaitFor([&] { return shell->Start().has_value(); }));
  ASSERT_FALSE(shell->Data().ClientCertificates().empty());
  EXPECT_EQ(shell->Data().ClientCertificates().front(), saved);
  EXPECT_EQ(shell->Control().ClientCertificates().front(), saved);
  ASSERT_TRUE(shell->Exit(0));
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Errors(), "");

  // Without it, the policy query's fresh certificate is the one presented.
  fs::remove(State() / homegroup::kHomeFile);
  p = Start({agent_->Address()}, separateErrors());
  shell = Shell();
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->WaitFor([&] { return shell->Start().has_value(); }));
  ASSERT_FALSE(shell->Data().ClientCertificates().empty());
  EXPECT_NE(shell->Data().ClientCertificates().front(), saved);
  ASSERT_TRUE(shell->Exit(0));
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(ShellRoutesTest, TheOfflinePasswordIsAskedOncePerRun) {
  LogIn();
  StartAgent();
  lanaccess::Gate setter;
  setter.Directory = State().string();
  setter.Policy = [this, identity = Identity()](const base::Context& ctx) {
    return relay::SavedPolicy(ctx, State(), identity);
  };
  const std::string password = "correct horse battery staple";
  ASSERT_TRUE(setter.SetPassword(base::Context::Background(), password));
  relay_.reset();  // relay 1 cannot be reached from now on

  auto p = Start({"--admin", agent_->Address()});
  ASSERT_TRUE(p->WaitForOutput("Offline admin password: ")) << p->Output();
  p->Type(password + "\r");
  auto shell = Shell();
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->WaitFor([&] { return shell->Start().has_value(); }));
  ASSERT_TRUE(shell->Exit(0));
  EXPECT_EQ(p->Wait(), 0) << p->Output();
  const std::string out = p->Output();
  EXPECT_EQ(out.find("Offline admin password: "), out.rfind("Offline admin password: ")) << out;
}

TEST_F(ShellRoutesTest, APlaintextDialOnlyWithoutTheHomeGroup) {
  LogIn();
  // A plain TCP listener stands for an agent in diagnostic mode.
  auto listener = base::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string address = "127.0.0.1:" + std::to_string((*listener)->Port());

  Ending outside = runToEnd({"--debug-no-tls", "--identity", "outside:service:pc1", address});
  EXPECT_EQ(outside.Errors, "Quarn Zirare: invalid home group route\n");

  const auto now = std::chrono::system_clock::now();
  testkit::Cert root = testkit::MakeCert(homegroup::testing::RootSpec());
  auto group = homegroup::ParseGroup(homegroup::testing::GroupFile(root), now);
  ASSERT_TRUE(group);
  auto issued = (*group)->Issue(homegroup::Purpose::kClientAuth, now, Identity());
  ASSERT_TRUE(issued);
  ASSERT_TRUE(homegroup::Save(State(), homegroup::kHomeFile, issued->RootDER, issued->MemberDER));
  Ending member = runToEnd({"--debug-no-tls", address});
  EXPECT_EQ(member.Errors, "Quarn Zirare: invalid home group route\n");

  // With --relay there is no home group, nor without the file: the hello
  // goes out in clear.
  const std::vector<std::string> plain[] = {
      {"--debug-no-tls", "--relay", relayID(*relay_), address}, {"--debug-no-tls", address}};
  for (const auto& args : plain) {
    if (args.size() == 2) fs::remove(State() / homegroup::kHomeFile);
    auto p = Start(args, separateErrors());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto conn = (*listener)->Accept(ctx);
    cancel();
    ASSERT_TRUE(conn) << conn.error().Message();
    auto hello = proto::ReadMsg(**conn);
    ASSERT_TRUE(hello) << hello.error().Message();
    const auto* h = proto::MessageAs<proto::Hello>(*hello);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Kind, proto::SessionKind::kShell);
    EXPECT_EQ(h->Role, proto::ChannelRole::kVideo);
    (void)(*conn)->Close();
    EXPECT_EQ(p->Wait(), 1);
  }
}

// A pseudo-address whose key is not 64 characters long is a LAN name: the
// gate refuses it here, where a relay computer would need a relay login.
TEST(ShellRunTest, AShortRelayKeyIsALANName) {
  testkit::TempDir dir;
  Options options;
  options.Directory = dir.Path().string();
  options.Target = "relay:" + std::string(63, 'a');
  internal::Environment env;
  env.In = env.Out = env.Err = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  env.Browse = []() -> base::Result<std::unique_ptr<discovery::Browser>> {
    return base::Fail("no LAN here");
  };
  RunExit end = internal::run(base::Context::Background(), options, env);
  ::close(env.In);
  ASSERT_TRUE(end.Err);
  EXPECT_EQ(end.Err->Message().rfind("Sign in with LAN access to connect", 0), 0u)
      << end.Err->Message();
}

}  // namespace
}  // namespace quarn::shellclient
