// The LAN search of a listed computer over a fake network and a fake clock:
// nothing is sent on a real interface.
#include "internal/relay/lan_addresses.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/discovery/discovery_test_util.h"
#include "internal/discovery/fake_network.h"
#include "internal/discovery/ip.h"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;
using discovery::Family;
using discovery::testing::Agent;
using discovery::testing::FakeNetwork;

// The computer as a relay lists it: short identifier "3fa-9c1".
AgentInfo listedOffice() {
  AgentInfo a;
  a.Fingerprint = "3fa9c1" + std::string(58, '0');
  a.Name = "Office.";
  return a;
}

Agent announced(const std::string& label, const std::string& host, const std::string& id,
                std::vector<std::string> addresses, std::uint16_t port = 4771) {
  return Agent{.Instance = label + "._quarnremote._tcp.local.",
               .Host = host,
               .Port = port,
               .Txt = {"version=0.70.1", "protocol=48", "quarn-id=" + id},
               .Addresses = std::move(addresses)};
}

class LANAddressesTest : public ::testing::Test {
 protected:
  LANAddressesTest() : net_(&clock_) {
    net_.SetInterfaces({FakeNetwork::Eligible(2, "eth0")});
    net_.SetPrefixes(2, {*discovery::Prefix::Parse("192.168.1.0/16")});
  }

  // Starts the search; `announce` runs once the browser listens.
  std::future<std::vector<std::string>> search(AgentInfo machine) {
    auto result = std::async(std::launch::async, [this, machine] {
      return LANAddresses(base::Context::Background(), machine,
                          discovery::BrowseOptions{.Net = &net_, .Clock = &clock_});
    });
    // The browser's ticker and the search's limit.
    EXPECT_TRUE(clock_.WaitForTimers(2));
    return result;
  }
  // Announces the agents in one datagram.
  void announce(const std::vector<Agent>& agents) {
    std::vector<discovery::DnsRecord> records;
    for (const Agent& a : agents) {
      for (auto& r : discovery::testing::Records(a)) records.push_back(std::move(r));
    }
    EXPECT_TRUE(net_.DeliverResponse(discovery::testing::Response(std::move(records)), 2,
                                     *discovery::IPAddr::Parse("192.168.1.2")));
  }

  base::FakeClock clock_;
  FakeNetwork net_;
};

TEST_F(LANAddressesTest, TakesTheComputersOwnServicesAtMostThreeAddresses) {
  auto result = search(listedOffice());
  // Another computer's identifier, or another host name, is not this one.
  announce({
      announced("Other", "office.lan.", "b0b-0b0", {"192.168.1.9"}),
      announced("Elsewhere", "office2.local.", "3fa-9c1", {"192.168.1.8"}),
      // The computer under two instance names: an address counts once.
      announced("Office A", "OFFICE.local.", "3fa-9c1", {"192.168.1.21", "192.168.1.22"}),
      announced("Office B", "office.", "3fa-9c1", {"192.168.1.22", "192.168.1.23", "192.168.1.24"}),
  });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "found without waiting";
  EXPECT_EQ(result.get(), (std::vector<std::string>{"192.168.1.21:4771", "192.168.1.22:4771",
                                                    "192.168.1.23:4771"}));
  EXPECT_TRUE(net_.Closed(Family::kIPv4)) << "the browser is stopped";
}

TEST_F(LANAddressesTest, GivesNothingAfterTheSearchTime) {
  auto result = search(listedOffice());
  announce({announced("Other", "office.local.", "b0b-0b0", {"192.168.1.9"})});
  clock_.Advance(kLANSearch - 1ms);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1ms);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get().empty());
  EXPECT_TRUE(net_.Closed(Family::kIPv4));
}

TEST_F(LANAddressesTest, ABrowserThatCannotStartFindsNothing) {
  net_.FailOpen(Family::kIPv4);
  net_.FailOpen(Family::kIPv6);
  EXPECT_TRUE(LANAddresses(base::Context::Background(), listedOffice(),
                           discovery::BrowseOptions{.Net = &net_, .Clock = &clock_})
                  .empty());
}

}  // namespace
}  // namespace quarn::relay
