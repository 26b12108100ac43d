/*
 * Checks how an address and an identity become dial options, and what dialling those options then
 * does. The first tests call the small decisions directly with hand-made errors and computer
 * lists. The later ones fill a RouteEnvironment, run options through Routed and pass the result to
 * transport::Dial against a fake agent. CountingGate takes the place of the LAN-access gate, so
 * its count shows whether the local network was tried. RelayRouteTest adds a fake relay with a
 * logged-in tab, and its start() has to run before a test dials through env_.
 */
#include "client/cmd/quarn-remote-client/route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/errors.h"
#include "client/internal/reconnect/plan.h"
#include "client/internal/viewer/connection.h"
#include "internal/base/stream.h"
#include "internal/lanaccess/gate.h"
#include "internal/relay/link_test_util.h"
#include "internal/relay/wire.h"
#include "internal/testkit/results.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/agent_check.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;
using Discovered = discovery::Service;
using relay::testing::FakeViewerRelay;
using relay::testing::FakeViewerRelayOptions;
using relay::testing::TabsEnv;
using transport::testing::FakeAgent;
namespace json = base::json;

base::Context bg() { return base::Context::Background(); }

// The relay error is wrapped under "connect" so that it is not the outermost error. The tests
// using it therefore also check that the refusal is found further down the chain and that the
// prefix stays out of the user's sentence.
base::Error refusal(std::string code, std::chrono::nanoseconds retry_after = {}) {
  return base::Wrap(base::Error::Typed(relay::Error{std::move(code), retry_after}), "connect");
}

TEST(RouteTest, ClientHelloOffersTheChosenCodecs) {
  using proto::Codec;
  // The vectors are compared element by element, so the order of the offer matters as well as its
  // content.
  const std::vector<Codec> all = {Codec::kAV1, Codec::kHEVC, Codec::kH264};
  for (auto [codec, want] : std::vector<std::pair<std::string, std::vector<Codec>>>{
           {"", all}, {"h264", {Codec::kH264}}, {"hevc", {Codec::kHEVC}}, {"av1", {Codec::kAV1}}}) {
    EXPECT_EQ(ClientHello("pc", "me", codec).Codecs, want) << codec;
  }
  // Only the ends of the controller name are trimmed: the space inside "Ann Lee" stays, the
  // leading blanks and the newline go.
  auto hello = ClientHello("viewer-pc", "  Ann Lee \n");
  EXPECT_EQ(hello.Hostname, "viewer-pc");
  EXPECT_EQ(hello.Username, "Ann Lee");
  EXPECT_TRUE(hello.QuarnID.empty());

  const char* saved = std::getenv("USER");
  // The old value is copied before setenv, because the pointer from getenv may no longer be valid
  // once the variable changes.
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("USER", "login-name", 1);
  // A name of blanks counts as empty after trimming, so the login name from USER takes its place.
  EXPECT_EQ(ClientHello("pc", " \t").Username, "login-name");
  ::setenv("USER", restore.c_str(), 1);
}

