#include "client/cmd/quarn-remote-client/update_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/errors.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client {
namespace {

TEST(UpdateNoticeTest, WhichSideNeedsTheUpdate) {
  const std::string own = discovery::LocalRelease();
  struct Case {
    std::string Release;
    std::uint8_t Protocol;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {" v0.90.0 · beta", 49,
       "This computer runs Quarn Zirare 0.90.0; please update your viewer (you have " + own + ")."},
      {"", 49,
       "This computer runs a newer Quarn Zirare; please update your viewer (you have " + own +
           ")."},
      {"0.40.1(x)", 47,
       "This computer runs Quarn Zirare 0.40.1 and needs an update (you have " + own + ")."},
      {"  ", 47,
       "This computer runs an older Quarn Zirare and needs an update (you have " + own + ")."},
      {"not a release", 0,
       "This computer runs another version of Quarn Zirare; please update both (you have " + own +
           ")."},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateNotice(c.Release, c.Protocol), c.Want) << c.Release;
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
  plain.Name = "Plain.";
  plain.IPs = {"192.168.1.9"};
  plain.Port = 4771;
  plain.Protocol = 47;
  plain.Version = "0.40.0";
  const std::vector<discovery::Service> listed = {relayed, lan, plain};

  struct Case {
    std::string Address, Identity;
    AgentRelease Want;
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
    const AgentRelease got = TargetRelease(listed, c.Address, c.Identity);
    EXPECT_EQ(got.Key, c.Want.Key) << c.Address;
    EXPECT_EQ(got.Release, c.Want.Release) << c.Address;
    EXPECT_EQ(got.Protocol, c.Want.Protocol) << c.Address;
  }

  // Only a protocol mismatch, also wrapped, becomes a notice; an unknown
  // target gets the notice that asks for both updates.
  const base::Error other("agent refused (2): denied");
  EXPECT_EQ(ExplainProtocol(listed, "192.168.1.9:4771", "", other).Message(), other.Message());
  const base::Error wrapped = base::Wrap(transport::ErrProtocolMismatch, "video channel");
  for (auto [address, want] : std::vector<std::pair<std::string, std::string>>{
           {"192.168.1.9:4771", UpdateNotice("0.40.0", 47)},
           {"192.168.1.7:4771", UpdateNotice("", 0)}}) {
    const base::Error got = ExplainProtocol(listed, address, address, wrapped);
    EXPECT_EQ(got.Message(), want);
    EXPECT_NE(got.As<UpdateError>(), nullptr);
    EXPECT_TRUE(got.Is(transport::ErrProtocolMismatch));
  }
  EXPECT_TRUE(UpdateNotice("", 0).starts_with("This computer runs another version"));
}

}  // namespace
}  // namespace quarn::remote_client
