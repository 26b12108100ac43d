/*
 * Runs the set of tabs against fake relays and checks what the functions over the whole set
 * choose. A test starts a TabsEnv, logs tabs in, and waits with Until before it relies on a
 * connection or an inventory, because both arrive on other threads. Positions in the calls count
 * from 0, while the messages shown to users count from 1. The last test covers a set with no login
 * and a null set.
 */
#include "internal/relay/links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/x509.h"
#include "internal/relay/link_test_util.h"

namespace quarn::relay {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using testing::FakeViewerRelay;
using testing::FakeViewerRelayOptions;
using testing::TabsEnv;

// 6 + 58 = 64 hexadecimal digits, a full-length fingerprint whose short form is "abc-def".
const std::string kListedAgent = "abcdef" + std::string(58, '1');
// Also 64 digits, but no relay here lists it, so it stands for an unknown agent.
const std::string kOther(64, 'e');

json::Value listing(const std::string& agent) {
  return json::Value{
      {"type", "agents"},
      {"lan_access", true},
      {"agents", json::Value::array({json::Value{{"fingerprint", agent}, {"name", "pc"}}})}};
}

// Gives the same address that LogIn compares with the other tabs' IDs. The parse result is used
// unchecked, so the relay must hand out a valid string.
std::string idOf(const FakeViewerRelay& r) {
  return ParseViewerString(r.ViewerString())->Address();
}

// A relay whose find answers are scripted.
FakeViewerRelayOptions findAnswer(std::string code) {
  FakeViewerRelayOptions o;
  o.AgentKey = kListedAgent;
  // An empty code leaves Answer unset, and the fake relay then finds the agent named by AgentKey.
  if (!code.empty()) {
    // Holds its own copy of the code, because the function object outlives this call.
    o.Answer = [code](const json::Value& req) -> std::optional<std::vector<json::Value>> {
      // Only "find" is scripted; for other requests nullopt leaves the answer to the fake relay,
      // so logging in still works.
      if (req.value("type", "") != "find") return std::nullopt;
      return std::vector<json::Value>{
          json::Value{{"type", "error"}, {"code", code}, {"retry_after", 3}}};
    };
  }
  return o;
}

TEST(RelayLinksTest, LogInRefusesARelayOfAnotherTab) {
  FakeViewerRelay relay;
  TabsEnv env;
  env.Start();
  ASSERT_TRUE(env.LogIn(0, relay));
  // Position 2 tries the relay that position 0 holds, which the message calls tab 1.
  auto dup = env.LogIn(2, relay);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "This relay is already logged in on tab 1.");
  // The refusal comes before the tab is touched: the third stays logged out and the first keeps
  // its login.
  EXPECT_FALSE(env.Tab(2).Status().LoggedIn);
  EXPECT_TRUE(env.Tab(0).Status().LoggedIn);
  EXPECT_TRUE(env.LogIn(0, relay));  // a re-login on its own tab

  // The nearest positions on either side of the valid range 0 to 4.
  for (int position : {-1, 5}) {
    auto st = LogIn(env.Tabs.get(), base::Context::Background(), position, relay.ViewerString(),
                    "user@example.com", "pw");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no such relay tab");
  }
}

TEST(RelayLinksTest, ShortNames) {
  TabsEnv env;
  env.Start();
  ASSERT_TRUE(SetShortName(env.Tabs.get(), 0, "HOME"));
  struct Case {
    int Tab;
    std::string Name;
    std::string Want;  // "" for success
  };
  // The rows share one set and run in order: "Home" clashes because the first tab already holds
  // "HOME", and the final rows leave "Wk-2" and "home" in place for the checks below.
  for (const Case& c : std::vector<Case>{
           {1, "Office", "A short name has at most 5 characters."},
           {1, "a_b", "A short name uses letters, digits and - only."},
           {1, "caf\xc3\xa9", "A short name uses letters, digits and - only."},
           {1, "Home", "Tab 1 already uses the short name HOME."},
           {5, "x", "no such relay tab"},
           {1, "Wk-2", ""},
           {0, "home", ""},  // its own name in another case
       }) {
    auto st = SetShortName(env.Tabs.get(), c.Tab, c.Name);
    if (c.Want.empty()) {
      EXPECT_TRUE(st) << c.Name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.Name;
      EXPECT_EQ(st.error().Message(), c.Want);
    }
  }
  EXPECT_EQ(env.Tab(1).Status().ShortName, "Wk-2");
  // Read back from disk, where the second tab is the first entry of More.
  EXPECT_EQ(env.Saved().More.at(0).ShortName, "Wk-2");
  ASSERT_TRUE(SetShortName(env.Tabs.get(), 1, ""));
  EXPECT_EQ(env.Tab(1).Status().ShortName, "");
  // This tab never logged in, so once its name is gone its entry is dropped from the file. The
  // first tab's name is not kept in More.
  EXPECT_TRUE(env.Saved().More.empty());
}

