/*
 * Reaches a computer's agent by trying the ways in order and stopping at the first that works or
 * at a failure that ends the search. Route builds an AgentRoute and installs its certificate; Dial
 * and DialRoute then hand Routes a dialler that opens a session. Routes completes the options for
 * dialLAN or dialRelay, which call that dialler and record the way that worked. The certificate
 * sits in a shared cell read at each handshake, so a later SetCertificate reaches channels that
 * open afterwards, even for a session already running.
 */
#include "cmd/quarn-remote-client-ai/route.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "internal/discovery/service.h"
#include "internal/relay/ai.h"
#include "internal/relay/lan_addresses.h"
#include "internal/relay/pair.h"
#include "internal/transport/agent_check.h"
#include "internal/transport/identity.h"

namespace quarn::remote_client_ai {

// What a LAN way saw: whether any TCP connection was made, and to which
// address.
struct AgentRoute::Attempt {
  // Guards the two fields below when the connector writes them, which can happen after the dial
  // has returned because the session keeps the connector.
  std::mutex Mu;
  bool Connected = false;
  std::string Address;
};

namespace {

// True when whoever answered did not hold the listed key, as when a remembered address now belongs
// to another computer.
bool keyMismatch(const base::Error& err) {
  return err.As<transport::KeyMismatchError>() != nullptr;
}

}  // namespace

AgentRoute::AgentRoute(remote_client_ai::Gateway gateway, ViewerPtr viewer,
                       relay::AgentInfo machine, base::tls::KeyPair base, Profile profile,
                       RouteSettings settings)
    : gateway_(std::move(gateway)),
      viewer_(std::move(viewer)),
      machine_(std::move(machine)),
      base_(std::move(base)),
      profile_(std::move(profile)),
      settings_(std::move(settings)) {}

base::Status AgentRoute::SetCertificate(const relay::Credentials& credentials) {
  // Comparing with the viewer's current grant first keeps credentials of a replaced grant out of
  // the cell.
  const relay::Credentials current = viewer_->Current();
  if (!relay::Same(credentials.AI ? &*credentials.AI : nullptr,
                   current.AI ? &*current.AI : nullptr)) {
    return base::Fail(relay::ErrGrantChanged);
  }
  // Built before the lock is taken, so a failure returns with the cell untouched.
  QUARN_ASSIGN_OR_RETURN(base::tls::KeyPair issued, credentials.TLS(base_));
  auto next = std::make_shared<const base::tls::KeyPair>(std::move(issued));
  // The pointer is swapped under the lock and the old key pair is never edited, so a reader sees
  // either the old certificate or the new one, not a mix.
  std::lock_guard lock(cert_->Mu);
  cert_->Certificate = std::move(next);
  return base::Ok();
}

base::tls::KeyPair AgentRoute::Certificate() const {
  std::lock_guard lock(cert_->Mu);
  // Gives a copy, or an empty key pair while nothing is installed.
  return cert_->Certificate ? *cert_->Certificate : base::tls::KeyPair();
}

base::Result<std::shared_ptr<transport::Session>> AgentRoute::DialRoute(const base::Context& ctx,
                                                                        proto::SessionKind kind,
                                                                        std::string_view lan) {
  transport::DialOptions options;
  options.Hello.Kind = kind;
  options.Sync = kind == proto::SessionKind::kDesktop;
  options.Limits = settings_.Limits;
  std::shared_ptr<transport::Session> session;
  // Routes can call this dialler up to three times: for the remembered address, the LAN addresses
  // and the relay. It runs before Routes returns, so capturing the local session by reference
  // holds.
  QUARN_RETURN_IF_ERROR(Routes(
      ctx, lan,
      [&session](const base::Context& c, const transport::DialOptions& o) -> base::Status {
        QUARN_ASSIGN_OR_RETURN(session, transport::Dial(c, o));
        return base::Ok();
      },
      std::move(options)));
  return session;
}

base::Result<std::shared_ptr<transport::Session>> AgentRoute::Dial(const base::Context& ctx,
                                                                   proto::SessionKind kind,
                                                                   std::string_view lan) {
  auto session = DialRoute(ctx, kind, lan);
  // Other errors pass through unchanged, so callers can still test for them.
  if (!session && base::Is(session.error(), transport::ErrProtocolMismatch)) {
    const std::string own =
        settings_.OwnRelease.empty() ? discovery::LocalRelease() : settings_.OwnRelease;
    return base::Fail(UpdateMessage(machine_.System.AgentVersion, own));
  }
  return session;
}

base::Status AgentRoute::Routes(const base::Context& ctx, std::string_view lan,
                                const RouteDialer& dial, transport::DialOptions options) {
  // 1. Every way: the listed key, and the certificate in force when each
  // channel opens.
  options.ExpectedKey = machine_.Fingerprint;
  // Captures the cell rather than the route, so it stays valid for channels opened after the route
  // is gone. With no certificate installed it offers none.
  options.CertificateFor = [cell = cert_](const std::string&) -> std::optional<base::tls::KeyPair> {
    std::lock_guard lock(cell->Mu);
    if (!cell->Certificate) return std::nullopt;
    return *cell->Certificate;
  };
  // The flag comes from the grant's LAN right, with the credentials.
  const bool lan_access = viewer_->Current().LANAccess;
  // 2.
  if (!lan.empty() && !lan_access) return base::Fail(ErrNoLANAccess);
  // 3. The address that last worked.
  if (lan.empty() && lan_access) {
    if (std::string last = LastLAN(profile_, machine_.Fingerprint); !last.empty()) {
      auto attempt = std::make_shared<Attempt>();
      // The options are copied into each LAN attempt, so what one way sets does not leak into the
      // next.
      base::Status st = dialLAN(ctx, {last}, kRememberedConnect, dial, options, attempt);
      if (st) return st;
      // Decides whether to search on. A refused or timed-out connect goes on to step 4, and so
      // does a key mismatch, since another computer may hold the address now. Any other failure
      // after a TCP connect is final, as is an ended context.
      if ((attempt->Connected && !keyMismatch(st.error())) || ctx.Done()) return st;
    }
  }
  // 4. The computer's LAN addresses.
  if (lan_access) {
    std::vector<std::string> addresses;
    // An address given by the caller is the sole candidate: steps 3 and 5 are skipped for it.
    if (!lan.empty()) {
      addresses.emplace_back(lan);
    } else {
      addresses = settings_.LANAddresses ? settings_.LANAddresses(ctx, machine_)
                                         : relay::LANAddresses(ctx, machine_);
      if (addresses.empty()) {
        if (std::string named = NameAddress(machine_.Name); !named.empty()) {
          addresses.push_back(std::move(named));
        }
      }
    }
    if (!addresses.empty()) {
      auto attempt = std::make_shared<Attempt>();
      base::Status st = dialLAN(ctx, std::move(addresses), kLANConnect, dial, options, attempt);
      // The relay is left for the case where no address accepted a TCP connection in time. Unlike
      // in step 3, a key mismatch after a connect ends the search here.
      if (st || attempt->Connected || !lan.empty() || ctx.Done()) return st;
    }
  }
  // 5. The relay.
  return dialRelay(ctx, dial, std::move(options));
}

base::Status AgentRoute::dialLAN(const base::Context& ctx, std::vector<std::string> addresses,
                                 std::chrono::milliseconds limit, const RouteDialer& dial,
                                 transport::DialOptions options,
                                 const std::shared_ptr<Attempt>& attempt) {
  auto connect = settings_.ConnectTCP;
  if (!connect)
    connect = [](const base::Context& c, const std::string& a) { return base::DialTCP(c, a); };
  // Sets the LAN fields and clears the relay ones, so the dialler sees one way at a time.
  options.Addresses = std::move(addresses);
  options.Address.clear();
  options.Channel = nullptr;
  options.SyncChannel = nullptr;
  // The session keeps the connector for its sync channels: it holds what
  // it writes to.
  options.DialLAN = [attempt, connect, limit](
                        const base::Context& c,
                        const std::string& address) -> base::Result<base::StreamPtr> {
    // The limit covers each TCP connect by itself, for example 900 ms per address in the LAN
    // search; the handshake that follows runs under the caller's context.
    auto [bounded, cancel] = base::WithTimeout(c, limit);
    auto stream = connect(bounded, address);
    cancel();
    if (stream) {
      std::lock_guard lock(attempt->Mu);
      // Keeps the first address that connected; connections made later, such as sync channels, do
      // not replace it.
      if (!attempt->Connected) attempt->Address = address;
      attempt->Connected = true;
    }
    return stream;
  };
  // On failure this returns before via_ and address_ are touched, so the next way starts with them
  // unchanged.
  QUARN_RETURN_IF_ERROR(dial(ctx, options));
  std::lock_guard lock(attempt->Mu);
  via_ = "lan";
  address_ = attempt->Address;
  return base::Ok();
}

base::Status AgentRoute::dialRelay(const base::Context& ctx, const RouteDialer& dial,
                                   transport::DialOptions options) {
  // Both channel functions share ownership of the pair, so it lasts as long as the options that
  // hold them.
  auto pair = std::make_shared<relay::Pair>(viewer_, machine_.Fingerprint);
  options.Addresses.clear();
  options.Address.clear();
  options.DialLAN = nullptr;
  options.Channel = [pair](const base::Context& c, proto::ChannelRole role) {
    return pair->Channel(c, role == proto::ChannelRole::kVideo);
  };
  options.SyncChannel = [pair](const base::Context& c, std::uint64_t attempt) {
    return pair->Sync(c, attempt);
  };
  base::Status st = dial(ctx, options);
  // Only what no channel took: the session's channels and its sync route
  // stay.
  pair->Close();
  if (!st) return st;
  via_ = "relay";
  address_.clear();
  return base::Ok();
}

base::Result<std::shared_ptr<AgentRoute>> Route(const Profile& p, const Gateway& g,
                                                ViewerPtr viewer, const relay::AgentInfo& machine,
                                                RouteSettings settings) {
  QUARN_ASSIGN_OR_RETURN(base::tls::KeyPair identity,
                         transport::ViewerIdentity(p.Dir, std::string(kProgramName)));
  // Must be read before the viewer is moved into the route, as the pointer is null afterwards.
  // SetCertificate compares these credentials with the viewer's again, so a grant that changes in
  // between fails the call instead of giving a route.
  const relay::Credentials current = viewer->Current();
  auto route = std::make_shared<AgentRoute>(g, std::move(viewer), machine, std::move(identity), p,
                                            std::move(settings));
  QUARN_RETURN_IF_ERROR(route->SetCertificate(current));
  return route;
}

std::string NameAddress(std::string_view name) {
  // Rejects what would not be a plain host name, such as a name with a port, a path or a space.
  if (name.empty() || name.find_first_of(":/\\[] ") != std::string_view::npos) return "";
  std::string host(name);
  // The final dot goes before the test for a dot below; otherwise "PC1." would seem to have a
  // domain and miss its suffix. "PC1" and "PC1." both give "PC1.local:4771", "office.lan." gives
  // "office.lan:4771", and "." gives nothing.
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return "";
  if (host.find('.') == std::string::npos) host += ".local";
  return base::JoinHostPort(host, kAgentPort);
}

std::string UpdateMessage(std::string_view agent_version, std::string_view own_release) {
  std::string_view shown = agent_version;
  // Shows just the part before a space or bracket: "1.4.2 (abc)" becomes "1.4.2". Text that starts
  // with one of these stays whole, so the message does not end up with a blank version.
  if (auto cut = shown.find_first_of(" ("); cut != std::string_view::npos && cut != 0) {
    shown = shown.substr(0, cut);
  }
  // The comparison gets the full version text, not the shortened one. The newer side decides who
  // must update; when neither is found newer, the last message asks for both.
  const discovery::Newer newer = discovery::AgentNewer(agent_version, 0, own_release);
  if (newer.Agent) {
    return fmt::format(
        "This computer runs Quarn Zirare {}; update quarn-remote-client-ai (you have {}).", shown,
        own_release);
  }
  if (newer.Viewer) {
    return fmt::format("This computer runs Quarn Zirare {} and needs an update (you have {}).",
                       shown, own_release);
  }
  return fmt::format(
      "This computer runs another version of Quarn Zirare; update both sides to the same release "
      "(you have {}).",
      own_release);
}

}  // namespace quarn::remote_client_ai
