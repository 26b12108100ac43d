// The merged computer list through the application: its marks, what the page
// may connect and why not, the LAN rule over real relay tabs against the fake
// relay and the real LAN-access gate, and the release memory of failed dials
// and Helvo lookups.
#include "client/cmd/quarn-remote-client/computer_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/update_notice.h"
#include "internal/base/json.h"
#include "internal/homegroup/membership.h"
#include "internal/lanaccess/gate.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/link_test_util.h"
#include "internal/relay/links.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client {
namespace {

// Every application built by listApp reports this release as its own. The expected notices quote
// it as "you have 0.70.1", and the tests compare other releases with it, so a new value here also
// changes those texts.
constexpr std::string_view kListOwn = "0.70.1";
// Shared by listRelayed and the agent that listAgents reports, so entries built by hand and
// entries that come from the relay name the same agent. Its first six characters give the ID
// "aaa-aaa".
const std::string kListKey(64, 'a');
// The key of an agent that listAgents does not report: its release can be learnt through a lookup
// of "bbb-bbb".
const std::string kListHelvoKey(64, 'b');

// Protocol 48 is the one this viewer can connect to; 47 and 49 stand for an older and a newer
// agent. The host gets ".local" appended, so "pc" becomes "pc.local", and no key, relay or home
// group is set.
discovery::Service listLan(std::string host, std::uint8_t protocol = 48) {
  discovery::Service s;
  s.Name = host + "._quarnremote._tcp.local.";
  s.Hostname = host + ".local";
  s.IPs = {"192.0.2.7"};
  s.IPv4 = "192.0.2.7";
  s.Port = 4771;
  s.Protocol = protocol;
  return s;
}

// Unlike listLan it takes the host name as given, without ".local", and leaves Protocol unset. A
// relay entry is judged by its OtherProtocol mark instead.
discovery::Service listRelayed(std::string host) {
  discovery::Service s;
  s.Name = "relay:" + kListKey;
  s.Hostname = std::move(host);
  s.Relay = "relay.example";
  s.RelayID = "relay.example:443";
  s.Key = kListKey;
  return s;
}

ViewerHome listHome(std::string id) {
  auto identity = std::make_shared<homegroup::Identity>();
  identity->ID = std::move(id);
  return ViewerHome{std::move(identity), std::nullopt};
}

// Takes the services by value, so a test can change its own copy afterwards and build a second
// application from it; the first one does not see the change.
std::unique_ptr<ViewerApplication> listApp(ViewerServices services) {
  services.Release = std::string(kListOwn);
  return std::make_unique<ViewerApplication>(std::move(services),
                                             std::make_shared<testing::FakeRunner>());
}

// The four entries cover the cases of the home mark: the same group, no group, another group, and
// this computer. No relay tabs are given, so no relay listing can bring an entry into the group.
TEST(ComputerListTest, TheLanSnapshotAloneIsMarked) {
  discovery::Service member = listLan("member");
  member.HomeGroup = "group-1";
  discovery::Service stranger = listLan("stranger");
  discovery::Service other = listLan("other");
  other.HomeGroup = "group-2";
  discovery::Service self = listLan("PC");
  const std::vector<discovery::Service> lan = {member, stranger, other, self};

  ViewerServices services;
  services.Hostname = "PC.local.";
  // The lambda refers to lan but returns a copy of it, so marks set on the application's list
  // cannot reach the vector checked below.
  services.Browser = [&] { return lan; };
  services.LoadHome = [] { return listHome("group-1"); };
  auto app = listApp(services);
  // The outside marks depend on the home group, so it is loaded before the list is read.
  app->ReloadHome();
  ComputerList list = app->Listed();
  ASSERT_EQ(list.Services.size(), 4u);
  EXPECT_FALSE(list.Err.has_value());
  EXPECT_FALSE(list.Services[0].OutsideHome);
  EXPECT_TRUE(list.Services[1].OutsideHome);  // advertises no group
  EXPECT_TRUE(list.Services[2].OutsideHome);
  EXPECT_TRUE(list.Services[3].ThisComputer);
  EXPECT_FALSE(list.Services[0].ThisComputer);
  // The browser's own list is not touched.
  EXPECT_FALSE(lan[1].OutsideHome);

  // Without a home group no entry is outside; the browser's error comes
  // beside the list, which is still built.
  services.LoadHome = nullptr;
  services.BrowserError = [] { return std::optional<base::Error>(base::Error("mdns stopped")); };
  app = listApp(services);
  list = app->Listed();
  ASSERT_EQ(list.Services.size(), 4u);
  for (const auto& s : list.Services) EXPECT_FALSE(s.OutsideHome) << s.Name;
  ASSERT_TRUE(list.Err.has_value());
  EXPECT_EQ(list.Err->Message(), "mdns stopped");
}

// Calls MarkThisComputer directly with host names in several spellings. The name "PC.local." has
// to match "pc", "PC" and "pc.local", so case, the final dot and the ".local" suffix must not
// count.
TEST(ComputerListTest, ThisComputerIsFoundByHostNameAlone) {
  discovery::Service named = listLan("x");
  named.Name = "pc._quarnremote._tcp.local.";
  named.Hostname = "";
  std::vector<discovery::Service> entries = {listLan("pc"), listLan("PC"),     listLan("other"),
                                             named,         listRelayed("pc"), listRelayed("pc2")};
  // listLan would have produced "pc.local" and "PC.local"; the bare names check that the suffix is
  // not required on the entry's side.
  entries[0].Hostname = "pc";
  entries[1].Hostname = "PC";
  MarkThisComputer(entries, "PC.local.");
  std::vector<bool> marked;
  for (const auto& s : entries) marked.push_back(s.ThisComputer);
  // "pc", "PC", "other.local", an empty host name (whatever the name says),
  // a relay entry whose agent is named "pc", one named "pc2".
  EXPECT_EQ(marked, (std::vector<bool>{true, true, false, false, true, false}));

  std::vector<discovery::Service> again = {listLan("pc")};  // "pc.local"
  MarkThisComputer(again, "PC.local.");
  EXPECT_TRUE(again[0].ThisComputer);
  // The call above has set the mark. Clearing it by hand lets the next check show that an empty
  // host name sets nothing.
  again[0].ThisComputer = false;
  MarkThisComputer(again, "");
  EXPECT_FALSE(again[0].ThisComputer);
}

TEST(ComputerListTest, ConnectAndItsReasons) {
  const std::string lan_status = "Sign in with LAN access to connect";
  // One step above and below protocol 48. Neither entry has a Version, so the expected notices say
  // "a newer" or "an older" without naming a release.
  discovery::Service newer = listLan("newer", 49);
  discovery::Service older = listLan("older", 47);
  discovery::Service other = listRelayed("other");
  // The mark alone blocks this entry, although it comes from a relay. Its release "1.2" gives
  // neither the newer nor the older wording: the notice asks to update both sides.
  other.OtherProtocol = true;
  other.Version = "1.2";
  discovery::Service self = listLan("self");
  self.ThisComputer = true;
  discovery::Service relayed = listRelayed("far");
  discovery::Service lan = listLan("near");
  struct Case {
    const char* What;
    discovery::Service Entry;
    bool CanLAN;
    bool Connect;
    std::string Reason;
  };
  // The first four rows allow LAN connections, so a refusal there must come from the entry itself.
  // The relay row forbids them and still connects, and the last two rows differ in CanLAN alone,
  // which shows that the LAN status is the reason just for a LAN entry.
  const Case cases[] = {
      {"protocol 49", newer, true, false,
       "This computer runs a newer Quarn Zirare; please update your viewer (you have 0.70.1)."},
      {"protocol 47", older, true, false,
       "This computer runs an older Quarn Zirare and needs an update (you have 0.70.1)."},
      {"marked relay entry", other, true, false,
       "This computer runs another version of Quarn Zirare; please update both (you have "
       "0.70.1)."},
      {"this computer", self, true, false, "This computer"},
      {"relay entry without LAN", relayed, false, true, ""},
      {"LAN entry with LAN", lan, true, true, ""},
      {"LAN entry without LAN", lan, false, false, lan_status},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanConnect(c.Entry, c.CanLAN), c.Connect) << c.What;
    EXPECT_EQ(UnavailableReason(c.Entry, c.CanLAN, lan_status, kListOwn), c.Reason) << c.What;
  }
}

