/*
 * Runs AI login, AI logout and the viewer's machine listing against a fake relay, and checks
 * SystemInfo on its own. approvingRelay sets up a relay that grants the login, and authorize
 * performs one login and records the codes shown. The failure tests start from that working setup
 * and change one answer or input at a time, so the expected error text points to a single check.
 */
#include "internal/relay/ai_login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/relay/ai_test_util.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/trust.h"
#include "internal/relay/viewer.h"
#include "internal/relay/viewer_test_util.h"
#include "internal/relay/wire_internal.h"
#include "internal/testkit/results.h"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// 42 + 1 = 43 characters, and the final 'A' has the value 0, so its two low bits are zero as aiID
// demands.
const std::string kAILoginAccount = std::string(42, 'Q') + "A";

// The name goes only into the grant. authorize asks for "ops/night" by default, so passing another
// name here makes the relay approve a different AI.
testing::FakeViewerRelayOptions approvingRelay(const std::string& name = "ops/night") {
  testing::FakeViewerRelayOptions o;
  o.Email = "boss@example.test";
  o.AIAccount = kAILoginAccount;
  o.AIGrant = testing::grantDER({.Targets = {}, .Name = name, .Account = kAILoginAccount});
  return o;
}

// Codes stays empty if the login fails before the callback is reached.
struct AILoginRun {
  base::Result<std::string> Account;
  std::vector<std::string> Codes;
};

// The capitals in the default address and the line break in the device label are there to be
// cleaned; the first test checks what arrives at the relay.
AILoginRun authorize(const testing::FakeViewerRelay& relay, const testing::ViewerKey& key,
                     std::string_view email = "boss@EXAMPLE.test",
                     std::string_view name = "ops/night") {
  AILoginRun run;
  auto endpoint = ParseViewerString(relay.ViewerString()).value();
  run.Account = AuthorizeAI(base::Context::Background(), endpoint, email, key.ID, name,
                            "desk\nline", [&](const std::string& c) { run.Codes.push_back(c); });
  return run;
}

TEST(AuthorizeAITest, SendsTheAIHelloShowsTheCodeAndReturnsTheAccount) {
  testing::FakeViewerRelay relay(approvingRelay());
  testing::ViewerKey key;
  auto run = authorize(relay, key);
  ASSERT_TRUE(run.Account) << testkit::ErrorText(run.Account);
  EXPECT_EQ(*run.Account, kAILoginAccount);
  // One entry also shows that the callback ran exactly once.
  EXPECT_EQ(run.Codes, std::vector<std::string>{"123 456"});
  auto hellos = relay.Hellos();
  // ASSERT stops the test here, since hellos[0] would be out of range on an empty list.
  ASSERT_EQ(hellos.size(), 1u);
  const json::Value& h = hellos[0].JSON;
  EXPECT_EQ(h.value("role", ""), "ai_login");
  EXPECT_EQ(h.value("ai_parent_login", false), true);
  // The hello carries the address with its domain in lower case, not as the caller typed it.
  EXPECT_EQ(h.value("parent", ""), "boss@example.test");
  EXPECT_EQ(h.value("ai", ""), "ops/night");
  EXPECT_EQ(h.value("name", ""), "deskline");
}

