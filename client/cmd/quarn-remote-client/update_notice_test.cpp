#include "client/cmd/quarn-remote-client/update_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace quarn::remote_client
