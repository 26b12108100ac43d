/*
 * Checks address handling from the pure text functions up to the whole Resolver, with hand-built
 * services in place of a LAN browser. lan makes a service and fixed wraps a list of them as a
 * snapshot function. Tests that wait run the call on a second thread and move a fake clock from
 * the test thread, but only once the call is asleep, since it reads its deadline from that clock
 * when it starts. The set of unresolved addresses outlives each test, so names that must be new to
 * it are generated.
 */
#include "client/cmd/quarn-remote-client/address.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/cmd/quarn-remote-client/errors.h"
#include "internal/testkit/results.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;
using Discovered = discovery::Service;

// Port 4771 matches the addresses the tests type, and protocol 48 is one the viewer accepts; tests
// of a mismatch change the fields afterwards.
Discovered lan(std::string name, std::string host, std::vector<std::string> ips,
               std::string quarn_id = "") {
  Discovered s;
  s.Name = std::move(name);
  s.Hostname = std::move(host);
  s.IPs = std::move(ips);
  s.Port = 4771;
  s.Protocol = 48;
  s.QuarnID = std::move(quarn_id);
  return s;
}

// The lambda owns its list and hands out a copy on each call, so repeated scans see the same
// services.
SnapshotFunc fixed(std::vector<Discovered> services) {
  return [services] { return services; };
}

TEST(AddressTest, EndpointNormalisesTypedText) {
  struct Case {
    std::string In;
    std::string Want;  // the address, or the error's text after "!"
  };
  // The relay case carries two colons and a port of its own; it has to come back untouched, not be
  // split.
  const std::string relay = "relay:" + std::string(64, 'a') + "@relay.example:4223";
  const std::vector<Case> cases = {
      {"::1", "[::1]:4771"},
      {"[::1]", "[::1]:4771"},
      {"1.2.3.4", "1.2.3.4:4771"},
      {"  Example \t", "Example:4771"},
      {"[fe80::1]:5000", "[fe80::1]:5000"},
      {"host.example:http", "host.example:http"},
      {relay, relay},
      {"fe80::1%eth0", "!use hostname:port or [IPv6]:port"},
      {"a/b", "!use hostname:port or [IPv6]:port"},
      {"my host", "!use hostname:port or [IPv6]:port"},
      {":4771", "!missing hostname"},
      {"host:99999", "!invalid port \"99999\""},
      {"host:no-such-service-here", "!unknown port no-such-service-here"},
      {"host:", "!invalid port \"\""},
      {"", "!enter a computer hostname or IP"},
      {"   ", "!enter a computer hostname or IP"},
      {std::string(4097, 'a'), "!enter a computer hostname or IP"},
  };
  for (const auto& c : cases) {
    auto got = Endpoint(c.In);
    if (c.Want.starts_with("!")) {
      EXPECT_EQ(testkit::ErrorText(got), c.Want.substr(1)) << c.In.substr(0, 40);
    } else {
      // On an unexpected error the text in angle brackets takes the value's place, so the failure
      // message shows what went wrong.
      EXPECT_EQ(got.value_or("<" + testkit::ErrorText(got) + ">"), c.Want) << c.In.substr(0, 40);
    }
  }
  // The longest text allowed; the table's 4097 characters are one too many.
  EXPECT_TRUE(Endpoint(std::string(4096, 'a')));
}

// Covers the edges of the suffix rule: ".local" is all suffix and leaves nothing, while "local"
// lacks the dot and stays.
TEST(AddressTest, LocalHostname) {
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"Desk.Local.", "desk"},
                                                        {"desk.local", "desk"},
                                                        {"desk.example.", "desk.example"},
                                                        {".local", ""},
                                                        {"local", "local"},
                                                        {"", ""}}) {
    EXPECT_EQ(LocalHostname(in), want) << in;
  }
}

TEST(AddressTest, RefreshedServiceEndpointsGathersTheNamedService) {
  std::vector<Discovered> services = {
      lan("Desk.", "desk", {"192.168.1.5", "192.168.1.6"}, "abc-def"),
      lan("Other.", "other", {"192.168.1.9"}),
      lan("desk", "desk", {"192.168.1.6", "10.0.0.5"}, "abc-def"),
  };
  auto got = RefreshedServiceEndpoints("outside:service:desk", services);
  ASSERT_TRUE(got) << testkit::ErrorText(got);
  EXPECT_EQ(*got,
            (std::vector<std::string>{"192.168.1.5:4771", "192.168.1.6:4771", "10.0.0.5:4771"}));
  // None of these names a service: "outside:desk" loses its prefix and leaves plain "desk". The
  // result is an empty list, not an error, which lets the resolver go on with the address.
  for (std::string identity : {"desk:4771", "relay:abc", "outside:desk"}) {
    auto none = RefreshedServiceEndpoints(identity, services);
    EXPECT_TRUE(none && none->empty()) << identity;
  }

  // Two computers announce the same name.
  services.push_back(lan("DESK", "desk2", {"192.168.1.7"}, "zzz-zzz"));
  // "DESK" folds to the same identity but brings another QuarnID, so the call fails although
  // endpoints were already gathered.
  EXPECT_EQ(testkit::ErrorText(RefreshedServiceEndpoints("service:desk", services)),
            ErrSameServiceName.Message());
}