TEST(RouteTest, RelayRefusalTexts) {
  struct Case {
    base::Error Err;
    std::string Want;
    bool Offline = false;
  };
  // The wait is cut down to whole seconds but is at least one: 7900ms gives 7, while 400ms and a
  // missing wait both give 1, with "second" in the singular. A code without a sentence of its own,
  // such as not_found, is shown by its name.
  const std::vector<Case> cases = {
      {refusal("denied"),
       "The computer did not admit this viewer: your email address is not trusted there."},
      {refusal("capacity"), "The relay or the computer has no free session."},
      {refusal("throttled", 7s),
       "The computer refused this viewer just now. Try again in 7 seconds."},
      {refusal("throttled", 7900ms),
       "The computer refused this viewer just now. Try again in 7 seconds."},
      {refusal("throttled"), "The computer refused this viewer just now. Try again in 1 second."},
      {refusal("throttled", 400ms),
       "The computer refused this viewer just now. Try again in 1 second."},
      {refusal("unavailable"), "The computer is not available through the relay.", true},
      {refusal("not_found"), "The relay refused: not_found."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayConnectMessage(c.Err).value_or("<none>"), c.Want) << c.Err.Message();
    const base::Error shown = RelayRefusal(c.Err);
    EXPECT_EQ(shown.Message(), c.Want);
    // RelayOffline and RelayMessage exclude each other here: each refusal must become exactly one
    // of the two, and that type decides whether a reconnect is tried.
    EXPECT_EQ(shown.As<RelayOffline>() != nullptr, c.Offline) << c.Want;
    EXPECT_EQ(shown.As<RelayMessage>() != nullptr, !c.Offline) << c.Want;
    // Only the relay that is offline for now is worth another attempt.
    EXPECT_EQ(reconnect::Retryable(shown), c.Offline) << c.Want;
  }
  // An error with no relay::Error in its chain gets no sentence and must come back as the same
  // error, so that other failures keep their own meaning.
  const base::Error other("connection reset");
  EXPECT_FALSE(RelayConnectMessage(other));
  EXPECT_TRUE(RelayRefusal(other).Is(other));
}

constexpr std::string_view kKeyA =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Builds a LAN entry, since Relay stays unset. Host, IP and port are the same for every entry, so
// in these tests only the name, the key and the group can tell two computers apart. An empty key
// means that the entry offers no relay route.
Discovered lanEntry(std::string name, std::string key, std::string group = "") {
  Discovered s;
  s.Name = std::move(name);
  s.Hostname = "desk";
  s.IPs = {"192.168.1.5"};
  s.Port = 4771;
  s.Protocol = 48;
  s.Key = std::move(key);
  s.HomeGroup = std::move(group);
  return s;
}

TEST(RouteTest, RouteKeyChoosesRelayAndLan) {
  const std::string key_b(64, 'b');
  // This relay entry has the same name and key as the LAN entry further down. It stands first in
  // the list, so the lookup has to pass over it to reach the LAN one.
  Discovered relayed = lanEntry("Desk.", std::string(kKeyA));
  relayed.Relay = "relay.example";
  RouteEnvironment env;
  env.Listed = [&] {
    // The names carry a trailing dot, capitals and blanks on purpose: " Desk. " must still match
    // the identity "service:desk".
    return std::vector<Discovered>{relayed, lanEntry("Plain.", ""),
                                   lanEntry(" Desk. ", std::string(kKeyA)),
                                   lanEntry("Member.", key_b, "group-1")};
  };
  auto home = std::make_shared<homegroup::Identity>();
  home->ID = "group-1";
  env.Home = [&] { return ViewerHome{home, std::nullopt}; };

  struct Case {
    std::string Address;
    std::string Identity;
    RouteKeyResult Want;
  };
  // The key ends at the "@"; what follows names the relay and must not end up in the result.
  const std::string relay_address = "relay:" + std::string(kKeyA) + "@r.example:4223";
  // An address that holds a full relay key decides alone, whatever the identity. "relay:short"
  // holds no usable key, so it goes on to the list, matches nothing there and ends as a plain LAN
  // target with an empty key.
  const std::vector<Case> cases = {
      {relay_address, "anything", {std::string(kKeyA), false}},
      // The LAN entry that carries a relay key (the relay entry itself does not decide).
      {"192.168.1.5:4771", "service:desk", {std::string(kKeyA), true}},
      // A member of the viewer's home group stays on the LAN.
      {"192.168.1.5:4771", "service:member", {"", true}},
      {"192.168.1.5:4771", "service:plain", {"", true}},
      {"relay:short", "service:nothing", {"", true}},
  };
  for (const auto& c : cases) {
    auto got = RouteKey(env, c.Address, c.Identity);
    EXPECT_EQ(got.Key, c.Want.Key) << c.Identity;
    EXPECT_EQ(got.LAN, c.Want.LAN) << c.Identity;
  }
  // Outside the group the member's relay key counts again.
  home->ID = "group-2";
  // The Home function hands out the same shared object, so changing its ID takes effect at the
  // next call. The entry is still in "group-1", which no longer equals the viewer's "group-2", and
  // so its key is returned.
  EXPECT_EQ(RouteKey(env, "x:1", "service:member").Key, key_b);
}