TEST(ComputerListTest, TheStatusLine) {
  struct Case {
    std::string Status, StoreError, Lan;
    bool Debug;
    std::string Want;
  };
  // Each row takes away the winner of an earlier one: the store error beats "Connecting", which
  // beats the LAN status. "Enter an agent address" and "Disconnected" are idle texts and give way
  // to whatever comes next.
  const Case cases[] = {
      {"Connecting", "could not save the note", "no LAN", false, "could not save the note"},
      {"Connecting", "", "no LAN", false, "Connecting"},
      {"Enter an agent address", "", "no LAN", false, "no LAN"},
      {"Disconnected", "", "", false, "List updates live · Encrypted connections"},
      {"", "", "", true, "List updates live · Unencrypted debug mode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputersStatus(c.Status, c.StoreError, c.Lan, c.Debug), c.Want) << c.Status;
  }
  // Once connections are allowed, an old gate error must not stay on the page, so the flag is
  // tested before the error.
  EXPECT_EQ(LanStatusText(true, "Wrong offline admin password"), "");
  EXPECT_EQ(LanStatusText(false, "Wrong offline admin password"), "Wrong offline admin password");
  EXPECT_EQ(LanStatusText(false, ""), "Sign in with LAN access to connect");
}

TEST(ComputerListTest, ListingKeyKeepsItsNulAndStoreIdentityIgnoresTheRelay) {
  // Spaces, a capital and a final dot in the names check the normalising: " Desk. " has to end as
  // "service:desk", or a note would be lost when the advertisement is spelt differently.
  discovery::Service lan = listLan("Desk ");
  lan.Name = " Desk. ";
  discovery::Service relayed = listRelayed("desk");
  const std::string key = ListingKey(relayed);
  // Name, one NUL, then the relay ID: 70 + 1 + 17 = 88 characters, with the NUL at index 70. Code
  // that cut the key at the NUL, as C string functions do, would lose the relay part.
  EXPECT_EQ(key.size(), relayed.Name.size() + 1 + relayed.RelayID.size());
  EXPECT_EQ(key[relayed.Name.size()], '\0');
  EXPECT_EQ(StoreIdentity(lan), "service:desk");
  EXPECT_EQ(StoreIdentity(relayed), "service:relay:" + kListKey);
  discovery::Service second = relayed;
  // The same agent on a second relay is a separate entry in the list, yet both must lead to one
  // saved note.
  second.RelayID = "other:443";
  EXPECT_NE(ListingKey(second), key);
  EXPECT_EQ(StoreIdentity(second), StoreIdentity(relayed));
}

// Dials, lookups and window loops use the memory at once; marking works on
// the caller's copy.
TEST(ComputerListTest, ReleaseMemoryIsSharedByThreads) {
  // Four threads share one object and one key: even threads write the kOther memory, odd ones
  // kFound, and each also marks and looks up. The loop checks no values, since the order of the
  // writes is not fixed.
  AgentReleases releases;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&releases, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string version = "0.70." + std::to_string(i % 3);
        releases.Remember(
            t % 2 == 0 ? AgentReleases::Memory::kOther : AgentReleases::Memory::kFound, kListKey,
            version);
        discovery::Service s = listRelayed("desk");
        s.Version = version;
        (void)releases.Mark({s});
        (void)releases.Found(kListKey);
      }
    });
  }
  // The threads hold a reference to releases, so they must end before it goes, and before the
  // checks below can count on a settled state.
  for (auto& t : threads) t.join();
  discovery::Service s = listRelayed("desk");
  // The loops write 0.70.0 to 0.70.2, so a mark for 0.70.9 can come from this call alone. The
  // entry needs the same key and the same release to be marked.
  releases.Remember(AgentReleases::Memory::kOther, kListKey, "0.70.9");
  s.Version = "0.70.9";
  const std::vector<discovery::Service> mine = {s};
  EXPECT_TRUE(releases.Mark(mine).at(0).OtherProtocol);
  EXPECT_FALSE(mine[0].OtherProtocol);
  // A LAN entry with the key is not marked: only relay entries are.
  discovery::Service lan = listLan("desk");
  // Key and release now equal the remembered ones, which leaves the missing relay as the reason
  // for no mark.
  lan.Key = kListKey;
  lan.Version = "0.70.9";
  EXPECT_FALSE(releases.Mark({lan}).at(0).OtherProtocol);
}

