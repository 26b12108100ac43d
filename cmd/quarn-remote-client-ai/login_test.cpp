// login and logout as a user runs them, against fake relays on loopback.
#include "cmd/quarn-remote-client-ai/login.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/gateway_test_util.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "internal/base/files.h"
#include "internal/relay/endpoint.h"
#include "internal/testkit/results.h"

namespace quarn::remote_client_ai {
namespace {

namespace json = base::json;
using relay::testing::FakeRelayHello;
using relay::testing::FakeViewerRelay;
using relay::testing::FakeViewerRelayOptions;
using testing::ApprovingRelay;
using testing::Exit;
using testing::GatewayAt;
using testing::HelloCount;
using testing::RunProgram;

// Fills the part after # in relay strings built by hand. In the repeated login it is the old pin
// that must be replaced.
const std::string kOtherPin(64, 'c');

// Runs the program with HOME set to a private home and looks at the same profile from the test's
// side. `save` plants a gateway list, `saved` reads it back parsed, and `accountFile` gives the
// raw bytes for checks that parsing would hide.
class LoginProgramTest : public ::testing::Test {
 protected:
  // The commands run here name no profile, so the test has to open the one they fall back to.
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
  }

  testing::Env env() const {
    // XDG_CONFIG_HOME gets no value, so that a setting of the outer environment cannot lead the
    // program away from the private home.
    return {{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  }
  Exit run(const std::vector<std::string>& args) { return RunProgram(args, env()); }

  // A missing file yields an empty string, since nothing can be read from the unopened stream.
  std::string accountFile() const {
    std::ifstream in(profile_.Dir / "account.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A failed ASSERT_TRUE returns from this helper only; the calling test carries on, marked as
  // failed.
  void save(std::vector<Gateway> gateways) {
    ASSERT_TRUE(SaveProfileJSON(profile_, "account.json",
                                AccountSettings{.Gateways = std::move(gateways)}));
  }
  std::vector<Gateway> saved() const { return Settings(profile_).value(); }

  testing::PrivateHome home_;
  Profile profile_;
};

TEST_F(LoginProgramTest, AnApprovedLoginSavesTheGateway) {
  FakeViewerRelay relay(ApprovingRelay());
  Exit e = run({"login", relay.ViewerString(), "boss@example.test/ops/night"});
  EXPECT_EQ(e.Status, 0) << e.Err;
  // Without a label the message falls back to the host.
  EXPECT_EQ(e.Out, "authorized at 127.0.0.1\n");
  EXPECT_NE(e.Err.find("Code 123 456 \u00b7 waiting for approval in your Quarn Zirare viewer (up "
                       "to 2 minutes)\n"),
            std::string::npos)
      << e.Err;
  auto gateways = saved();
  ASSERT_EQ(gateways.size(), 1u);
  EXPECT_EQ(gateways[0].Relay, relay.ViewerString());
  EXPECT_EQ(gateways[0].Account.size(), 43u);
  // An absent label must leave no key in the file, which only the raw text can show.
  EXPECT_EQ(accountFile().find("Label"), std::string::npos) << accountFile();
  auto hellos = relay.Hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].Role, "ai_login");
  EXPECT_EQ(hellos[0].JSON.value("parent", ""), "boss@example.test");
  // The name keeps its own slash, because the account text is split at the first slash after the @
  // only.
  EXPECT_EQ(hellos[0].JSON.value("ai", ""), "ops/night");

  // The code line goes to standard error with --json too.
  e = run({"--json", "login", relay.ViewerString(), "boss@example.test/ops/night", "--via", "lab"});
  EXPECT_EQ(e.Status, 0) << e.Err;
  // The address is the one saved above, so this login renews that entry, and the new label
  // replaces the host in the message.
  EXPECT_NE(e.Out.find("\"detail\":\"authorized at lab\""), std::string::npos) << e.Out;
  EXPECT_NE(e.Err.find("Code 123 456"), std::string::npos) << e.Err;
}

TEST_F(LoginProgramTest, ARepeatedLoginKeepsTheLabelAndThePlace) {
  FakeViewerRelay relay(ApprovingRelay());
  auto endpoint = relay::ParseViewerString(relay.ViewerString()).value();
  // Same host and port as the fake relay but another pin and account: the login has to recognise
  // it by address alone. It stands first in the list, so an entry that was removed and appended
  // again would show up as a changed order.
  Gateway old{.Relay = "127.0.0.1:" + std::to_string(endpoint.Port) + "#" + kOtherPin,
              .Account = std::string(43, 'B'),
              .Label = "lab"};
  Gateway other{.Relay = "relay.example.test:4223#" + kOtherPin, .Account = std::string(43, 'C')};
  save({old, other});
  Exit e = run({"login", relay.ViewerString(), "boss@example.test/ops/night"});
  EXPECT_EQ(e.Status, 0) << e.Err;
  EXPECT_EQ(e.Out, "authorized at lab\n");
  auto gateways = saved();
  ASSERT_EQ(gateways.size(), 2u);
  EXPECT_EQ(gateways[0].Relay, relay.ViewerString());
  EXPECT_EQ(gateways[0].Account, testing::kTestAIAccount);
  EXPECT_EQ(gateways[0].Label, "lab");
  EXPECT_EQ(gateways[1], other);
}

TEST_F(LoginProgramTest, FaultsOfTheCommandAreRefusedBeforeAnyContact) {
  FakeViewerRelay relay(ApprovingRelay());
  const std::string r = relay.ViewerString();
  struct Case {
    std::vector<std::string> Args;
    std::string Want;
  };
  // The rows fail in turn for a missing slash, an empty AI name, a missing @, a label of 6
  // characters, an underscore in the label and a relay string without a pin.
  std::vector<Case> cases = {
      {{"login", r, "boss@example.test"}, "use EMAIL/AI-NAME for the AI account"},
      {{"login", r, "boss@example.test/"}, "use EMAIL/AI-NAME for the AI account"},
      {{"login", r, "ops/night"}, "use EMAIL/AI-NAME for the AI account"},
      {{"login", r, "boss@example.test/ops", "--via", "abcdef"},
       "A short name has at most 5 characters."},
      {{"login", r, "boss@example.test/ops", "--via", "a_b"},
       "A short name uses letters, digits and - only."},
      {{"login", "127.0.0.1:1", "boss@example.test/ops"},
       "the relay string must look like HOST:4223#PIN"},
  };
  for (const auto& c : cases) {
    Exit e = run(c.Args);
    EXPECT_EQ(e.Status, 1) << c.Want;
    EXPECT_NE(e.Err.find(c.Want), std::string::npos) << e.Err;
  }

  // Fills the profile to its limit with addresses other than the relay's, so the next login would
  // need a sixth place.
  std::vector<Gateway> five;
  for (int i = 0; i < 5; ++i) {
    five.push_back({.Relay = "r" + std::to_string(i) + ".example.test:4223#" + kOtherPin,
                    .Account = std::string(43, 'D')});
  }
  save(five);
  Exit e = run({"login", r, "boss@example.test/ops"});
  EXPECT_NE(e.Err.find("this profile already has 5 gateways"), std::string::npos) << e.Err;

  // Covers the cases of the table as well as the full profile: none of them may have reached the
  // relay.
  EXPECT_EQ(relay.Hellos().size(), 0u);
  // The address of one of the five is renewed in place.
  five[2] = GatewayAt(relay);
  // Differs from the account that the relay grants, so the comparison below proves that the entry
  // was really rewritten.
  five[2].Account = std::string(43, 'G');
  save(five);
  e = run({"login", r, "boss@example.test/ops/night"});
  EXPECT_EQ(e.Status, 0) << e.Err;
  five[2].Account = testing::kTestAIAccount;
  // Comparing the whole vector also shows that the other four entries and their order are
  // unchanged.
  EXPECT_EQ(saved(), five);

  // With an empty list logout would normally report success, so the refusal below shows that the
  // lock is taken before the settings are looked at.
  save({});
  // The renewal above did contact the relay, so the count is compared with this value and not with
  // zero.
  const std::size_t hellos = relay.Hellos().size();
  // Stays held to the end of the test, so both commands meet a lock that is already taken.
  auto held = base::files::FileLock::TryAcquire(profile_.Dir / "account.lock");
  ASSERT_TRUE(held);
  e = run({"login", r, "boss@example.test/ops"});
  EXPECT_NE(e.Err.find("this AI profile is in use"), std::string::npos) << e.Err;
  e = run({"logout"});
  EXPECT_NE(e.Err.find("this AI profile is in use"), std::string::npos) << e.Err;
  EXPECT_EQ(relay.Hellos().size(), hellos);
}

TEST_F(LoginProgramTest, TheRelaysRefusalsLeaveTheProfileAsItWas) {
  // An unrelated gateway saved beforehand, so that there is content which a failed login could
  // damage.
  Gateway kept{.Relay = "relay.example.test:4223#" + kOtherPin, .Account = std::string(43, 'C')};
  using Edit = std::function<std::optional<json::Value>(const FakeRelayHello&, json::Value)>;
  // Builds an edit that ignores what the fake relay would have sent and puts a fixed message in
  // its place.
  auto replace = [](json::Value v) -> Edit {
    return [v](const FakeRelayHello&, json::Value) -> std::optional<json::Value> { return v; };
  };
  // `First` is installed for the reply to the hello and `Second` for the answer that follows the
  // pending message; an empty function replaces nothing. `Grant` is the name the viewer approves,
  // while the login asks for ops/night each time.
  struct Case {
    Edit First, Second;
    std::string Grant = "ops/night";
    std::string Want;
  };
  // Only the code "auth" becomes the general refusal text; other failures keep their own message.
  // The third row puts a letter in the approval code, and the last grants a name that differs just
  // in its capital, which must not count as the same AI.
  std::vector<Case> cases = {
      {{},
       replace({{"type", "error"}, {"code", "auth"}}),
       "ops/night",
       "not approved: denied, timed out, unknown name, or no viewer online"},
      {replace({{"type", "ok"}}), {}, "ops/night", "relay sent an unexpected AI login reply"},
      {replace({{"type", "ai_pending"}, {"code", "12a 456"}}),
       {},
       "ops/night",
       "relay sent an unexpected AI login reply"},
      {replace({{"type", "error"}, {"code", "invalid"}}),
       {},
       "ops/night",
       "update this gateway to use the AI client"},
      {{}, {}, "Ops/night", "viewer is not trusted by this computer"},
  };
  for (const auto& c : cases) {
    save({kept});
    const std::string before = accountFile();
    FakeViewerRelayOptions o = ApprovingRelay(c.Grant);
    o.Reply = c.First;
    o.AIAnswer = c.Second;
    FakeViewerRelay relay(std::move(o));
    Exit e = run({"login", relay.ViewerString(), "boss@example.test/ops/night"});
    EXPECT_EQ(e.Status, 1) << c.Want;
    EXPECT_NE(e.Err.find(c.Want), std::string::npos) << e.Err;
    // Compared as bytes, so rewriting the file with equal content in another form would fail too.
    EXPECT_EQ(accountFile(), before) << c.Want;
  }
}

TEST_F(LoginProgramTest, AnInterruptEndsTheApprovalWait) {
  FakeViewerRelayOptions o = ApprovingRelay();
  // Returning no message leaves the login waiting, so that only the signal can end it.
  o.AIAnswer = [](const FakeRelayHello&, json::Value) -> std::optional<json::Value> {
    return std::nullopt;
  };
  FakeViewerRelay relay(std::move(o));
  testing::Child child({"login", relay.ViewerString(), "boss@example.test/ops/night"}, env());
  // The signal may be sent only once the code line has appeared; earlier it could hit the program
  // before the wait began.
  ASSERT_TRUE(child.ReadUntil(
      [](const Exit& e) { return e.Err.find("waiting for approval") != std::string::npos; }));
  child.Signal(SIGINT);
  Exit e = child.Wait();
  EXPECT_EQ(e.Status, 1) << e.Err;
  EXPECT_TRUE(saved().empty());
  // Stronger than an empty list: the login must not have created the file at all.
  EXPECT_FALSE(fs::exists(profile_.Dir / "account.json"));
}

TEST_F(LoginProgramTest, LogoutRevokesTheKeyAtOneGateway) {
  // Nothing saved: nothing to contact.
  Exit e = run({"logout"});
  EXPECT_EQ(e.Status, 0) << e.Err;
  EXPECT_EQ(e.Out, "logged out\n");
  e = run({"logout", "--via", "lab"});
  EXPECT_NE(e.Err.find("this AI profile needs login"), std::string::npos) << e.Err;

  FakeViewerRelay confirming;
  FakeViewerRelayOptions o;
  // Answers ok with the right fingerprint, which the client must still not take for a confirmed
  // logout. The other relay keeps the fake's default behaviour.
  o.Reply = [](const FakeRelayHello& h, json::Value) -> std::optional<json::Value> {
    return json::Value{{"type", "ok"}, {"fingerprint", h.Fingerprint}};
  };
  FakeViewerRelay accepting(std::move(o));
  Gateway lbl = GatewayAt(confirming, "LBL");
  Gateway plain = GatewayAt(accepting);
  save({lbl, plain});

  e = run({"logout"});
  EXPECT_NE(e.Err.find("specify which gateway to log out of with --via GATEWAY"), std::string::npos)
      << e.Err;
  e = run({"logout", "--via", "127.0.0.1"});
  EXPECT_NE(e.Err.find("relay did not confirm AI logout"), std::string::npos) << e.Err;
  // The unconfirmed logout keeps its entry, so the command can be tried again.
  EXPECT_EQ(saved().size(), 2u);
  EXPECT_EQ(HelloCount(accepting, "ai_logout"), 1);

  // Typed in lower case on purpose: the label LBL has to match regardless of case.
  e = run({"logout", "--via", "lbl"});
  EXPECT_EQ(e.Status, 0) << e.Err;
  EXPECT_EQ(e.Out, "logged out of LBL\n");
  EXPECT_EQ(saved(), std::vector<Gateway>{plain});
  EXPECT_EQ(HelloCount(confirming, "ai_logout"), 1);
}

TEST_F(LoginProgramTest, AViaThatMatchesTwoGatewaysIsRefused) {
  // The label of the first gateway equals the host of the second, so one --via text fits both in
  // different ways.
  save({{.Relay = "one.example.test:4223#" + kOtherPin,
         .Account = std::string(43, 'E'),
         .Label = "two"},
        {.Relay = "two:4223#" + kOtherPin, .Account = std::string(43, 'F')}});
  Exit e = run({"logout", "--via", "TWO"});
  EXPECT_NE(e.Err.find("several gateways match \"TWO\"; use --via HOST:PORT"), std::string::npos)
      << e.Err;
  EXPECT_EQ(saved().size(), 2u);
}

// computers through the broker the program starts; the broker is stopped at
// the end.
class ComputersProgramTest : public LoginProgramTest {
 protected:
  // Runs before `home_` is destroyed, so the broker is told to stop while its profile directory
  // still exists. The result is dropped, as there may be no broker to answer.
  void TearDown() override {
    (void)Call(base::Context::Background(), profile_, Request{.Operation = "stop"});
  }
};

TEST_F(ComputersProgramTest, ListsTheComputersOfTheGatewaysThatAnswer) {
  FakeViewerRelayOptions o = ApprovingRelay();
  // Listed in reverse of the expected output, so the test also covers the sorting by name. Each
  // fingerprint has 6 + 58 = 64 characters, and its first six appear as 3fa-9c1 and c2c-2c2.
  o.Listing =
      json::Value::array({testing::ListedComputer("zeta", "c2c2c2" + std::string(58, '2')),
                          testing::ListedComputer("NAME", "3fa9c1" + std::string(58, '0'))});
  FakeViewerRelay listing(std::move(o));
  FakeViewerRelayOptions r = ApprovingRelay();
  r.Reply = [](const FakeRelayHello& h, json::Value v) -> std::optional<json::Value> {
    // Only the viewer role is refused; other roles get the reply the fake had prepared.
    if (h.Role != "viewer") return v;
    return json::Value{{"type", "error"}, {"code", "ai_approval_required"}};
  };
  FakeViewerRelay refusing(std::move(r));

  Exit e = run({"computers"});
  EXPECT_EQ(e.Status, 1);
  EXPECT_NE(e.Err.find("this AI profile needs login"), std::string::npos) << e.Err;

  save({GatewayAt(listing, "LABEL"), GatewayAt(refusing, "other")});
  e = run({"computers"});
  EXPECT_EQ(e.Status, 0) << e.Err;
  EXPECT_EQ(e.Out, "NAME · Quarn 3fa-9c1 · LABEL\nzeta · Quarn c2c-2c2 · LABEL\n");
  // While one gateway answers, the failure of another is not reported; asked for alone with --via,
  // it becomes the result of the command.
  EXPECT_EQ(e.Err.find("other:"), std::string::npos) << e.Err;

  e = run({"computers", "--via", "other"});
  EXPECT_EQ(e.Status, 1);
  EXPECT_NE(e.Err.find("other: this AI device needs approval"), std::string::npos) << e.Err;

  // The second command reused the broker's login at the listing relay.
  EXPECT_EQ(HelloCount(listing, "viewer"), 1);
}

TEST(DeviceNameTest, NamesWSL) {
  const char* before = std::getenv("WSL_DISTRO_NAME");
  std::optional<std::string> saved_value;
  // Copied into a string, because the pointer from getenv may no longer be valid once the
  // environment is changed.
  if (before) saved_value = before;
  ::unsetenv("WSL_DISTRO_NAME");
  const std::string host = DeviceName();
  ::setenv("WSL_DISTRO_NAME", "", 1);
  // An empty variable has to count as unset.
  EXPECT_EQ(DeviceName(), host);
  ::setenv("WSL_DISTRO_NAME", "Ubuntu", 1);
  // Without a host name DeviceName leaves out the prefix as well, so there would be nothing to
  // compare.
  if (!host.empty()) {
    EXPECT_EQ(DeviceName(), "WSL on " + host);
  }
  // The variable belongs to the whole test process, so it is put back for the tests that run
  // later.
  if (saved_value) {
    ::setenv("WSL_DISTRO_NAME", saved_value->c_str(), 1);
  } else {
    ::unsetenv("WSL_DISTRO_NAME");
  }
}

}  // namespace
}  // namespace quarn::remote_client_ai
