// The AI side of an AI account: asking a person's approval through the
// relay, and revoking the AI key again.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/identity.h"

namespace quarn::relay {

inline const base::Error ErrAIName{"invalid AI account name"};
inline const base::Error ErrAIUpdateGateway{"update this gateway to use the AI client"};
inline const base::Error ErrAILoginReply{"relay sent an unexpected AI login reply"};
inline const base::Error ErrAILogoutUnconfirmed{"relay did not confirm AI logout"};

// How long the person has to decide, as the relay's answer may take.
inline constexpr std::chrono::seconds kAIApprovalWait{125};

// Asks the person with this relay account to approve the AI `ai_name` on
// this device. `code` gets the six-digit code the person compares. Returns
// the AI account identifier once the relay has issued an AI certificate for
// the identity's key whose grant names exactly this AI. Blocks up to
// kAIApprovalWait after the relay's first reply; ctx's end closes the
// connection.
base::Result<std::string> AuthorizeAI(const base::Context& ctx, const Endpoint& endpoint,
                                      std::string_view email, const Identity& identity,
                                      std::string_view ai_name, std::string_view device_name,
                                      const std::function<void(const std::string&)>& code,
                                      base::Clock* clock = nullptr);

// Revokes the identity's AI key at the relay: the relay's refusal
// "logged_out" is the confirmation.
base::Status LogoutAIKey(const base::Context& ctx, const Endpoint& endpoint,
                         const Identity& identity, base::Clock* clock = nullptr);

}  // namespace quarn::relay