// A gate whose offline password was accepted while the relay was out of
// reach.
std::shared_ptr<lanaccess::Gate> unlockedGate(const std::filesystem::path& dir) {
  // The order matters: the password is set while Policy still grants LAN access, then the relay
  // goes out of reach and Check has to accept the password from Prompt. Returns null when a step
  // fails, so callers must test the result before use.
  auto gate = std::make_shared<lanaccess::Gate>();
  gate->Directory = dir.string();
  gate->Admin = true;
  // Shared with the Policy lambda, which lives on in the returned gate after this function has
  // ended.
  auto reachable = std::make_shared<std::atomic<bool>>(true);
  gate->Policy = [reachable](const base::Context&) -> base::Result<relay::Credentials> {
    if (!reachable->load()) return base::Fail(relay::ErrUnreachable);
    relay::Credentials c;
    c.LANAccess = true;
    return c;
  };
  const std::string password = "offline admin 123";
  gate->Prompt = [password](const base::Context&) -> base::Result<std::string> { return password; };
  if (!gate->SetPassword(base::Context::Background(), password)) return nullptr;
  reachable->store(false);
  if (!gate->Check(base::Context::Background()) || !gate->Unlocked()) return nullptr;
  return gate;
}

// Release and LAN access travel in one message, so a test that wants to change one must repeat the
// other.
base::json::Value listAgents(const std::string& version, bool lan_access) {
  return base::json::Value{
      {"type", "agents"},
      {"lan_access", lan_access},
      {"agents",
       base::json::Value::array({base::json::Value{{"fingerprint", kListKey},
                                                   {"name", "desk"},
                                                   {"system", {{"agent_version", version}}}}})}};
}