TEST(AuthorizeAITest, RefusesEveryFaultOfTheRelaysAnswers) {
  using Edit =
      std::function<std::optional<json::Value>(const testing::FakeRelayHello&, json::Value)>;
  auto set = [](std::string key, json::Value v) -> Edit {
    // key and v are captured by copy because the returned edit outlives the call to set.
    return [key, v](const testing::FakeRelayHello&, json::Value m) -> std::optional<json::Value> {
      m[key] = v;
      return m;
    };
  };
  // First edits the reply to the hello, Second the answer after the approval wait. An edit left
  // empty keeps the relay's normal message.
  struct Case {
    const char* Name;
    Edit First;
    Edit Second;
    std::string GrantName = "ops/night";
    std::string Want;
  };
  // The cases follow the order of checks in AuthorizeAI. In the short account, 42 characters carry
  // 252 bits, which is 31 whole bytes, so aiID refuses it. "Ops/night" differs from the requested
  // name only in case, and that is enough to fail.
  std::vector<Case> cases = {
      {"first reply ok",
       set("type", "ok"),
       {},
       "ops/night",
       "relay sent an unexpected AI login reply"},
      {"a letter in the code",
       set("code", "12a 456"),
       {},
       "ops/night",
       "relay sent an unexpected AI login reply"},
      {"code without its space",
       set("code", "123456"),
       {},
       "ops/night",
       "relay sent an unexpected AI login reply"},
      {"opener refusal invalid",
       [](const auto&, json::Value) -> std::optional<json::Value> {
         // Replaces the whole message. Only the code "invalid" in reply to the hello turns into
         // the advice to update.
         return json::Value{{"type", "error"}, {"code", "invalid"}};
       },
       {},
       "ops/night",
       "update this gateway to use the AI client"},
      {"refused by the person",
       {},
       [](const auto&, json::Value) -> std::optional<json::Value> {
         // The same kind of error, but after the code was shown: it comes back through frame.Err
         // and keeps the relay's own reason.
         return json::Value{{"type", "error"}, {"code", "auth"}};
       },
       "ops/night",
       "relay refused: auth"},
      {"second reply of another type",
       {},
       set("type", "ok"),
       "ops/night",
       "relay sent an unexpected AI login reply"},
      {"account of 31 bytes",
       {},
       set("account", std::string(42, 'A')),
       "ops/night",
       "relay sent an unexpected AI login reply"},
      {"no ai_parent_login",
       {},
       set("ai_parent_login", false),
       "ops/night",
       "update this gateway to use the AI client"},
      {"another AI's grant", {}, {}, "Ops/night", "viewer is not trusted by this computer"},
      {"another person's certificate",
       {},
       set("email", "eve@example.test"),
       "ops/night",
       "the relay signed the login for another email address"},
  };
  for (const auto& c : cases) {
    auto o = approvingRelay(c.GrantName);
    // An empty std::function tests false, so the default behaviour is left in place.
    if (c.First) o.Reply = c.First;
    if (c.Second) o.AIAnswer = c.Second;
    testing::FakeViewerRelay relay(std::move(o));
    testing::ViewerKey key;
    auto run = authorize(relay, key);
    // EXPECT lets the remaining cases run, and the case name tells which one failed.
    EXPECT_EQ(testkit::ErrorText(run.Account), c.Want) << c.Name;
  }
}

// "boss" has no domain and " ops" starts with a space. The order matters: the first call uses a
// valid name, so only the address can be at fault, and the second the reverse.
TEST(AuthorizeAITest, ChecksAddressAndNameBeforeAnyContact) {
  testing::FakeViewerRelay relay(approvingRelay());
  testing::ViewerKey key;
  EXPECT_EQ(testkit::ErrorText(authorize(relay, key, "boss", "ops").Account),
            "invalid email address");
  EXPECT_EQ(testkit::ErrorText(authorize(relay, key, "boss@example.test", " ops").Account),
            "invalid AI account name");
  // The relay runs throughout, so an empty list shows that both calls failed before sending a
  // hello.
  EXPECT_TRUE(relay.Hellos().empty());
}

