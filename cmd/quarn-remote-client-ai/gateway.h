// The saved gateways of a profile as commands choose among them, and the
// labels that name a computer behind one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn-remote-client-ai/profile.h"
#include "internal/base/error.h"
#include "internal/relay/wire.h"

namespace quarn::remote_client_ai {

inline const base::Error ErrNeedsLogin{"this AI profile needs login"};

// "HOST:PORT" of the gateway's relay; empty when its relay string does not
// parse.
std::string GatewayAddress(const Gateway& g);
// Its short name, else the relay host.
std::string GatewayLabel(const Gateway& g);
// The text names the gateway: its address or label, without regard to case.
bool GatewayMatches(const Gateway& g, std::string_view text);

// The gateways a command may use: all of them without a via text, else the
// one it names.
base::Result<std::vector<Gateway>> SelectGateways(const Profile& p, std::string_view via);

// "name · Quarn 3fa-09c · label": how lists and errors name a computer.
std::string ComputerLabel(const Gateway& g, const relay::AgentInfo& computer);

}  // namespace quarn::remote_client_ai