// An application over the relay tabs (tab 1 talking to the fake relay) and
// a gate, listing one LAN computer of protocol 48.
class ListRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tabs_.Start();
    ASSERT_NE(tabs_.Tabs, nullptr);
  }

  // Index 0 is tab 1, the one that decides LAN access. The login reaches the tab in the
  // background, hence the wait for Online. A failed ASSERT leaves just this helper, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  void logIn(relay::testing::FakeViewerRelayOptions o = {}) {
    relay_ = std::make_unique<relay::testing::FakeViewerRelay>(std::move(o));
    ASSERT_TRUE(tabs_.LogIn(0, *relay_));
    ASSERT_TRUE(tabs_.Until([&] { return tabs_.Tab(0).Status().Online; }));
  }

  // Returns when the tab shows both the new LAN access and the new release. Without the wait a
  // check could still read the state from before the push.
  void push(const std::string& version, bool lan_access) {
    ASSERT_TRUE(relay_->Push(listAgents(version, lan_access)));
    ASSERT_TRUE(tabs_.Until([&] {
      auto machines = tabs_.Tab(0).Machines();
      return tabs_.Tab(0).Status().LANAccess == lan_access && machines && !machines->empty() &&
             machines->front().System.AgentVersion == version;
    }));
  }

  // The application gets a plain pointer to the tabs and does not own them; the fixture keeps them
  // until the test body is over. With relays false the pointer stays null, the case of no relay
  // tabs.
  std::unique_ptr<ViewerApplication> app(std::shared_ptr<lanaccess::Gate> gate,
                                         bool relays = true) {
    ViewerServices services;
    services.Browser = [] { return std::vector<discovery::Service>{listLan("near")}; };
    if (relays) services.Relays = tabs_.Tabs.get();
    services.Lan = std::move(gate);
    return listApp(std::move(services));
  }

  relay::testing::TabsEnv tabs_;
  // Declared after tabs_ and so destroyed before it. Resetting it earlier takes the relay offline
  // while the tab stays logged in.
  std::unique_ptr<relay::testing::FakeViewerRelay> relay_;
  testkit::TempDir gate_dir_;
};

