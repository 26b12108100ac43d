// Fake relays that approve an AI and list its computers, and the saved
// gateways that lead to them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/quarn-remote-client-ai/profile.h"
#include "internal/base/json.h"
#include "internal/relay/ai.h"
#include "internal/relay/ai_test_util.h"
#include "internal/relay/fake_viewer_relay.h"

namespace quarn::remote_client_ai::testing {

inline const std::string kTestAIAccount = std::string(42, 'Z') + "A";

// A relay at which boss@example.test has approved the AI "ops/night" with
// every right the client tests.
inline relay::testing::FakeViewerRelayOptions ApprovingRelay(std::string grant_name = "ops/night") {
  relay::testing::FakeViewerRelayOptions o;
  o.Email = "boss@example.test";
  o.AIAccount = kTestAIAccount;
  o.AIGrant = relay::testing::grantDER(
      {.Rights =
           static_cast<int>(relay::kAIRightPicture | relay::kAIRightControl | relay::kAIRightShell |
                            relay::kAIRightSync | relay::kAIRightUpdate),
       .Targets = {},
       .Name = std::move(grant_name),
       .Account = kTestAIAccount});
  return o;
}

// One listed computer.
inline base::json::Value ListedComputer(const std::string& name, const std::string& fingerprint,
                                        const std::string& quarn_id = "") {
  return {{"fingerprint", fingerprint},
          {"name", name},
          {"system", {{"os", "Linux"}, {"quarn_id", quarn_id}}}};
}

inline Gateway GatewayAt(const relay::testing::FakeViewerRelay& relay, std::string label = "") {
  return Gateway{
      .Relay = relay.ViewerString(), .Account = kTestAIAccount, .Label = std::move(label)};
}

inline int HelloCount(const relay::testing::FakeViewerRelay& relay, const std::string& role) {
  int n = 0;
  for (const auto& h : relay.Hellos()) n += h.Role == role ? 1 : 0;
  return n;
}

}  // namespace quarn::remote_client_ai::testing
