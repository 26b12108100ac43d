// The version notices of computers that speak another protocol than this
// viewer: which side needs an update, and the agent's release when known.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/agent_releases.h"
#include "internal/base/error.h"
#include "internal/discovery/service.h"

namespace quarn::remote_client {

// The translated notice for an agent of release `release` (as announced;
// may be empty) speaking protocol `protocol` (0 when unknown), compared with
// this viewer's release text `own` ("0.70.1", "0.70.1+dev" or "dev"); the
// two-argument form takes this build's (discovery::LocalRelease).
std::string UpdateNotice(std::string_view release, std::uint8_t protocol, std::string_view own);
std::string UpdateNotice(std::string_view release, std::uint8_t protocol);

// UpdateNotice of the entry's release and protocol when the viewer cannot
// talk to it (not discovery::Service::Compatible); empty otherwise.
std::string ServiceUpdateNotice(const discovery::Service& service, std::string_view own);
std::string ServiceUpdateNotice(const discovery::Service& service);

// What the computer list tells about the agent a dial went to.
struct TargetAgent {
  std::string Key;      // the agent's key fingerprint; empty when unknown
  std::string Release;  // its release text as announced; empty when unknown
  std::uint8_t Protocol = 0;
};

// The agent of a relay address is found by its key; any other target by the
// service identity ("service:name") or by being one of an entry's endpoints,
// the first entry with a key then naming the agent. The identity is compared
// with computers::Identity of the entry's name. A LAN entry's protocol
// number overrides a relay's report once a release was taken.
TargetAgent TargetRelease(const std::vector<discovery::Service>& listed, std::string_view address,
                          std::string_view identity);

// A dial error for the user: a protocol mismatch (transport's, also wrapped)
// becomes an UpdateError with the notice for the target's release, the last
// row of the notices when nothing is known of it; any other error comes back
// unchanged. `found` gives the release a Helvo lookup found for a key when
// the list names none; `remember` learns the failed agent's release (the
// application keeps both in its AgentReleases).
base::Error ExplainProtocol(const std::vector<discovery::Service>& listed, std::string_view address,
                            std::string_view identity, const base::Error& err,
                            std::string_view own);
base::Error ExplainProtocol(const std::vector<discovery::Service>& listed, std::string_view address,
                            std::string_view identity, const base::Error& err, std::string_view own,
                            AgentReleases* releases);

}  // namespace quarn::remote_client