// One application and one page go through all the states of relay 1, so each check also shows that
// the answer is worked out anew and not kept from the start.
TEST_F(ListRelayTest, TheLanRuleFollowsRelayOneThenTheGate) {
  auto gate = unlockedGate(gate_dir_.Path());
  ASSERT_NE(gate, nullptr);
  const discovery::Service lan = listLan("near");

  // Tab 1 not logged in: no LAN, even with the gate unlocked.
  auto a = app(gate);
  EXPECT_FALSE(a->CanLAN());
  DiscoveryUI page(a.get());
  EXPECT_FALSE(page.CanConnect(lan));
  EXPECT_EQ(page.UnavailableReason(lan), "Sign in with LAN access to connect");
  // The gate's start-up error is shown instead.
  {
    ViewerServices services;
    services.Relays = tabs_.Tabs.get();
    services.LanError = "Wrong offline admin password";
    auto with_error = listApp(std::move(services));
    EXPECT_EQ(with_error->LanStatus(), "Wrong offline admin password");
  }

  // Logged in and online: LAN exactly with the account's LAN access.
  ASSERT_NO_FATAL_FAILURE(logIn({.LANAccess = false}));
  ASSERT_NO_FATAL_FAILURE(push("0.70.1", false));
  // The gate is still unlocked here. While relay 1 is online its refusal wins, and the offline
  // password does not help.
  EXPECT_FALSE(a->CanLAN());
  EXPECT_FALSE(page.CanConnect(lan));
  ASSERT_NO_FATAL_FAILURE(push("0.70.1", true));
  EXPECT_TRUE(a->CanLAN());
  EXPECT_TRUE(page.CanConnect(lan));
  EXPECT_EQ(page.UnavailableReason(lan), "");
  EXPECT_EQ(a->LanStatus(), "");
  // A relay entry stands beside the LAN entry, connectable.
  auto listed = a->Listed().Services;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[1].Relay.empty());
  EXPECT_TRUE(page.CanConnect(listed[1]));

  // Logged in but offline: the gate decides; a relay entry of protocol 0
  // stays connectable.
  relay_.reset();
  ASSERT_TRUE(tabs_.Until([&] { return !tabs_.Tab(0).Status().Online; }));
  ASSERT_TRUE(tabs_.Tab(0).Status().LoggedIn);
  EXPECT_EQ(a->Listed().Services.size(), 1u);  // no tab online: the LAN alone
  EXPECT_TRUE(a->CanLAN());
  EXPECT_TRUE(page.CanConnect(lan));
  EXPECT_TRUE(page.CanConnect(listed[1]));
  // Two ways to have no unlocked gate: one that was never opened, and none at all. Both must
  // refuse the LAN, while the relay entry needs neither.
  auto locked = app(std::make_shared<lanaccess::Gate>());
  EXPECT_FALSE(locked->CanLAN());
  EXPECT_FALSE(app(nullptr)->CanLAN());
  EXPECT_TRUE(DiscoveryUI(locked.get()).CanConnect(listed[1]));

  // No relay links at all: the gate decides.
  EXPECT_TRUE(app(gate, false)->CanLAN());
  EXPECT_FALSE(app(std::make_shared<lanaccess::Gate>(), false)->CanLAN());
  // No application: nothing reaches the LAN.
  EXPECT_FALSE(DiscoveryUI(nullptr).CanConnect(lan));
  EXPECT_TRUE(DiscoveryUI(nullptr).CanConnect(listed[1]));
}

TEST_F(ListRelayTest, ALanComputerThatARelayListsStandsTwice) {
  ASSERT_NO_FATAL_FAILURE(logIn());
  ASSERT_NO_FATAL_FAILURE(push("0.70.1", true));
  // The LAN advertisement of the agent the relay lists.
  discovery::Service desk = listLan("desk");
  // Becomes "aaa-aaa", the start of the relay agent's fingerprint. This ID ties the advertisement
  // to the relay's entry.
  desk.QuarnID = kListKey.substr(0, 3) + "-" + kListKey.substr(3, 3);
  ViewerServices services;
  services.Hostname = "Desk.local.";
  services.Browser = [&] { return std::vector<discovery::Service>{desk}; };
  services.Relays = tabs_.Tabs.get();
  services.LoadHome = [] { return listHome("group-1"); };
  auto a = listApp(std::move(services));
  a->ReloadHome();
  auto listed = a->Listed().Services;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].Relay.empty());
  // The advertisement had no key; the list has filled it in from the relay agent with the matching
  // ID.
  EXPECT_EQ(listed[0].Key, kListKey);
  // The computer advertises no group, which alone would put it outside "group-1". Being listed by
  // a relay keeps it inside.
  EXPECT_FALSE(listed[0].OutsideHome);
  EXPECT_FALSE(listed[1].Relay.empty());
  EXPECT_FALSE(listed[1].OutsideHome);
  // The relay entry's host name is the agent's name: both are this computer.
  EXPECT_TRUE(listed[0].ThisComputer);
  EXPECT_TRUE(listed[1].ThisComputer);
}

