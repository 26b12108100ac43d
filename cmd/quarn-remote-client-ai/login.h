// Winning and giving up gateways: the login that asks a person's approval
// through a relay and saves the gateway, and the logout that revokes the
// profile's key at one gateway and forgets it. Both run in the client
// process under the profile's account lock.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "internal/base/context.h"

namespace quarn::remote_client_ai {

inline const base::Error ErrAccountText{"use EMAIL/AI-NAME for the AI account"};
inline const base::Error ErrLabelLength{"A short name has at most 5 characters."};
inline const base::Error ErrLabelCharacters{"A short name uses letters, digits and - only."};
inline const base::Error ErrNotApproved{
    "not approved: denied, timed out, unknown name, or no viewer online"};
inline const base::Error ErrLogoutWhich{"specify which gateway to log out of with --via GATEWAY"};

// The device name shown to the approving person: the host name, with "WSL
// on " before it inside WSL.
std::string DeviceName();

// login 'HOST:PORT#PIN' EMAIL/AI-NAME [--via LABEL]. The approval code goes
// to `err`.
Response Login(const base::Context& ctx, const Profile& p, std::string_view relay_string,
               std::string_view account_text, std::string_view label, std::ostream& err);

// logout [--via GATEWAY].
Response Logout(const base::Context& ctx, const Profile& p, std::string_view via);

}  // namespace quarn::remote_client_ai
