/*
 * Reads a profile's saved gateways, narrows them to those a command may use, and builds the labels
 * for gateways and computers. Addresses and fallback labels come from parsing the relay string and
 * are empty when it does not parse.
 */
#include "cmd/quarn-remote-client-ai/gateway.h"

#include <fmt/format.h>

#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"
#include "internal/base/text.h"
#include "internal/relay/endpoint.h"

namespace quarn::remote_client_ai {

std::string GatewayAddress(const Gateway& g) {
  auto e = relay::ParseViewerString(g.Relay);
  return e ? e->Address() : "";
}

std::string GatewayLabel(const Gateway& g) {
  if (!g.Label.empty()) return g.Label;
  auto e = relay::ParseViewerString(g.Relay);
  return e ? e->Host : "";
}

// An empty text would equal such an empty address; SelectGateways returns before matching an empty
// via.
bool GatewayMatches(const Gateway& g, std::string_view text) {
  return base::text::EqualFold(text, GatewayAddress(g)) ||
         base::text::EqualFold(text, GatewayLabel(g));
}

base::Result<std::vector<Gateway>> SelectGateways(const Profile& p, std::string_view via) {
  QUARN_ASSIGN_OR_RETURN(std::vector<Gateway> all, Settings(p));
  // The broker drops the connections of gateways logged out meanwhile.
  if (p.Relays) p.Relays->Reconcile(all);
  // Checked after Reconcile, so the pool also learns that the last gateway is gone. It gets the
  // full list, as a via must not drop the other connections.
  if (all.empty()) return base::Fail(ErrNeedsLogin);
  if (via.empty()) return all;
  std::vector<Gateway> chosen;
  for (const Gateway& g : all) {
    if (GatewayMatches(g, via)) chosen.push_back(g);
  }
  if (chosen.empty()) {
    return base::Fail(
        fmt::format("this AI profile has no login for gateway {}", base::text::Quote(via)));
  }
  // Two gateways may share a label; the address can tell them apart.
  if (chosen.size() > 1) {
    return base::Fail(
        fmt::format("several gateways match {}; use --via HOST:PORT", base::text::Quote(via)));
  }
  return chosen;
}

std::string ComputerLabel(const Gateway& g, const relay::AgentInfo& computer) {
  return computer.Name + " \u00b7 Quarn " + ShortID(computer.Fingerprint) + " \u00b7 " +
         GatewayLabel(g);
}

}  // namespace quarn::remote_client_ai
