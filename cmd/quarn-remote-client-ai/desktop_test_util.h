// A computer "PC1" behind a fake relay: a fake still agent on loopback, the
// relay that lists it and bridges its relayed channels to it, and the
// profile's saved gateway there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cmd/quarn-remote-client-ai/gateway_test_util.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "internal/relay/ai.h"
#include "internal/relay/ai_test_util.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/transport/fake_still_agent.h"

namespace quarn::remote_client_ai::testing {

// The rights the client tests, and all of them.
inline constexpr std::int64_t kAllAIRights = relay::kAIRightPicture | relay::kAIRightControl |
                                             relay::kAIRightShell | relay::kAIRightSync |
                                             relay::kAIRightLAN | relay::kAIRightUpdate;

struct StillComputerOptions {
  transport::testing::FakeStillAgentOptions Agent;
  std::int64_t Rights = kAllAIRights & ~relay::kAIRightLAN;
  std::string Name = "PC1";
  std::string AgentVersion = "0.70.1";
  // The operating system the relay lists for it.
  std::string OS = "Linux";
  // Edits the relay's options last.
  std::function<void(relay::testing::FakeViewerRelayOptions&)> EditRelay;
};

inline base::Bytes AIGrantWith(std::int64_t rights) {
  return relay::testing::grantDER({.Rights = static_cast<int>(rights),
                                   .Targets = {},
                                   .Name = "ops/night",
                                   .Account = kTestAIAccount});
}

class StillComputer {
 public:
  explicit StillComputer(StillComputerOptions o = {}) {
    o.Agent.Agent.RequestClientCertificate = true;
    agent_ = std::make_unique<transport::testing::FakeStillAgent>(std::move(o.Agent));
    relay::testing::FakeViewerRelayOptions r = ApprovingRelay();
    r.AIGrant = AIGrantWith(o.Rights);
    base::json::Value listed = ListedComputer(o.Name, agent_->Key(), "0a1-f9c");
    listed["system"]["agent_version"] = o.AgentVersion;
    listed["system"]["os"] = o.OS;
    r.Listing = base::json::Value::array({listed});
    r.Agent = agent_->Address();
    r.AgentKey = agent_->Key();
    if (o.EditRelay) o.EditRelay(r);
    relay_ = std::make_unique<relay::testing::FakeViewerRelay>(std::move(r));
  }

  transport::testing::FakeStillAgent& Agent() { return *agent_; }
  relay::testing::FakeViewerRelay& Relay() { return *relay_; }
  // Saves the gateway as the profile's only one.
  void SaveGateway(const Profile& p) const {
    (void)SaveProfileJSON(p, "account.json", AccountSettings{.Gateways = {GatewayAt(*relay_)}});
  }

 private:
  std::unique_ptr<transport::testing::FakeStillAgent> agent_;
  std::unique_ptr<relay::testing::FakeViewerRelay> relay_;
};

}  // namespace quarn::remote_client_ai::testing
