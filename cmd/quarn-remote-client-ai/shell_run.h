// run and script run: one short shell session (kind 1) per command. The
// computer is found through the gateways, the message for the agent is built
// before anything connects to it, and the agent's output is collected until
// it reports the exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "cmd/quarn-remote-client-ai/route.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proto/message.h"
#include "internal/relay/wire.h"

namespace quarn::remote_client_ai {

inline const base::Error ErrNoShellAccess{"this AI account does not have Shell access"};
inline constexpr std::string_view kShellOutputTooLarge = "Shell output exceeded 16 MiB";
inline constexpr std::string_view kShellEndedEarly = "Shell ended before returning an exit code.";

// The most output one command returns.
inline constexpr std::size_t kMaxShellOutput = std::size_t{16} << 20;
// The keep-alive interval of a shell session.
inline constexpr std::chrono::seconds kShellKeepAlive{2};

// Makes the message for the agent from the computer's listing; its error
// refuses the command before anything connects to the computer.
using ShellMessageBuilder =
    std::function<base::Result<proto::MessagePtr>(const relay::AgentInfo& computer)>;

struct ShellSettings {
  base::Clock* Clock = nullptr;  // the real clock when null
  std::chrono::nanoseconds KeepAlive = kShellKeepAlive;
  RouteSettings Route;
};

// Runs one command on the computer the request's Target, Via and LAN name.
Response RunOnShell(const base::Context& ctx, const Profile& p, const Request& req,
                    const ShellMessageBuilder& build, const ShellSettings& settings = {});

// run: the request's Text as one shell command line.
Response RunShell(const base::Context& ctx, const Profile& p, const Request& req,
                  const ShellSettings& settings = {});

// The type of a message as the unexpected-reply text names it:
// "*proto.ShellInput".
std::string ShellReplyType(proto::MsgType kind);

}  // namespace quarn::remote_client_ai