TEST(AuthorizeAITest, TheContextsEndStopsTheApprovalWait) {
  auto o = approvingRelay();
  // With no answer, AuthorizeAI stays in its second read until something else ends it.
  o.AIAnswer = [](const auto&, json::Value) -> std::optional<json::Value> { return std::nullopt; };
  testing::FakeViewerRelay relay(std::move(o));
  testing::ViewerKey key;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto endpoint = ParseViewerString(relay.ViewerString()).value();
  auto started = std::chrono::steady_clock::now();
  // Declared outside the callback on purpose. A jthread joins when destroyed, so one local to the
  // callback would cancel before AuthorizeAI had begun to wait.
  std::jthread interrupt;
  auto account = AuthorizeAI(ctx, endpoint, "boss@example.test", key.ID, "ops/night", "desk",
                             [&](const std::string&) {
                               interrupt = std::jthread([c = cancel] {
                                 std::this_thread::sleep_for(50ms);
                                 c();
                               });
                             });
  ASSERT_FALSE(account);
  // The closed socket makes the read fail, yet the caller must see the cancellation and not the
  // socket's error.
  EXPECT_TRUE(base::Is(account.error(), base::ErrCanceled)) << account.error().Message();
  // Far below the 125 s approval wait, so running into the deadline cannot pass for a
  // cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(LogoutAIKeyTest, TheRefusalLoggedOutIsTheConfirmation) {
  testing::ViewerKey key;
  {
    // With default options the relay answers this hello with the refusal "logged_out"; nothing
    // else makes LogoutAIKey succeed.
    testing::FakeViewerRelay relay;
    auto endpoint = ParseViewerString(relay.ViewerString()).value();
    EXPECT_TRUE(LogoutAIKey(base::Context::Background(), endpoint, key.ID));
    ASSERT_EQ(relay.Hellos().size(), 1u);
    EXPECT_EQ(relay.Hellos()[0].Role, "ai_logout");
  }
  struct Case {
    json::Value Reply;
    std::string Want;
  };
  // An accepting "ok" is no confirmation, and a refusal with another code is passed on unchanged.
  std::vector<Case> cases = {
      {{{"type", "ok"}}, "relay did not confirm AI logout"},
      {{{"type", "error"}, {"code", "auth"}}, "relay refused: auth"},
  };
  for (const auto& c : cases) {
    testing::FakeViewerRelayOptions o;
    // Capturing c by reference works because the relay ends with each round while cases lives on.
    o.Reply = [&](const auto&, json::Value) -> std::optional<json::Value> { return c.Reply; };
    testing::FakeViewerRelay relay(std::move(o));
    auto endpoint = ParseViewerString(relay.ViewerString()).value();
    auto st = LogoutAIKey(base::Context::Background(), endpoint, key.ID);
    EXPECT_EQ(testkit::ErrorText(st), c.Want);
  }
}

TEST(MachinesTest, WaitsForTheFirstListingAndReportsTheConnectionsEnd) {
  testing::FakeViewerRelay relay(approvingRelay());
  testing::ViewerKey key;
  auto config = testing::ConfigFor(relay, key);
  config.AIAccount = kAILoginAccount;
  auto v = Login(base::Context::Background(), config);
  ASSERT_TRUE(v) << testkit::ErrorText(v);
  // The caller's context ends first.
  auto [short_ctx, cancel_short] = base::WithTimeout(base::Context::Background(), 100ms);
  auto none = (*v)->Machines(short_ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrDeadlineExceeded)) << none.error().Message();

  // A listing that comes while Machines waits ends the wait at once, well
  // before the 10 s limit.
  json::Value agent{{"fingerprint", std::string(64, 'a')}, {"name", "pc1"}};
  // The thread uses relay by reference. It is declared later and so joined earlier, even when an
  // ASSERT leaves the test.
  std::jthread push([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(relay.Push({{"type", "agents"}, {"agents", {agent}}}));
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto listed = (*v)->Machines(ctx);
  // The push comes after about 50 ms and the context lasts 5 s. A context still running shows that
  // the listing ended the wait, not the timeout.
  EXPECT_FALSE(ctx.Done()) << "the listing did not wake the wait";
  ASSERT_TRUE(listed) << testkit::ErrorText(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "pc1");
  // The push must be finished before the control connection is dropped below.
  push.join();

  ASSERT_TRUE(relay.DropControl());
  (*v)->Done().WaitFor(10s);
  // The background context has no deadline, so only the ended connection can make this call fail.
  // Waiting on Done first gives the viewer time to notice the drop.
  EXPECT_FALSE((*v)->Machines(base::Context::Background()));
}

// The cases expect "Linux" as a word of its own, in this exact case: a space or a slash may stand
// beside it, but "LinuxMint", "linux" and an empty name do not count.
TEST(SystemInfoTest, IsLinux) {
  struct Case {
    const char* OS;
    bool Want;
  };
  for (const Case& c : {Case{"Linux", true}, Case{"Linux 6.8", true}, Case{"Ubuntu Linux", true},
                        Case{"Debian GNU/Linux", true}, Case{"linux", false},
                        Case{"LinuxMint", false}, Case{"", false}, Case{"Windows", false}}) {
    EXPECT_EQ(SystemInfo{.OS = c.OS}.IsLinux(), c.Want) << c.OS;
  }
}

}  // namespace
}  // namespace quarn::relay
