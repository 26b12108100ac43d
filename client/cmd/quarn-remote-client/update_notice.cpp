#include "client/cmd/quarn-remote-client/update_notice.h"

#include "client/internal/i18n/i18n.h"
#include "internal/base/text.h"
#include "internal/proto/version.h"

namespace quarn::remote_client {

namespace {

// The release number as announced: trimmed, without one leading "v", cut
// before a space, a middle dot or a parenthesis.
std::string releaseText(std::string_view release) {
  std::string_view s = base::text::TrimSpace(release);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::size_t cut = s.size();
  for (std::string_view stop :
       {std::string_view(" "), std::string_view("\u00b7"), std::string_view("(")}) {
    cut = std::min(cut, s.find(stop));
  }
  return std::string(s.substr(0, cut));
}

}  // namespace

std::string UpdateNotice(std::string_view release, std::uint8_t protocol) {
  const std::string own = discovery::LocalRelease();
  const std::string agent = releaseText(release);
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
  const bool other = service.OtherProtocol || (service.Protocol != proto::kProtocolVersion &&
                                               !(!service.Relay.empty() && service.Protocol == 0));
  if (!other) return {};
  return UpdateNotice(service.Version, service.Protocol);
}

}  // namespace quarn::remote_client