TEST_F(ListRelayTest, AFailedDialMarksTheRelayEntryUntilItsReleaseChanges) {
  const std::string found_id = kListHelvoKey.substr(0, 3) + "-" + kListHelvoKey.substr(3, 3);
  relay::testing::FakeViewerRelayOptions o;
  o.Answer = [&](const base::json::Value& req) -> std::optional<std::vector<base::json::Value>> {
    // Other requests get no scripted answer. The lookup of "zzz-999" further down ends here too
    // and fails.
    if (req.value("type", "") != "find" || req.value("quarn_id", "") != found_id) {
      return std::nullopt;
    }
    return std::vector<base::json::Value>{{{"type", "found"},
                                           {"agent",
                                            {{"fingerprint", kListHelvoKey},
                                             {"name", "helper"},
                                             {"system", {{"agent_version", "0.60.0"}}}}}}};
  };
  ASSERT_NO_FATAL_FAILURE(logIn(std::move(o)));
  ASSERT_NO_FATAL_FAILURE(push("0.90.0", true));
  auto a = app(nullptr);
  DiscoveryUI page(a.get());
  // Builds a new list on each call, so later marks and pushes show up. LAN entries come first,
  // which puts the relay entry at index 1.
  const auto relay_entry = [&] { return a->Listed().Services.at(1); };
  ASSERT_TRUE(page.CanConnect(relay_entry()));

  const std::string address = "relay:" + kListKey;
  // Wrapped on purpose: ExplainProtocol has to find the mismatch inside another error, as a failed
  // dial would deliver it.
  const base::Error mismatch = base::Wrap(transport::ErrProtocolMismatch, "video channel");
  // This call does two things: it words the error for the user and remembers the listed release
  // 0.90.0 as one that speaks another protocol. As 0.90.0 is above 0.70.1, the advice is to update
  // the viewer.
  const base::Error explained = a->ExplainProtocol(address, address, mismatch);
  const std::string notice =
      "This computer runs Quarn Zirare 0.90.0; please update your viewer (you have 0.70.1).";
  EXPECT_EQ(explained.Message(), notice);
  EXPECT_NE(explained.As<UpdateError>(), nullptr);
  EXPECT_TRUE(explained.Is(transport::ErrProtocolMismatch));
  // Other errors pass unchanged and teach nothing.
  EXPECT_EQ(a->ExplainProtocol(address, address, base::Error("refused")).Message(), "refused");

  EXPECT_TRUE(relay_entry().OtherProtocol);
  EXPECT_FALSE(page.CanConnect(relay_entry()));
  EXPECT_EQ(page.UnavailableReason(relay_entry()), notice);
  EXPECT_FALSE(a->Listed().Services.at(0).OtherProtocol);  // the LAN entry

  // The relay reports another release: the mark is gone.
  ASSERT_NO_FATAL_FAILURE(push("0.91.0", true));
  EXPECT_FALSE(relay_entry().OtherProtocol);
  EXPECT_TRUE(page.CanConnect(relay_entry()));

  // A Helvo lookup supplies the release of an agent the list does not name;
  // a failed one changes nothing.
  auto found = a->FindHelvo(base::Context::Background(), found_id);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(a->Releases().Found(kListHelvoKey), "0.60.0");
  EXPECT_FALSE(a->FindHelvo(base::Context::Background(), "zzz-999"));
  EXPECT_EQ(a->Releases().Found(kListHelvoKey), "0.60.0");
  const std::string helper = "relay:" + kListHelvoKey;
  // The agent is in no list, so its release comes from the lookup: 0.60.0 is below 0.70.1, and the
  // advice turns to the other computer.
  EXPECT_EQ(a->ExplainProtocol(helper, helper, mismatch).Message(),
            "This computer runs Quarn Zirare 0.60.0 and needs an update (you have 0.70.1).");
}

}  // namespace
}  // namespace quarn::remote_client