// Uses positions 0, 1 and 3, leaving a gap so that a position and an index into a result differ:
// the third listing belongs to position 3.
TEST(RelayLinksTest, RoutingListsAndCertificates) {
  FakeViewerRelay a, b, c;
  TabsEnv env;
  env.Start();
  ASSERT_TRUE(env.LogIn(0, a));
  ASSERT_TRUE(env.LogIn(1, b));
  ASSERT_TRUE(env.LogIn(3, c));
  ASSERT_TRUE(SetShortName(env.Tabs.get(), 1, "B"));
  ASSERT_TRUE(env.Until([&] {
    return env.Tab(0).Status().Online && env.Tab(1).Status().Online && env.Tab(3).Status().Online;
  }));
  // Two relays list the same agent, which makes the choice between them visible below.
  ASSERT_TRUE(b.Push(listing(kListedAgent)));
  ASSERT_TRUE(c.Push(listing(kListedAgent)));
  // Push returns before the tabs have taken the inventory in, so the routing checks must wait for
  // it.
  ASSERT_TRUE(
      env.Until([&] { return env.Tab(1).Lists(kListedAgent) && env.Tab(3).Lists(kListedAgent); }));
  const Links* links = env.Tabs.get();

  // Both tabs list the agent and the lower position wins; an agent nobody lists goes to the first
  // tab.
  EXPECT_EQ(Route(links, kListedAgent, "").value_or(nullptr), &env.Tab(1));
  EXPECT_EQ(Route(links, kOther, "").value_or(nullptr), &env.Tab(0));
  // Naming the relay overrides that order and reaches the later tab.
  EXPECT_EQ(Route(links, kListedAgent, idOf(c)).value_or(nullptr), &env.Tab(3));
  auto unknown = Route(links, kListedAgent, "nowhere:1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "This viewer is not logged in at nowhere:1.");

  EXPECT_TRUE(Lists(links, kListedAgent));
  EXPECT_FALSE(Lists(links, kOther));
  EXPECT_FALSE(Lists(links, ""));
  EXPECT_EQ(ByID(links, idOf(b)), &env.Tab(1));
  EXPECT_EQ(ByID(links, ""), nullptr);
  EXPECT_EQ(ShortName(links, idOf(b)), "B");
  EXPECT_EQ(ShortName(links, idOf(a)), "");

  // Key pairs are compared by the encoded bytes of their certificates.
  auto der = [](const base::tls::KeyPair& k) {
    return base::x509::CertificateDER(k.Cert()).value_or(base::Bytes{});
  };
  EXPECT_EQ(der(env.Tabs->Certificate(kListedAgent)), der(env.Tab(1).Certificate()));
  EXPECT_EQ(der(env.Tabs->Certificate(kOther)), der(env.Tab(0).Certificate()));
  // A logged-in tab presents a certificate other than the identity the set was started with.
  EXPECT_NE(der(env.Tab(0).Certificate()), env.Key.Cert.DER);

  auto listings = Listings(links);
  ASSERT_EQ(listings.size(), 3u);
  EXPECT_EQ(listings[0].ID, idOf(a));
  // This relay's tab has no short name, so its label is the host.
  EXPECT_EQ(listings[0].Host, "127.0.0.1");
  EXPECT_EQ(listings[1].Host, "B");
  EXPECT_EQ(listings[1].Short, "B");
  ASSERT_EQ(listings[1].Machines.size(), 1u);
  EXPECT_EQ(listings[2].ID, idOf(c));

  auto refs = LoggedIn(links);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[1].Label, "B");
  EXPECT_TRUE(refs[1].Online);

  // AI login prompts come through the online tabs, labelled like them.
  auto [ai, label] = env.Tab(1).AIViewer();
  EXPECT_NE(ai, nullptr);
  EXPECT_EQ(label, "B");
  EXPECT_EQ(env.Tab(0).AIViewer().second, "127.0.0.1");
  // The third tab was never logged in: no viewer and an empty label.
  EXPECT_EQ(env.Tab(2).AIViewer(), (std::pair<std::shared_ptr<Viewer>, std::string>{}));
}