TEST(AddressTest, AServiceOfAnotherProtocolFailsWithItsNotice) {
  Discovered old = lan("Old.", "old", {"192.168.1.5"});
  // One below the protocol that lan sets, which is enough to be refused.
  old.Protocol = 47;
  old.Version = "v0.40.0 (build 7)";
  Discovered marked = lan("Marked.", "marked", {"192.168.1.6"});
  // The protocol number still matches here; the flag alone must cause the refusal.
  marked.OtherProtocol = true;
  Discovered relayed = lan("Relayed.", "relayed", {});
  relayed.Relay = "relay.example";
  relayed.Protocol = 0;

  auto got = RefreshedServiceEndpoints("service:old", {old});
  ASSERT_FALSE(got);
  // The error has to serve two kinds of caller: one that tests for the protocol mismatch and one
  // that takes the UpdateError out to show its notice.
  EXPECT_TRUE(got.error().Is(transport::ErrProtocolMismatch));
  ASSERT_NE(got.error().As<UpdateError>(), nullptr);
  EXPECT_TRUE(got.error().Message().starts_with(
      "This computer runs Quarn Zirare 0.40.0 and needs an update (you have "))
      << got.error().Message();
  auto other = RefreshedServiceEndpoints("service:marked", {marked});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().As<UpdateError>(), nullptr);
  // A relay that reports no protocol is no reason to refuse.
  EXPECT_TRUE(RefreshedServiceEndpoints("service:relayed", {relayed}));
}

TEST(AddressTest, ResolveDiscoveredAddressWithinOneScan) {
  // Nobody moves this clock. With a limit of 0 the deadline has been reached right after the first
  // scan, so no call here sleeps.
  base::FakeClock clock;
  const auto bg = base::Context::Background();
  auto snapshot =
      fixed({lan("Desk.", "Desk.local.", {"192.168.1.5"}), lan("Desk2.", "desk", {"192.168.1.6"}),
             lan("Desk3.", "desk", {"fe80::1"})});
  // A name two services answer differently is refused, whatever the letter case.
  EXPECT_EQ(
      testkit::ErrorText(ResolveDiscoveredAddressWithin(bg, "DESK:4771", snapshot, 0s, clock)),
      "multiple discovered addresses for DESK:4771; select a computer or enter its IP "
      "address");
  // Two addresses of one service are no ambiguity, because a scan takes a single address from each
  // service.
  auto one = fixed({lan("Desk.", "Desk.local.", {"192.168.1.5", "192.168.1.6"})});
  EXPECT_EQ(ResolveDiscoveredAddressWithin(bg, "desk:4771", one, 0s, clock).value_or(""),
            "192.168.1.5:4771");
  // Another port, an IP host and an unknown name come back as they are.
  for (std::string a : {"desk:5000", "10.1.2.3:4771", "nobody:4771"}) {
    EXPECT_EQ(ResolveDiscoveredAddressWithin(bg, a, one, 0s, clock).value_or(""), a);
  }
  // A port by service name passes Endpoint but not here.
  EXPECT_EQ(testkit::ErrorText(ResolveDiscoveredAddressWithin(bg, "desk:http", one, 0s, clock)),
            "invalid port \"http\"");
  EXPECT_EQ(testkit::ErrorText(ResolveDiscoveredAddressWithin(bg, "desk", one, 0s, clock)),
            "address \"desk\" has no port");
}