// A gate that counts its dials and connects over TCP, or refuses.
struct CountingGate {
  // Atomic, so that dials made on other threads are counted correctly too.
  std::atomic<int> Dials = 0;
  bool Refuse = false;
  transport::StreamDialer Dialer() {
    // The dialer keeps a pointer to this gate, and Routed copies the dialer into the options. The
    // gate must therefore outlive every set of options and every session made from it.
    return [this](const base::Context& ctx,
                  const std::string& address) -> base::Result<base::StreamPtr> {
      // Counted before the refusal, so a refused dial shows up in the count as well.
      ++Dials;
      if (Refuse) {
        // The refusal travels as a typed detail with ErrNeedLANAccess as its cause, so a caller
        // can recognise it by type and need not compare texts.
        return base::Fail(base::Error::WithDetail(lanaccess::Refusal{lanaccess::ErrNeedLANAccess},
                                                  lanaccess::ErrNeedLANAccess.Message(),
                                                  {lanaccess::ErrNeedLANAccess}));
      }
      return base::DialTCP(ctx, address);
    };
  }
};

// A loopback address where nothing listens.
std::string deadAddress() {
  // Port 0 lets the system pick a free port. The number is read while the listener is open and the
  // listener is then closed, so a later connect to that port finds nobody listening.
  auto listener = base::ListenTCP("127.0.0.1", 0);
  if (!listener) return "127.0.0.1:1";
  const std::string address = fmt::format("127.0.0.1:{}", (*listener)->Port());
  (void)(*listener)->Close();
  return address;
}

class RouteDialTest : public ::testing::Test {
 protected:
  // Gives the fields that Routed expects to be set already. TLS stays on, since DebugNoTLS is
  // untouched; a test that wants it off sets the flag itself.
  transport::DialOptions options(std::string address, std::string identity) {
    transport::DialOptions o;
    o.Address = std::move(address);
    o.Identity = std::move(identity);
    // The pins file lies in the test's own temporary directory, so no agent key remembered by
    // another test can affect a dial.
    o.Pins = std::make_shared<transport::Pins>(tmp_ / "fingerprints");
    o.Hello = ClientHello("viewer-pc", "Ann", "h264");
    o.Limits.RelayedHandshake = 5s;
    return o;
  }

  testkit::TempDir tmp_;
  CountingGate gate_;
};

TEST_F(RouteDialTest, ALanComputerIsDialledThroughTheGate) {
  FakeAgent agent;
  int reloads = 0;
  RouteEnvironment env;
  env.DialLAN = gate_.Dialer();
  // The state directory is one of the two conditions for the reload; the other, TLS, is switched
  // off at the end of this test.
  env.Directory = tmp_.Path();
  env.ReloadHome = [&] { ++reloads; };
  env.Sync = true;
  auto routed = Routed(env, options(agent.Address(), agent.Address()));
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(routed.Sync);
  EXPECT_FALSE(routed.ConfirmFirstUse);
  EXPECT_FALSE(routed.Channel) << "no relay, no channel openers";

  auto session = transport::Dial(bg(), routed);
  ASSERT_TRUE(session) << testkit::ErrorText(session);
  EXPECT_EQ(gate_.Dials.load(), 2) << "video and control both pass the gate";
  auto hellos = agent.Hellos();
  ASSERT_FALSE(hellos.empty());
  EXPECT_EQ(hellos[0].Username, "Ann");
  EXPECT_EQ(hellos[0].Codecs, std::vector<proto::Codec>{proto::Codec::kH264});
  (*session)->Close();

  // Without TLS the home group is not reloaded.
  auto plain = options(agent.Address(), agent.Address());
  // The directory is still set, so TLS is the only condition that changes, and the count must stay
  // at 1.
  plain.DebugNoTLS = true;
  (void)Routed(env, plain);
  EXPECT_EQ(reloads, 1);
}

