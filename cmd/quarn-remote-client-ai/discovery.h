// The computers an AI profile may use: every chosen gateway's relay asked
// for its listing at once, the listings as one sorted list of labels, and
// the one computer that a name denotes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/relay/identity.h"
#include "internal/relay/wire.h"

namespace quarn::remote_client_ai {

inline const base::Error ErrNeedsApproval{"this AI device needs approval"};
inline const base::Error ErrParentLoggedOut{"the approving viewer is logged out"};
inline const base::Error ErrNameAComputer{"name a computer by hostname, Quarn ID or fingerprint"};
inline const base::Error ErrNoSuchComputer{
    "no online computer matching that name is available to this AI account"};

// The outcome of asking one gateway.
struct GatewayList {
  remote_client_ai::Gateway Gateway;
  ViewerPtr Viewer;  // null after a failure
  std::vector<relay::AgentInfo> Machines;
  // Already prefixed with the gateway's label.
  std::optional<base::Error> Err;
};

// A fingerprint of 64 hexadecimal digits: the only computers listed or
// matched.
bool ValidFingerprint(std::string_view fingerprint);

GatewayList DiscoverGateway(const base::Context& ctx, const Profile& p, const Gateway& g,
                            const relay::Identity& identity);
// One result per chosen gateway, in their order; the gateways are asked in
// parallel.
base::Result<std::vector<GatewayList>> DiscoverGateways(const base::Context& ctx, const Profile& p,
                                                        std::string_view via);

// The computers command.
Response ListComputers(const base::Context& ctx, const Profile& p, std::string_view via);

struct FoundComputer {
  remote_client_ai::Gateway Gateway;
  ViewerPtr Viewer;  // the caller releases it (ReleaseViewer)
  relay::AgentInfo Machine;
};
base::Result<FoundComputer> FindComputer(const base::Context& ctx, const Profile& p,
                                         std::string_view target, std::string_view via);

// The target is the computer's name, whole fingerprint or short identifier
// with its "-", without regard to case.
bool MatchesMachine(std::string_view target, const relay::AgentInfo& machine);

}  // namespace quarn::remote_client_ai