TEST(AddressTest, ResolveDiscoveredAddressWithinWaitsForDiscovery) {
  base::FakeClock clock;
  // Atomic because the test thread sets it while the resolving thread reads it inside the snapshot
  // function.
  std::atomic<bool> announced = false;
  SnapshotFunc snapshot = [&] {
    return announced ? std::vector<Discovered>{lan("Desk.", "desk", {"192.168.1.5"})}
                     : std::vector<Discovered>{};
  };
  auto found = std::async(std::launch::async, [&] {
    return ResolveDiscoveredAddressWithin(base::Context::Background(), "desk:4771", snapshot, 3s,
                                          clock);
  });
  // The call has scanned once at 0 ms and sleeps until 25 ms. Moving the clock before that point
  // could shift the deadline the call is about to compute.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(25ms);
  // Asleep again after an empty scan at 25 ms. The service is announced during this sleep, so the
  // scan at 50 ms is the one that finds it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  announced = true;
  clock.Advance(25ms);
  EXPECT_EQ(found.get().value_or(""), "192.168.1.5:4771");

  // The caller's end ends the wait with its error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto ended = std::async(std::launch::async, [&] {
    return ResolveDiscoveredAddressWithin(ctx, "other:4771", snapshot, 3s, clock);
  });
  // The clock stays still from here on, so only the cancellation can end the sleep.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  EXPECT_EQ(testkit::ErrorText(ended.get()), base::ErrCanceled.Message());
}

TEST(AddressTest, ANameDiscoveryDoesNotKnowWaitsOnlyOnce) {
  base::FakeClock clock;
  Resolver resolver(fixed({}), &clock);
  const auto bg = base::Context::Background();
  // The set lives for the process: each run of the test needs a new name.
  static std::atomic<int> runs = 0;
  // A name left in the set by an earlier run would get a limit of 0, and the first call would
  // return without sleeping.
  const std::string name = fmt::format("unknown-{}.example:4771", ++runs);
  auto first = std::async(std::launch::async, [&] { return resolver.ResolveAddress(bg, name); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The call wakes at 2900 ms, finds nothing and sleeps until 2925 ms. The next 100 ms reach the
  // deadline of 3000 ms exactly, where it scans a last time and returns the name unchanged.
  clock.Advance(2900ms);
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "still waiting before 3 s";
  clock.Advance(100ms);
  EXPECT_EQ(first.get().value_or(""), name);

  // The second dial scans once and goes on; a fake clock that nobody moves
  // would hold a waiting call for ever.
  auto second = std::async(std::launch::async, [&] { return resolver.ResolveAddress(bg, name); });
  // These 10 s are real time, a generous bound for a call that should not sleep at all.
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get().value_or(""), name);

  // Without a browser nothing is resolved or remembered.
  EXPECT_EQ(Resolver().ResolveAddress(bg, "desk:http").value_or(""), "desk:http");
}

TEST(AddressTest, ResolveConnectionTarget) {
  const auto bg = base::Context::Background();
  Discovered desk = lan("Desk.", "desk.local", {"192.168.1.5", "192.168.1.6"});
  // No clock is passed because no case waits: each one is a relay address, a picked service, an IP
  // address or a name found by the first scan.
  Resolver resolver(fixed({desk}));
  struct Case {
    std::string Address;
    std::string Identity;
    std::string Want;
    std::vector<std::string> Candidates;
  };
  const std::string relay = "relay:" + std::string(64, 'b');
  const std::vector<Case> cases = {
      {relay, "service:desk", relay, {}},
      // A picked service dials its freshest endpoints.
      {"10.9.9.9:4771",
       "outside:service:desk",
       "192.168.1.5:4771",
       {"192.168.1.5:4771", "192.168.1.6:4771"}},
      // A typed name of a discovered computer dials its address...
      {"Desk:4771", "Desk:4771", "192.168.1.5:4771", {"192.168.1.5:4771", "192.168.1.6:4771"}},
      // ...and a typed endpoint of it may fall back on its other ones.
      {"192.168.1.6:4771",
       "192.168.1.6:4771",
       "192.168.1.6:4771",
       {"192.168.1.5:4771", "192.168.1.6:4771"}},
      {"10.0.0.1:4771", "10.0.0.1:4771", "10.0.0.1:4771", {"10.0.0.1:4771"}},
  };
  // Candidates are compared in order, since the service's own order must survive even when the
  // dialled address is its second one.
  for (const auto& c : cases) {
    auto got = resolver.ResolveConnectionTarget(bg, c.Address, c.Identity);
    ASSERT_TRUE(got) << c.Address << ": " << testkit::ErrorText(got);
    EXPECT_EQ(got->Address, c.Want) << c.Address;
    EXPECT_EQ(got->Candidates, c.Candidates) << c.Address;
  }

  // Without a snapshot function the service identity has no effect, and the address becomes its
  // own single candidate.
  auto none = Resolver().ResolveConnectionTarget(bg, "desk:4771", "service:desk");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Address, "desk:4771");
  EXPECT_EQ(none->Candidates, std::vector<std::string>{"desk:4771"});
}

}  // namespace
}  // namespace quarn::remote_client