TEST_F(RouteDialTest, AnOutsideComputerPresentsTheViewersOwnIdentity) {
  testkit::TempDir other;
  relay::testing::ViewerKey own;
  RouteEnvironment env;
  env.Identity = base::tls::KeyPair(own.Cert.X509.get(), own.Cert.Key.get());
  const base::Error broken("membership unreadable");
  // A membership that fails to load must not stop the route: the error is handed on in HomeError
  // while the viewer's own certificate is still presented.
  env.Home = [&] { return ViewerHome{nullptr, broken}; };
  auto o = options("192.168.1.5:4771", "outside:service:desk");
  // Set beforehand so that the check below proves that Routed clears it. Left in place, it could
  // choose a certificate other than the viewer's own.
  o.CertificateFor = [](const std::string&) { return std::optional<base::tls::KeyPair>(); };
  auto routed = Routed(env, o);
  EXPECT_TRUE(routed.ConfirmFirstUse);
  ASSERT_TRUE(routed.Certificate.has_value());
  // Compares the certificate handle itself, not just its contents.
  EXPECT_EQ(routed.Certificate->Cert(), own.Cert.X509.get());
  EXPECT_FALSE(routed.CertificateFor);
  ASSERT_TRUE(routed.HomeError.has_value());
  EXPECT_TRUE(routed.HomeError->Is(broken));
}

TEST_F(RouteDialTest, ARelayAddressNeverTriesTheLan) {
  // The tabs are started but nobody logs in, so the relay part of the route has to fail with
  // ErrNotConnected.
  TabsEnv tabs;
  tabs.Start();
  ASSERT_NE(tabs.Tabs, nullptr);
  RouteEnvironment env;
  env.Relays = tabs.Tabs.get();
  env.DialLAN = gate_.Dialer();
  const std::string address = "relay:" + std::string(kKeyA);
  auto routed = Routed(env, options(address, address));
  EXPECT_EQ(routed.ExpectedKey, kKeyA);
  auto session = transport::Dial(bg(), routed);
  ASSERT_FALSE(session);
  EXPECT_EQ(gate_.Dials.load(), 0);
  ASSERT_NE(session.error().As<RelayMessage>(), nullptr) << testkit::ErrorText(session);
  // The bare relay text, without the sentence about the local network, because no LAN address was
  // tried.
  EXPECT_EQ(session.error().Message(), relay::ErrNotConnected.Message());
}

TEST_F(RouteDialTest, ADeadLanAddressFallsBackOnTheRelay) {
  TabsEnv tabs;
  tabs.Start();
  ASSERT_NE(tabs.Tabs, nullptr);
  RouteEnvironment env;
  env.Relays = tabs.Tabs.get();
  env.DialLAN = gate_.Dialer();
  // The identity "service:desk" finds this entry, whose key adds the relay as second choice after
  // the LAN address.
  env.Listed = [] { return std::vector<Discovered>{lanEntry("Desk.", std::string(kKeyA))}; };
  auto session = transport::Dial(bg(), Routed(env, options(deadAddress(), "service:desk")));
  ASSERT_FALSE(session);
  // One dial only: the first channel fails on the dead address and the route then turns to the
  // relay. The sentence below names both failures.
  EXPECT_EQ(gate_.Dials.load(), 1);
  EXPECT_EQ(session.error().Message(),
            "The computer did not answer on the local network, and the relay is not available: "
            "Not connected to the relay.");

  // A gate refusal is the answer: no second address, no relay.
  gate_.Dials = 0;
  gate_.Refuse = true;
  auto o = options("192.168.1.5:4771", "service:desk");
  // Two candidates are given, so a count of 1 shows that the refusal also ended the search among
  // the LAN addresses.
  o.Addresses = {"192.168.1.5:4771", "192.168.1.6:4771"};
  auto refused = transport::Dial(bg(), Routed(env, o));
  ASSERT_FALSE(refused);
  EXPECT_EQ(gate_.Dials.load(), 1);
  EXPECT_NE(refused.error().As<lanaccess::Refusal>(), nullptr) << testkit::ErrorText(refused);
  EXPECT_EQ(refused.error().As<RelayMessage>(), nullptr);
}

