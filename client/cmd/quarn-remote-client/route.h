// The route of a connection: whether a session goes straight over the local
// network through the LAN-access gate, through a relay pair, or first over
// the LAN and then through the relay; which certificate the viewer presents
// and which agent key it expects; the viewer's hello; and how relay refusals
// become the user's sentences. Dial tasks, window reconnects, agent updates
// and the shell start share it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/tls.h"
#include "internal/discovery/service.h"
#include "internal/homegroup/membership.h"
#include "internal/proto/core_messages.h"
#include "internal/transport/dial.h"

namespace quarn::relay {
class Links;
}
namespace quarn::viewer {
class Connection;
}

namespace quarn::remote_client {

// The viewer's loaded home-group membership: none when it belongs to no
// group, or the error of loading it.
struct ViewerHome {
  std::shared_ptr<const homegroup::Identity> Identity;
  std::optional<base::Error> Error;
};

// What the route uses of the application. The application fills it; every
// member may be left empty (no relays, no gate, no home group). Copied into
// the channel openers of each dial, so what the pointers name must outlive
// the dials.
struct RouteEnvironment {
  // The relay tabs; null when the viewer has none.
  relay::Links* Relays = nullptr;
  // The LAN-access gate's Dial: every direct connection passes it. A
  // refusal carries lanaccess::Refusal.
  transport::StreamDialer DialLAN;
  // Reloads the home-group membership from the state directory.
  std::function<void()> ReloadHome;
  // The current membership.
  std::function<ViewerHome()> Home;
  // The merged computer list (LAN entries first, then relay entries).
  std::function<std::vector<discovery::Service>()> Listed;
  // The viewer runs folder sync.
  bool Sync = false;
  // The state directory; empty when none.
  std::filesystem::path Directory;
  // The viewer's own identity certificate, presented to computers outside
  // the home group.
  std::optional<base::tls::KeyPair> Identity;
};

// The viewer's hello: this computer's host name, the controller name
// trimmed (else $USER), and the codecs AV1, HEVC, H.264, or only the one
// `codec` names ("av1", "hevc", "h264"; any other text: all three). The
// transport fills the rest.
proto::Hello ClientHello(std::string_view hostname, std::string_view controller_name,
                         std::string_view codec = {});

// The relay key that a target needs and whether LAN addresses may be tried.
struct RouteKeyResult {
  std::string Key;  // empty: no relay route
  bool LAN = true;
};

// A relay address gives its key and no LAN. Otherwise the first listed LAN
// entry with a relay key whose "service:" identity equals `identity`
// decides: a home-group member is reached on the LAN only (no key), any
// other computer by its key with LAN first.
RouteKeyResult RouteKey(const RouteEnvironment& env, std::string_view address,
                        std::string_view identity);

// Adds the route to options that already carry Address, Addresses,
// Identity, DebugNoTLS, Certificate, Pins and Hello: the gate as DialLAN,
// Sync, with relays the relay certificate and the relayed channels, else the
// home group. Reloads the home group first (with a state directory and TLS).
transport::DialOptions Routed(const RouteEnvironment& env, transport::DialOptions options);

// The channel openers of a route through the relay with key `key`: the LAN
// candidates first (when `lan`) through the gate, then the relay pair from
// the tab `relay_id` names (any tab listing the key when empty). Sets
// ExpectedKey, CertificateFor, Channel and SyncChannel.
transport::DialOptions RoutedChannels(const RouteEnvironment& env, const std::string& key,
                                      std::string_view relay_id, bool lan,
                                      transport::DialOptions options);

// The user's sentence for a relay refusal (relay::Error anywhere in the
// chain); none for any other error.
std::optional<std::string> RelayConnectMessage(const base::Error& err);

// A relay refusal as the sentence error the window shows: "unavailable"
// becomes a RelayOffline (retried), every other code a RelayMessage. Other
// errors come back unchanged.
base::Error RelayRefusal(const base::Error& err);

// The relay ID for the shell program's --relay: the one after "@" of a
// relay address, else that of the tab a listed relay key is routed through;
// empty for a direct target or without relays.
std::string ShellRelay(const RouteEnvironment& env, std::string_view address,
                       std::string_view identity);

// The user's short name of the relay a session runs through; empty for a
// direct session or without relays.
std::string RelayShortName(const relay::Links* relays, std::string_view relay_id);
std::string RelayShortName(const relay::Links* relays, const viewer::Connection& connection);

// The connection's label with its trailing "Relay" mark replaced by the
// relay's short name when it has one.
std::string ConnectionLabel(const relay::Links* relays, std::string_view label,
                            std::string_view relay_id);
std::string ConnectionLabel(const relay::Links* relays, const viewer::Connection& connection);

}  // namespace quarn::remote_client
