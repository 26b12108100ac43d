// How the AI reaches a computer's agent: the ways in their fixed order
// (the LAN address that last worked, the computer's LAN addresses, the
// relay), each channel presenting the relay-issued AI certificate and
// accepting only the key the relay listed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/proto/core_messages.h"
#include "internal/relay/viewer.h"
#include "internal/relay/wire.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client_ai {

inline const base::Error ErrNoLANAccess{"this AI account does not have LAN access"};

// TCP connect limits of the LAN ways, and the port of a computer tried by
// its name.
inline constexpr std::chrono::milliseconds kRememberedConnect{600};
inline constexpr std::chrono::milliseconds kLANConnect{900};
inline constexpr std::uint16_t kAgentPort = 4771;

// What a route reaches the network through; tests replace these.
struct RouteSettings {
  // The computer's LAN addresses; relay::LANAddresses when empty.
  std::function<std::vector<std::string>(const base::Context&, const relay::AgentInfo&)>
      LANAddresses;
  // A TCP connection to "HOST:PORT"; base::DialTCP when empty. The route
  // bounds it with its own time limit through the context.
  std::function<base::Result<base::StreamPtr>(const base::Context&, const std::string& address)>
      ConnectTCP;
  // This program's release text for the version messages;
  // discovery::LocalRelease() when empty.
  std::string OwnRelease;
  transport::DialLimits Limits;
};

// Opens the connection with the completed options (Dial for sessions, the
// update dialler for agent updates); the caller keeps what it opened.
using RouteDialer =
    std::function<base::Status(const base::Context&, const transport::DialOptions&)>;

// Made by Route for one connection attempt; lives as long as what it
// opened. Via and Address are written once, by the way that worked, before
// the dial returns. The certificate may be replaced at any time from any
// task; everything else is fixed.
class AgentRoute {
 public:
  AgentRoute(remote_client_ai::Gateway gateway, ViewerPtr viewer, relay::AgentInfo machine,
             base::tls::KeyPair base, Profile profile, RouteSettings settings);

  const remote_client_ai::Gateway& Gateway() const { return gateway_; }
  const ViewerPtr& Viewer() const { return viewer_; }
  const relay::AgentInfo& Machine() const { return machine_; }
  // "lan" or "relay" after a successful dial; empty before.
  const std::string& Via() const { return via_; }
  // The LAN address ("HOST:PORT") that worked; empty for the relay.
  const std::string& Address() const { return address_; }

  // Installs the relay-issued certificate of these credentials, whose AI
  // grant must be the one of the relay connection's current credentials.
  // On failure the certificate in force stays.
  base::Status SetCertificate(const relay::Credentials& credentials);
  // The certificate channels present now.
  base::tls::KeyPair Certificate() const;

  // A session of this kind; sync channels are allowed for still sessions.
  // A protocol mismatch becomes the version message.
  base::Result<std::shared_ptr<transport::Session>> Dial(const base::Context& ctx,
                                                         proto::SessionKind kind,
                                                         std::string_view lan);
  // Dial without the version message.
  base::Result<std::shared_ptr<transport::Session>> DialRoute(const base::Context& ctx,
                                                              proto::SessionKind kind,
                                                              std::string_view lan);
  // Tries the ways in order with `dial`; the failure of the last way tried
  // is the result.
  base::Status Routes(const base::Context& ctx, std::string_view lan, const RouteDialer& dial,
                      transport::DialOptions options);

 private:
  struct Attempt;
  base::Status dialLAN(const base::Context& ctx, std::vector<std::string> addresses,
                       std::chrono::milliseconds limit, const RouteDialer& dial,
                       transport::DialOptions options, const std::shared_ptr<Attempt>& attempt);
  base::Status dialRelay(const base::Context& ctx, const RouteDialer& dial,
                         transport::DialOptions options);

  const remote_client_ai::Gateway gateway_;
  const ViewerPtr viewer_;
  const relay::AgentInfo machine_;
  const base::tls::KeyPair base_;
  const Profile profile_;
  const RouteSettings settings_;
  std::string via_;
  std::string address_;

  // The certificate cell the dial options read at each channel's
  // handshake; shared with the sessions' channel dialers.
  struct Cell {
    mutable std::mutex Mu;
    std::shared_ptr<const base::tls::KeyPair> Certificate;  // replaced, never changed
  };
  const std::shared_ptr<Cell> cert_ = std::make_shared<Cell>();
};

// A route to a found computer: the profile's identity as the base, and the
// relay connection's current certificate installed.
base::Result<std::shared_ptr<AgentRoute>> Route(const Profile& p, const Gateway& g,
                                                ViewerPtr viewer, const relay::AgentInfo& machine,
                                                RouteSettings settings = {});

// The address a computer is tried at by name when the LAN search found
// none: its name without one trailing ".", with ".local" when it then has
// no ".", on kAgentPort; empty for a name that cannot be a host name.
std::string NameAddress(std::string_view name);

// Why a computer of `agent_version` speaks another protocol, for this
// program of `own_release`.
std::string UpdateMessage(std::string_view agent_version, std::string_view own_release);

}  // namespace quarn::remote_client_ai
