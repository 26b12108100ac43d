#include "client/cmd/quarn-remote-client/update_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/errors.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client {
namespace {

TEST(UpdateNoticeTest, WhichSideNeedsTheUpdate) {
  struct Case {
    std::string Release;
    std::uint8_t Protocol;
    std::string Own;
    std::string Want;
  };
  const std::string both = "This computer runs another version of Quarn Zirare; please update both";
  const std::vector<Case> cases = {
      {" v0.90.0 · beta", 49, "0.70.1",
       "This computer runs Quarn Zirare 0.90.0; please update your viewer (you have 0.70.1)."},
      {"", 49, "0.70.1",
       "This computer runs a newer Quarn Zirare; please update your viewer (you have 0.70.1)."},
      {"0.40.1(x)", 47, "0.70.1",
       "This computer runs Quarn Zirare 0.40.1 and needs an update (you have 0.70.1)."},
      {"  ", 47, "0.70.1",
       "This computer runs an older Quarn Zirare and needs an update (you have 0.70.1)."},
      {"not a release", 0, "0.70.1", both + " (you have 0.70.1)."},
      // By release number alone: "+dev" is ignored in the comparison but
      // shown; two or four numbers and a "dev" build never compare.
      {"v0.71.0 (abc)", 0, "0.70.1+dev",
       "This computer runs Quarn Zirare 0.71.0; please update your viewer (you have 0.70.1+dev)."},
      {"0.69.9", 0, "0.70.1",
       "This computer runs Quarn Zirare 0.69.9 and needs an update (you have 0.70.1)."},
      {"0.71", 0, "0.70.1", both + " (you have 0.70.1)."},
      {"0.71.0.1", 0, "0.70.1", both + " (you have 0.70.1)."},
      {"0.71.0", 0, "dev", both + " (you have dev)."},
      {"0.70.1", 0, "0.70.1", both + " (you have 0.70.1)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateNotice(c.Release, c.Protocol, c.Own), c.Want) << c.Release << " " << c.Own;
  }
  EXPECT_EQ(UpdateNotice("", 49), UpdateNotice("", 49, discovery::LocalRelease()));
}

TEST(UpdateNoticeTest, OnlyComputersOfAnotherProtocolGetOne) {
  discovery::Service s;
  s.Protocol = 48;
  EXPECT_EQ(ServiceUpdateNotice(s), "");
  s.OtherProtocol = true;  // a relay entry the viewer failed to talk to
  EXPECT_NE(ServiceUpdateNotice(s), "");
  s = {};
  s.Relay = "relay.example";  // a relay that reports no protocol
  EXPECT_EQ(ServiceUpdateNotice(s), "");
  s.Relay.clear();  // a LAN announcement without one
  EXPECT_NE(ServiceUpdateNotice(s), "");
}

TEST(UpdateNoticeTest, TargetReleaseFindsTheAgentInTheComputerList) {
  const std::string key(64, 'c');
  discovery::Service lan;  // the agent on the LAN, also listed by a relay
  lan.Name = "Desk.";
  lan.IPs = {"192.168.1.5"};
  lan.Port = 4771;
  lan.Protocol = 49;
  lan.Version = "0.90.0";
  lan.Key = key;
  discovery::Service relayed;  // the relay's report: release only
  relayed.Name = "desk";
  relayed.Relay = "relay.example";
  relayed.Key = key;
  relayed.Version = "0.89.0";
  discovery::Service plain;  // a LAN computer no relay lists
  plain.Name = " Plain. ";
  plain.IPs = {"192.168.1.9"};
  plain.Port = 4771;
  plain.Protocol = 47;
  plain.Version = "0.40.0";
  const std::vector<discovery::Service> listed = {relayed, lan, plain};

  struct Case {
    std::string Address, Identity;
    TargetAgent Want;
  };
  const std::vector<Case> cases = {
      // By the relay address's key: the relay's release first, then the LAN
      // advertisement with its protocol number overrides it.
      {"relay:" + key + "@r1", "relay:" + key, {key, "0.90.0", 49}},
      // By identity: the first matching entry names the key, which then
      // finds the LAN entry whatever its name.
      {"10.0.0.1:4771", "service:desk", {key, "0.90.0", 49}},
      {"192.168.1.9:4771", "192.168.1.9:4771", {"", "0.40.0", 47}},
      {"192.168.1.7:4771", "192.168.1.7:4771", {"", "", 0}},
  };
  for (const auto& c : cases) {
    const TargetAgent got = TargetRelease(listed, c.Address, c.Identity);
    EXPECT_EQ(got.Key, c.Want.Key) << c.Address;
    EXPECT_EQ(got.Release, c.Want.Release) << c.Address;
    EXPECT_EQ(got.Protocol, c.Want.Protocol) << c.Address;
  }

  // Only a protocol mismatch, also wrapped, becomes a notice; an unknown
  // target gets the notice that asks for both updates.
  const base::Error other("agent refused (2): denied");
  EXPECT_EQ(ExplainProtocol(listed, "192.168.1.9:4771", "", other, "0.70.1").Message(),
            other.Message());
  const base::Error wrapped = base::Wrap(transport::ErrProtocolMismatch, "video channel");
  for (auto [address, want] : std::vector<std::pair<std::string, std::string>>{
           {"192.168.1.9:4771", UpdateNotice("0.40.0", 47, "0.70.1")},
           {"192.168.1.7:4771", UpdateNotice("", 0, "0.70.1")}}) {
    const base::Error got = ExplainProtocol(listed, address, address, wrapped, "0.70.1");
    EXPECT_EQ(got.Message(), want);
    EXPECT_NE(got.As<UpdateError>(), nullptr);
    EXPECT_TRUE(got.Is(transport::ErrProtocolMismatch));
  }
  EXPECT_TRUE(UpdateNotice("", 0).starts_with("This computer runs another version"));

  // The application's memory: a release a Helvo lookup found stands in for
  // an unknown one, and the failed agent is remembered with it.
  AgentReleases releases;
  const std::string helper(64, 'h');
  releases.Remember(AgentReleases::Memory::kFound, helper, "0.60.0");
  const std::string address = "relay:" + helper;
  EXPECT_EQ(ExplainProtocol(listed, address, address, wrapped, "0.70.1", &releases).Message(),
            UpdateNotice("0.60.0", 0, "0.70.1"));
  discovery::Service listed_later = relayed;
  listed_later.Key = helper;
  listed_later.Version = "0.60.0";
  EXPECT_TRUE(releases.Mark({listed_later}).at(0).OtherProtocol);
  // The identity is the store identity of the name: trimmed too.
  EXPECT_EQ(TargetRelease(listed, "10.0.0.1:4771", "service:plain").Release, "0.40.0");
}

}  // namespace
}  // namespace quarn::remote_client