TEST_F(RouteDialTest, AComputerWithARelayKeyIsTriedOnTheLanFirst) {
  FakeAgent agent;
  TabsEnv tabs;
  tabs.Start();
  ASSERT_NE(tabs.Tabs, nullptr);
  std::string listed_key = agent.Key();
  RouteEnvironment env;
  env.Relays = tabs.Tabs.get();
  env.DialLAN = gate_.Dialer();
  // The key is captured by reference, so the assignment further down changes the listing for the
  // next Routed call.
  env.Listed = [&] { return std::vector<Discovered>{lanEntry("Desk.", listed_key)}; };
  env.Sync = true;

  // Both channels go to the address that answered, and the agent must show
  // the listed key.
  auto routed = Routed(env, options(agent.Address(), "service:desk"));
  EXPECT_EQ(routed.ExpectedKey, agent.Key());
  auto session = transport::Dial(bg(), routed);
  ASSERT_TRUE(session) << testkit::ErrorText(session);
  EXPECT_EQ(gate_.Dials.load(), 2);
  EXPECT_EQ(agent.Connections(), 2);
  // A sync channel goes the same way.
  auto sync = (*session)->DialSync(bg());
  ASSERT_TRUE(sync) << testkit::ErrorText(sync);
  // Two dials for video and control, and a third for the sync channel, which passes the gate like
  // the others.
  EXPECT_EQ(gate_.Dials.load(), 3);
  (*session)->Close();

  // The list now promises a key that the answering agent does not have. The dial must fail with a
  // key mismatch, even though the address is right and the agent answers.
  listed_key = std::string(kKeyA);
  auto other = transport::Dial(bg(), Routed(env, options(agent.Address(), "service:desk")));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().As<transport::KeyMismatchError>(), nullptr) << testkit::ErrorText(other);
}

// The relay's list message with one agent. The fingerprint is what a tab's Lists() is later asked
// for, so it must be the fake agent's own key.
json::Value listing(const std::string& agent) {
  return json::Value{
      {"type", "agents"},
      {"lan_access", true},
      {"agents", json::Value::array({json::Value{{"fingerprint", agent}, {"name", "pc"}}})}};
}

class RelayRouteTest : public RouteDialTest {
 protected:
  // The order matters: the tab must be online before the listing is pushed, and must list the
  // agent before a test dials by key. Agent and AgentKey are overwritten whatever the caller
  // passed; the other options, such as Answer, are kept.
  void start(FakeViewerRelayOptions o = {}) {
    o.Agent = agent_.Address();
    o.AgentKey = agent_.Key();
    relay_ = std::make_unique<FakeViewerRelay>(std::move(o));
    tabs_.Start();
    ASSERT_NE(tabs_.Tabs, nullptr);
    ASSERT_TRUE(tabs_.LogIn(0, *relay_));
    ASSERT_TRUE(tabs_.Until([&] { return tabs_.Tab(0).Status().Online; }));
    ASSERT_TRUE(relay_->Push(listing(agent_.Key())));
    ASSERT_TRUE(tabs_.Until([&] { return tabs_.Tab(0).Lists(agent_.Key()); }));
    env_.Relays = tabs_.Tabs.get();
    env_.DialLAN = gate_.Dialer();
  }

  // Members are destroyed in reverse order: the environment goes first, then the tabs, then the
  // relay they are connected to, and last the agent behind it.
  FakeAgent agent_;
  std::unique_ptr<FakeViewerRelay> relay_;
  TabsEnv tabs_;
  RouteEnvironment env_;
};

