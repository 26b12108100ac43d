#include "client/cmd/quarn-remote-client/update_notice.h"

#include <algorithm>

#include "client/cmd/quarn-remote-client/errors.h"
#include "client/internal/i18n/i18n.h"
#include "internal/base/text.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client {

namespace {

// "service:" and the lower-cased name without one trailing dot.
std::string nameIdentity(std::string_view name) {
  std::string lower = base::text::ToLower(name);
  if (lower.ends_with('.')) lower.pop_back();
  return "service:" + lower;
}

}  // namespace

std::string UpdateNotice(std::string_view release, std::uint8_t protocol) {
  const std::string own = discovery::LocalRelease();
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
  if (service.Compatible()) return {};
  return UpdateNotice(service.Version, service.Protocol);
}

AgentRelease TargetRelease(const std::vector<discovery::Service>& listed, std::string_view address,
                           std::string_view identity) {
  AgentRelease found;
  if (auto [key, ok] = discovery::RelayKey(address); ok) found.Key = key;
  for (const auto& s : listed) {
    bool match = false;
    if (!found.Key.empty()) {
      match = s.Key == found.Key;
    } else {
      const auto endpoints = s.Endpoints();
      match = (!identity.empty() && nameIdentity(s.Name) == identity) ||
              std::find(endpoints.begin(), endpoints.end(), address) != endpoints.end();
    }
    if (!match) continue;
    if (found.Key.empty()) found.Key = s.Key;
    if (found.Release.empty() || s.Protocol != 0) {
      found.Release = s.Version;
      found.Protocol = s.Protocol;
    }
  }
  return found;
}

base::Error ExplainProtocol(const std::vector<discovery::Service>& listed, std::string_view address,
                            std::string_view identity, const base::Error& err) {
  if (!err.Is(transport::ErrProtocolMismatch)) return err;
  const AgentRelease agent = TargetRelease(listed, address, identity);
  return NewUpdateError(UpdateNotice(agent.Release, agent.Protocol), err);
}

}  // namespace quarn::remote_client