TEST(RelayLinksTest, FindAsksEveryOnlineTab) {
  struct Case {
    std::string First, Third;  // find codes; "" finds the agent
    std::string Want;          // relay refusal code, or "third" for tab 3's agent
  };
  // The middle rows swap the same two codes, showing that "throttled" beats "not_found" from
  // either tab; only when both say "not_found" is that the result.
  for (const Case& c : std::vector<Case>{{"not_found", "", "third"},
                                         {"throttled", "not_found", "throttled"},
                                         {"not_found", "throttled", "throttled"},
                                         {"not_found", "not_found", "not_found"}}) {
    // The relays are declared before the tabs, so the tabs are destroyed first and close while
    // their relays still exist.
    FakeViewerRelay first(findAnswer(c.First)), third(findAnswer(c.Third));
    TabsEnv env;
    env.Start();
    ASSERT_TRUE(env.LogIn(0, first));
    ASSERT_TRUE(env.LogIn(2, third));
    ASSERT_TRUE(
        env.Until([&] { return env.Tab(0).Status().Online && env.Tab(2).Status().Online; }));
    auto found = Find(env.Tabs.get(), base::Context::Background(), "ABC-DEF");
    if (c.Want == "third") {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(found->RelayID, idOf(third));
      EXPECT_EQ(found->Agent.Fingerprint, kListedAgent);
      // The result holds a value here, so the error checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(found);
    const auto* refusal = found.error().As<Error>();
    ASSERT_NE(refusal, nullptr) << found.error().Message();
    EXPECT_EQ(refusal->Code, c.Want) << c.First << " " << c.Third;
  }
}

TEST(RelayLinksTest, WithoutRelays) {
  TabsEnv env;
  env.Start();
  // The set exists and has its tabs, so this goes through the first tab's own Find rather than the
  // null check.
  auto offline = Find(env.Tabs.get(), base::Context::Background(), "abc-def");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().Message(), "Not connected to the relay.");

  // A viewer without relays has no set at all.
  const Links* none = nullptr;
  EXPECT_TRUE(Listings(none).empty());
  EXPECT_TRUE(LoggedIn(none).empty());
  EXPECT_FALSE(Lists(none, kListedAgent));
  EXPECT_EQ(ByID(none, "r:1"), nullptr);
  EXPECT_EQ(ShortName(none, "r:1"), "");
  EXPECT_EQ(Route(none, kListedAgent, "").error().Message(), "Not connected to the relay.");
  // A null set is reported as not connected even when a relay is named, since Route tests the
  // pointer before the ID.
  EXPECT_EQ(Route(none, kListedAgent, "r:1").error().Message(), "Not connected to the relay.");
  EXPECT_EQ(Find(none, base::Context::Background(), "abc-def").error().Message(),
            "Not connected to the relay.");
  // Here the missing tab is what gets reported, and the relay string "r" is never parsed.
  EXPECT_EQ(LogIn(nullptr, base::Context::Background(), 0, "r", "e", "p").error().Message(),
            "no such relay tab");
  EXPECT_EQ(SetShortName(nullptr, 0, "x").error().Message(), "no such relay tab");
}

}  // namespace
}  // namespace quarn::relay