TEST_F(RelayRouteTest, ARelayAddressDialsThroughThePair) {
  start();
  ASSERT_TRUE(relay::SetShortName(tabs_.Tabs.get(), 0, "home"));
  const std::string relay_id = tabs_.Tab(0).Status().ID;
  const std::string address = "relay:" + agent_.Key();
  auto routed = Routed(env_, options(address, address));
  auto session = transport::Dial(bg(), routed);
  ASSERT_TRUE(session) << testkit::ErrorText(session);
  EXPECT_EQ((*session)->AgentHello.Hostname, "agent-host");
  // The agent sees the certificate of the tab that carries the pair.
  auto der = [](const std::optional<base::tls::KeyPair>& k) {
    // A missing key pair gives empty bytes, so it cannot equal a real certificate.
    return k ? k->CertDER() : base::Bytes{};
  };
  EXPECT_EQ(der(routed.CertificateFor(agent_.Key())), der(tabs_.Tab(0).Certificate()));
  // With relays the viewer presents the first tab's certificate.
  ASSERT_TRUE(routed.Certificate.has_value());
  EXPECT_EQ(der(routed.Certificate), der(tabs_.Tab(0).Certificate()));
  EXPECT_EQ(gate_.Dials.load(), 0);
  // Video and control each use a data socket of their own, and the gate's count of 0 shows that
  // neither went over the LAN.
  EXPECT_EQ(relay_->DataSockets(), 2);
  {
    // The window's label over the attached session names the relay.
    viewer::AttachOptions attach;
    attach.SoftwareDecode = true;
    // Attaches to the session that is already open and does not dial again. The inner block ends
    // the connection before the session is closed.
    auto connection = viewer::Connection::Attach(
        *session, [] {}, false, std::move(attach));
    EXPECT_EQ(connection->RelayID(), relay_id);
    EXPECT_EQ(RelayShortName(env_.Relays, *connection), "home");
    EXPECT_EQ(ConnectionLabel(env_.Relays, *connection), "agent-host · Quarn 0a1-f9c · home");
    EXPECT_EQ(ConnectionLabel(nullptr, *connection), "agent-host · Quarn 0a1-f9c · Relay");
  }
  (*session)->Close();

  // Only a trailing "Relay" is replaced. A "LAN" label stays as it is, and without relays there is
  // no short name to look up, so "Relay" remains.
  EXPECT_EQ(ConnectionLabel(env_.Relays, "agent-host · Relay", relay_id), "agent-host · home");
  EXPECT_EQ(ConnectionLabel(env_.Relays, "agent-host · LAN", ""), "agent-host · LAN");
  EXPECT_EQ(ConnectionLabel(nullptr, "agent-host · Relay", relay_id), "agent-host · Relay");
  EXPECT_EQ(RelayShortName(env_.Relays, relay_id), "home");

  // The shell program goes through the same relay.
  env_.Listed = [&] { return std::vector<Discovered>{lanEntry("Desk.", agent_.Key())}; };
  EXPECT_EQ(ShellRelay(env_, address, address), relay_id);
  // An ID after "@" is used as written, even though no tab has it. Without one, the tab that lists
  // the key supplies the ID, as in the line before.
  EXPECT_EQ(ShellRelay(env_, address + "@elsewhere:4223", address), "elsewhere:4223");
  EXPECT_EQ(ShellRelay(env_, "192.168.1.5:4771", "service:desk"), relay_id);
  EXPECT_EQ(ShellRelay(env_, "192.168.1.5:4771", "service:other"), "");
  // Without relays the result is empty even when the address names one.
  EXPECT_EQ(ShellRelay(RouteEnvironment{}, address + "@elsewhere:4223", address), "");
}

