// A broker in the test's own process on a fake clock, opening desktops the
// way the background broker does: the profile "default" in a private home,
// a relay pool, and desktop settings that never search the local network.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/quarn-remote-client-ai/broker.h"
#include "cmd/quarn-remote-client-ai/desktop.h"
#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"
#include "internal/base/clock.h"

namespace quarn::remote_client_ai::testing {

class DesktopBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
    profile_.Relays = pool_;
    settings_.Clock = &clock_;
    // Never a multicast search from a test.
    settings_.Route.LANAddresses = [](const base::Context&, const relay::AgentInfo&) {
      return std::vector<std::string>{};
    };
    BrokerParts parts;
    parts.Connect = [this](const base::Context& ctx, const Request& req) {
      return ConnectDesktop(*broker_, profile_, ctx, req, settings_);
    };
    broker_ = std::make_unique<Broker>(profile_, clock_, std::move(parts));
  }
  void TearDown() override {
    broker_.reset();
    pool_->Close();
  }

  base::FakeClock clock_;
  PrivateHome home_;
  Profile profile_;
  std::shared_ptr<RelayPool> pool_ = std::make_shared<RelayPool>(base::Context::Background());
  std::unique_ptr<StillComputer> computer_;
  DesktopSettings settings_;
  std::unique_ptr<Broker> broker_;
};

}  // namespace quarn::remote_client_ai::testing
