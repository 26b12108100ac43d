/*
 * Marks listed computers as this machine or as outside the home group, decides whether one can be
 * connected to, and picks the text that explains the state. The mark for this machine bars a
 * connection, so it has to be set before CanConnect or UnavailableReason is asked.
 */
#include "client/cmd/quarn-remote-client/computer_list.h"

#include "client/cmd/quarn-remote-client/address.h"
#include "client/cmd/quarn-remote-client/update_notice.h"
#include "client/internal/i18n/i18n.h"
#include "internal/lanaccess/gate.h"
#include "internal/relay/links.h"

namespace quarn::remote_client {

void MarkOutsideHome(std::vector<discovery::Service>& entries, std::string_view home_group) {
  if (home_group.empty()) return;
  for (auto& s : entries) {
    // A LAN entry that a relay lists carries the agent's key: the relay
    // vouches for it, so it is never outside.
    s.OutsideHome = s.Relay.empty() && s.Key.empty() && s.HomeGroup != home_group;
  }
}

void MarkThisComputer(std::vector<discovery::Service>& entries, std::string_view hostname) {
  const std::string local = LocalHostname(hostname);
  if (local.empty()) return;
  for (auto& s : entries) {
    if (!s.Hostname.empty() && LocalHostname(s.Hostname) == local) s.ThisComputer = true;
  }
}

bool LANAllowed(const relay::Links* relays, const lanaccess::Gate* gate) {
  // Just the first relay counts. Logged out it refuses, online its own answer holds, and logged in
  // but offline it leaves the decision to the local gate, as having no relay does.
  if (const relay::Link* first = relays != nullptr ? relays->Tab(0) : nullptr) {
    const relay::LinkStatus st = first->Status();
    if (!st.LoggedIn) return false;
    if (st.Online) return st.LANAccess;
  }
  return gate != nullptr && gate->Unlocked();
}

std::string LanStatusText(bool allowed, std::string_view lan_error) {
  if (allowed) return {};
  if (!lan_error.empty()) return i18n::Known(lan_error);
  return i18n::T("Sign in with LAN access to connect");
}

bool CanConnect(const discovery::Service& s, bool can_lan) {
  if (!s.Compatible() || s.ThisComputer) return false;
  // An entry reached through a relay does not need LAN access.
  return !s.Relay.empty() || can_lan;
}

std::string UnavailableReason(const discovery::Service& s, bool can_lan,
                              std::string_view lan_status, std::string_view own) {
  if (s.ThisComputer) return i18n::T("This computer");
  if (s.Compatible()) return CanConnect(s, can_lan) ? std::string() : std::string(lan_status);
  return ServiceUpdateNotice(s, own);
}

std::string ComputersStatus(std::string_view status, std::string_view store_error,
                            std::string_view lan_status, bool debug_no_tls) {
  if (!store_error.empty()) return i18n::Known(store_error);
  if (!status.empty()) {
    const std::string shown = i18n::Known(status);
    // These two idle texts give way to the LAN status or the general line. Both sides are
    // translated before comparing, so the check works in the active language.
    if (shown != i18n::T("Enter an agent address") && shown != i18n::T("Disconnected")) {
      return shown;
    }
  }
  if (!lan_status.empty()) return std::string(lan_status);
  if (debug_no_tls) return i18n::T("List updates live · Unencrypted debug mode");
  return i18n::T("List updates live · Encrypted connections");
}

}  // namespace quarn::remote_client
