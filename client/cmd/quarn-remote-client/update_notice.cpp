/*
 * Turns a protocol mismatch into a sentence telling the user which side to update. ExplainProtocol
 * filters the error, has TargetRelease look up the dialled agent in the computer list, fills a
 * missing release from the optional AgentReleases memory and wraps the text of UpdateNotice around
 * the original error. ServiceUpdateNotice reaches the same text directly from a list entry. The
 * overloads without an own release use LocalRelease.
 */
#include "client/cmd/quarn-remote-client/update_notice.h"

#include <algorithm>

#include "client/cmd/quarn-remote-client/errors.h"
#include "client/internal/i18n/i18n.h"
#include "internal/computers/store.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client {

std::string UpdateNotice(std::string_view release, std::uint8_t protocol) {
  return UpdateNotice(release, protocol, discovery::LocalRelease());
}

// The comparison gets the announced text, while the message shows only the number taken from it: "
// v0.90.0 · beta" appears as 0.90.0. When no number can be read, the sentence without one is used.
std::string UpdateNotice(std::string_view release, std::uint8_t protocol, std::string_view own) {
  const std::string agent = discovery::ReleaseNumber(release);
  const discovery::Newer newer = discovery::AgentNewer(release, protocol, own);
  if (newer.Agent) {
    if (!agent.empty()) {
      return i18n::F(
          "This computer runs Quarn Zirare {agent}; please update your viewer (you have {own}).",
          "agent", agent, "own", own);
    }
    return i18n::F(
        "This computer runs a newer Quarn Zirare; please update your viewer (you have {own}).",
        "own", own);
  }
  if (newer.Viewer) {
    if (!agent.empty()) {
      return i18n::F(
          "This computer runs Quarn Zirare {agent} and needs an update (you have {own}).", "agent",
          agent, "own", own);
    }
    return i18n::F("This computer runs an older Quarn Zirare and needs an update (you have {own}).",
                   "own", own);
  }
  return i18n::F(
      "This computer runs another version of Quarn Zirare; please update both (you have {own}).",
      "own", own);
}

std::string ServiceUpdateNotice(const discovery::Service& service) {
  return ServiceUpdateNotice(service, discovery::LocalRelease());
}

std::string ServiceUpdateNotice(const discovery::Service& service, std::string_view own) {
  if (service.Compatible()) return {};
  return UpdateNotice(service.Version, service.Protocol, own);
}

TargetAgent TargetRelease(const std::vector<discovery::Service>& listed, std::string_view address,
                          std::string_view identity) {
  TargetAgent found;
  if (auto [key, ok] = discovery::RelayKey(address); ok) found.Key = key;
  for (const auto& s : listed) {
    bool match = false;
    // Once a key is known, from the relay address or from an earlier match, entries are matched by
    // key alone, so the list's order matters.
    if (!found.Key.empty()) {
      match = s.Key == found.Key;
    } else {
      const auto endpoints = s.Endpoints();
      match = (!identity.empty() && computers::Identity(s.Name) == identity) ||
              std::find(endpoints.begin(), endpoints.end(), address) != endpoints.end();
    }
    if (!match) continue;
    if (found.Key.empty()) found.Key = s.Key;
    // Release and protocol are taken together from one entry. A relay entry with 0.89.0 and
    // protocol 0 is taken first, then replaced by a LAN entry with 0.90.0 and protocol 49; a later
    // entry with protocol 0 no longer changes it.
    if (found.Release.empty() || s.Protocol != 0) {
      found.Release = s.Version;
      found.Protocol = s.Protocol;
    }
  }
  return found;
}

base::Error ExplainProtocol(const std::vector<discovery::Service>& listed, std::string_view address,
                            std::string_view identity, const base::Error& err,
                            std::string_view own) {
  return ExplainProtocol(listed, address, identity, err, own, nullptr);
}

base::Error ExplainProtocol(const std::vector<discovery::Service>& listed, std::string_view address,
                            std::string_view identity, const base::Error& err, std::string_view own,
                            AgentReleases* releases) {
  if (!err.Is(transport::ErrProtocolMismatch)) return err;
  TargetAgent agent = TargetRelease(listed, address, identity);
  // The memory is indexed by key, so an agent without one is neither looked up nor remembered.
  if (releases != nullptr && !agent.Key.empty()) {
    if (agent.Release.empty()) agent.Release = releases->Found(agent.Key);
    // Relay entries of this agent that still report this release are
    // marked from now on.
    releases->Remember(AgentReleases::Memory::kOther, agent.Key, agent.Release);
  }
  // Passing err along keeps the mismatch detectable through Is on the returned error.
  return NewUpdateError(UpdateNotice(agent.Release, agent.Protocol, own), err);
}

}  // namespace quarn::remote_client