TEST_F(RelayRouteTest, AThrottledConnectBecomesTheUsersSentence) {
  const std::string key = agent_.Key();
  start({.Answer = [key](const json::Value& req) -> std::optional<std::vector<json::Value>> {
    // Only the connect request is answered here; nullopt leaves every other request to the fake
    // relay, so login and listing still work.
    if (req.value("type", "") != "connect") return std::nullopt;
    return std::vector<json::Value>{
        {{"type", "error"}, {"code", "throttled"}, {"retry_after", 7}, {"agent", key}}};
  }});
  const std::string address = "relay:" + key;
  auto session = transport::Dial(bg(), Routed(env_, options(address, address)));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(),
            "The computer refused this viewer just now. Try again in 7 seconds.");
  // The sentence names a wait, yet it is a RelayMessage and not a RelayOffline, so no automatic
  // reconnect follows.
  EXPECT_FALSE(reconnect::Retryable(session.error()));
}

// A debugging dial without TLS never goes through a relay, even to a
// computer the tabs list or an address that names a relay key.
TEST_F(RelayRouteTest, WithoutTLSNoRelayRouteIsUsed) {
  start();
  env_.Listed = [&] { return std::vector<Discovered>{lanEntry("Desk.", agent_.Key())}; };
  const std::string relay_address = "relay:" + agent_.Key();
  const struct {
    std::string Address, Identity;
  } cases[] = {{agent_.Address(), "service:desk"}, {relay_address, relay_address}};
  for (const auto& c : cases) {
    auto tls = Routed(env_, options(c.Address, c.Identity));
    // Shows first that the same target does get a relay route with TLS. Otherwise the empty key
    // below could just as well come from a listing that did not match.
    ASSERT_EQ(tls.ExpectedKey, agent_.Key()) << c.Address << ": routed with TLS";
    auto plain = options(c.Address, c.Identity);
    plain.DebugNoTLS = true;
    auto routed = Routed(env_, plain);
    EXPECT_EQ(routed.ExpectedKey, "") << c.Address;
    EXPECT_FALSE(routed.Channel) << c.Address;
    EXPECT_FALSE(routed.Certificate.has_value()) << c.Address;
    EXPECT_FALSE(routed.CertificateFor) << c.Address;
  }
  EXPECT_EQ(relay_->DataSockets(), 0);
}

// The recent-computer record of a relayed session: a computer that a relay
// tab lists was reached by its key, not by a Helvo ID, and keeps the address
// the user typed; the IP is the one its profile last reported.
TEST_F(RelayRouteTest, ARelayedComputerThatATabListsIsRecordedAsItWasTyped) {
  start();
  ViewerServices services;
  services.Relays = env_.Relays;
  // Answers for the alias "key:" plus the agent's key and for nothing else, so the expected IP
  // appears only if the record is looked up under that alias.
  services.ProfileIP = [key = agent_.Key()](std::string_view alias) {
    return alias == "key:" + key ? std::string("192.0.2.7") : std::string();
  };
  ViewerApplication app(std::move(services), std::make_shared<testing::FakeRunner>());
  const std::string address = "relay:" + agent_.Key();
  ConnectionTarget target;
  target.Address = address;
  auto window = std::make_shared<ViewerWindow>(nullptr, target, "typed", false, false);

  preferences::RecentComputer want;
  want.Name = "pc";
  want.Relay = true;
  want.IP = "192.0.2.7";
  want.Key = agent_.Key();
  app.NoteRecent(window, "pc", agent_.Key(), "10.0.0.9", true, false);
  EXPECT_EQ(window->Recent(), want);

  // Opened by its Helvo ID: recorded under that ID.
  want.Helvo = true;
  // The ID is the first six characters of the key in two groups of three: a key that starts with
  // 0a1f9c gives 0a1-f9c.
  want.Address = want.Key.substr(0, 3) + "-" + want.Key.substr(3, 3);
  app.NoteRecent(window, "pc", agent_.Key(), "10.0.0.9", true, true);
  EXPECT_EQ(window->Recent(), want);
}

}  // namespace
}  // namespace quarn::remote_client
