/*
 * Decides whether a computer is reached on the local network or through a relay, fills in the dial
 * options for it, and words the relay's errors and labels for the user. Routed asks RouteKey for
 * the computer's key; with a key it goes on to RoutedChannels, whose callbacks share one
 * RouteState. The video channel picks the route and records it there, and the control and sync
 * channels follow that choice, so before video has found a route they fail with ErrRouteNotReady.
 */
#include "client/cmd/quarn-remote-client/route.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "client/cmd/quarn-remote-client/errors.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/viewer/connection.h"
#include "internal/base/stream.h"
#include "internal/base/text.h"
#include "internal/lanaccess/gate.h"
#include "internal/relay/links.h"
#include "internal/relay/pair.h"
#include "internal/relay/wire.h"

namespace quarn::remote_client {

namespace {

// An identity that starts with this makes Routed ask for confirmation on first use and present the
// environment's own certificate.
constexpr std::string_view kOutsidePrefix = "outside:";

bool hasRelays(const relay::Links* relays) { return relays != nullptr && relays->Count() > 0; }

// "service:" and the trimmed, lower-cased name without one trailing dot.
std::string listedIdentity(std::string_view name) {
  // " Office-PC. " becomes "service:office-pc". RouteKey compares the result with the identity
  // byte by byte, so the identity must already be in this form.
  std::string lower = base::text::ToLower(base::text::TrimSpace(name));
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return "service:" + lower;
}

base::Result<base::StreamPtr> dialLAN(const RouteEnvironment& env, const base::Context& ctx,
                                      const std::string& address) {
  // A dialer in the environment replaces plain TCP for every LAN dial of this file.
  if (env.DialLAN) return env.DialLAN(ctx, address);
  return base::DialTCP(ctx, address);
}

// What the channel openers of one dial share: written by the first channel,
// read by the later ones and by the sync opener.
struct RouteState {
  // These four are set by RoutedChannels before any callback can run and only read afterwards, so
  // they need no lock.
  RouteEnvironment Env;
  std::string Key;
  std::string RelayID;
  std::vector<std::string> Candidates;

  std::mutex Mu;  // guards the three below
  std::shared_ptr<relay::Pair> Pair;
  // Not owned: the link belongs to the relays and must outlive the dial options. It is set
  // together with Pair and stays null on the LAN.
  relay::Link* Link = nullptr;
  std::string Selected;  // the LAN address that answered

  base::Result<base::StreamPtr> Video(const base::Context& ctx);
  base::Result<base::StreamPtr> Control(const base::Context& ctx);
  base::Result<base::StreamPtr> Sync(const base::Context& ctx, std::uint64_t attempt);
};

// Tries the LAN candidates in order and takes the first that answers; only when none does, or
// there are none, does it open a relay session. A refusal by the gate or a cancelled context ends
// the search at once.
base::Result<base::StreamPtr> RouteState::Video(const base::Context& ctx) {
  for (const auto& address : Candidates) {
    auto conn = dialLAN(Env, ctx, address);
    if (conn) {
      // Taken only after the dial, so a slow address does not block the callbacks that read the
      // state.
      std::lock_guard lock(Mu);
      Selected = address;
      return conn;
    }
    // The gate said no: the relay is no way around it.
    if (conn.error().As<lanaccess::Refusal>() != nullptr || ctx.Done()) return conn;
  }
  // Mentions the local network only if it was tried; without candidates the relay's error stands
  // alone.
  auto relay_failed = [&](const base::Error& err) {
    if (Candidates.empty()) return NewRelayMessage(err.Message());
    return NewRelayMessage(
        i18n::F("The computer did not answer on the local network, and the relay is not available: "
                "{error}",
                "error", err.Message()));
  };
  auto link = relay::Route(Env.Relays, Key, RelayID);
  if (!link) return base::Fail(relay_failed(link.error()));
  auto made = (*link)->Session(ctx, Key);
  if (!made) return base::Fail(relay_failed(made.error()));
  std::shared_ptr<relay::Pair> pair = std::move(*made);
  {
    // Stored before the video channel is opened, so a certificate lookup made from then on already
    // gets this link's certificate.
    std::lock_guard lock(Mu);
    Pair = pair;
    Link = *link;
  }
  // true asks for the video channel; Control passes false on the same pair.
  auto video = pair->Channel(ctx, true);
  if (!video) {
    pair->Close();
    return base::Fail(RelayRefusal(video.error()));
  }
  return video;
}

// Follows the route that Video recorded: the relay pair if there is one, otherwise the one LAN
// address that answered, not the whole list of candidates.
base::Result<base::StreamPtr> RouteState::Control(const base::Context& ctx) {
  std::shared_ptr<relay::Pair> pair;
  std::string selected;
  {
    // The shared values are copied and the lock released before anything is opened, since a dial
    // may take long.
    std::lock_guard lock(Mu);
    pair = Pair;
    selected = Selected;
  }
  if (pair) return pair->Channel(ctx, false);
  if (!selected.empty()) return dialLAN(Env, ctx, selected);
  return base::Fail(relay::ErrRouteNotReady);
}

// Chooses as Control does. The attempt number goes to the relay pair only; on the LAN each attempt
// is simply a new connection.
base::Result<base::StreamPtr> RouteState::Sync(const base::Context& ctx, std::uint64_t attempt) {
  std::shared_ptr<relay::Pair> pair;
  std::string selected;
  {
    std::lock_guard lock(Mu);
    pair = Pair;
    selected = Selected;
  }
  if (pair) return pair->Sync(ctx, attempt);
  if (!selected.empty()) return dialLAN(Env, ctx, selected);
  return base::Fail(relay::ErrRouteNotReady);
}

}  // namespace

proto::Hello ClientHello(std::string_view hostname, std::string_view controller_name,
                         std::string_view codec) {
  proto::Hello hello;
  hello.Hostname = std::string(hostname);
  hello.Username = std::string(base::text::TrimSpace(controller_name));
  // A blank name falls back to USER. getenv returns null when the variable is unset, and a string
  // must not be built from null, hence the check below.
  if (hello.Username.empty()) {
    const char* user = std::getenv("USER");
    hello.Username = user != nullptr ? user : "";
  }
  if (codec == "h264") {
    hello.Codecs = {proto::Codec::kH264};
  } else if (codec == "hevc") {
    hello.Codecs = {proto::Codec::kHEVC};
  } else if (codec == "av1") {
    hello.Codecs = {proto::Codec::kAV1};
  } else {
    // Any other value, such as an empty or upper-case name, offers all three codecs, AV1 first.
    hello.Codecs = {proto::Codec::kAV1, proto::Codec::kHEVC, proto::Codec::kH264};
  }
  return hello;
}

RouteKeyResult RouteKey(const RouteEnvironment& env, std::string_view address,
                        std::string_view identity) {
  // A key in the address itself wins and gives LAN = false, so RoutedChannels gets no LAN
  // candidates and uses the relay alone.
  if (auto [key, ok] = discovery::RelayKey(address); ok) return {std::move(key), false};
  if (!env.Listed) return {};
  for (const auto& s : env.Listed()) {
    // Passes over entries that come from a relay, have no key or bear another name. The first
    // entry left decides, and no later one is looked at.
    if (!s.Relay.empty() || s.Key.empty() || listedIdentity(s.Name) != identity) continue;
    // An empty group ID must not count as a match below, or it would equal the empty HomeGroup of
    // a computer that is in no group.
    const ViewerHome home = env.Home ? env.Home() : ViewerHome{};
    // Members of the viewer's own home group are reached on the LAN only.
    if (home.Identity && !home.Identity->ID.empty() && s.HomeGroup == home.Identity->ID) {
      return {};
    }
    // LAN = true: the local addresses are tried first and the relay is the way out when none
    // answers.
    return {s.Key, true};
  }
  return {};
}

transport::DialOptions Routed(const RouteEnvironment& env, transport::DialOptions options) {
  // Comes first because both RouteKey and the end of this function read env.Home(), which should
  // then give the reloaded state.
  if (!env.Directory.empty() && !options.DebugNoTLS && env.ReloadHome) env.ReloadHome();
  // Captures a copy of the environment, as the options outlive this call.
  options.DialLAN = [env](const base::Context& ctx, const std::string& address) {
    return dialLAN(env, ctx, address);
  };
  options.Sync = env.Sync;
  RouteKeyResult route;
  // Without TLS no relay takes part: neither its certificates nor a route key are looked up.
  if (hasRelays(env.Relays) && !options.DebugNoTLS) {
    relay::Links* relays = env.Relays;
    if (relay::Link* first = relays->Tab(0)) options.Certificate = first->Certificate();
    // Holds the bare pointer, so the relays must outlive the options. The certificate is looked up
    // per computer key, while the one set above is the default from the first relay.
    options.CertificateFor = [relays](const std::string& agent_key) {
      return std::optional<base::tls::KeyPair>(relays->Certificate(agent_key));
    };
    route = RouteKey(env, options.Address, options.Identity);
  }
  if (!route.Key.empty()) {
    const std::string relay_id = discovery::RelayVia(options.Address);
    // A known key ends the function here; first-use confirmation and the home group below apply
    // only to dials without one.
    return RoutedChannels(env, route.Key, relay_id, route.LAN, std::move(options));
  }
  const bool outside = options.Identity.starts_with(kOutsidePrefix);
  options.ConfirmFirstUse = outside;
  const ViewerHome home = env.Home ? env.Home() : ViewerHome{};
  options.HomeGroup = home.Identity;
  options.HomeError = home.Error;
  // Must follow the relay block: it replaces the certificate set there and drops the lookup by
  // key, so an outside computer is met with the environment's own identity.
  if (outside) {
    options.Certificate = env.Identity;
    options.CertificateFor = nullptr;
  }
  return options;
}

transport::DialOptions RoutedChannels(const RouteEnvironment& env, const std::string& key,
                                      std::string_view relay_id, bool lan,
                                      transport::DialOptions options) {
  // Each of the three callbacks below holds a share, so the state lives as long as any copy of the
  // options does.
  auto state = std::make_shared<RouteState>();
  state->Env = env;
  state->Key = key;
  state->RelayID = std::string(relay_id);
  // Without LAN the candidates stay empty and Video goes straight to the relay. A list of
  // addresses takes precedence over the single one.
  if (lan) {
    state->Candidates =
        options.Addresses.empty() ? std::vector<std::string>{options.Address} : options.Addresses;
  }
  options.ExpectedKey = key;
  // The previous lookup is moved into the capture before the member is overwritten. It still
  // answers while no relay link is set, which includes every connection made on the LAN.
  options.CertificateFor = [state, earlier = std::move(options.CertificateFor)](
                               const std::string& agent_key) -> std::optional<base::tls::KeyPair> {
    relay::Link* link = nullptr;
    {
      std::lock_guard lock(state->Mu);
      link = state->Link;
    }
    if (link != nullptr) return link->Certificate();
    if (earlier) return earlier(agent_key);
    return std::nullopt;
  };
  options.SyncChannel = [state](const base::Context& ctx, std::uint64_t attempt) {
    return state->Sync(ctx, attempt);
  };
  options.Channel = [state](const base::Context& ctx, proto::ChannelRole role) {
    // Every role other than video goes to Control, and so depends on video having picked the
    // route.
    return role == proto::ChannelRole::kVideo ? state->Video(ctx) : state->Control(ctx);
  };
  return options;
}

std::optional<std::string> RelayConnectMessage(const base::Error& err) {
  // Any error that is not the relay's own gives no text, which lets RelayRefusal pass it on
  // unchanged.
  const auto* refusal = err.As<relay::Error>();
  if (refusal == nullptr) return std::nullopt;
  const std::string& code = refusal->Code;
  if (code == "denied") {
    return i18n::T(
        "The computer did not admit this viewer: your email address is not trusted there.");
  }
  if (code == "capacity") return i18n::T("The relay or the computer has no free session.");
  if (code == "throttled") {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(refusal->RetryAfter);
    // The cast cuts fractions off, so 2.9 s reads as 2 seconds; 0.4 s would become 0 and is raised
    // to 1.
    const std::int64_t n = std::max<std::int64_t>(seconds.count(), 1);
    return i18n::N(n, "The computer refused this viewer just now. Try again in {n} second.",
                   "The computer refused this viewer just now. Try again in {n} seconds.");
  }
  if (code == "unavailable") return i18n::T("The computer is not available through the relay.");
  // A code not handled above is shown as it came, so a new one still reaches the user.
  return i18n::F("The relay refused: {code}.", "code", code);
}

base::Error RelayRefusal(const base::Error& err) {
  auto text = RelayConnectMessage(err);
  if (!text) return err;
  // "unavailable" gets an error type of its own, so callers can tell a computer that is offline
  // from other refusals without reading the text. The pointer cannot be null here, because a text
  // was found.
  if (err.As<relay::Error>()->Code == "unavailable") return NewRelayOffline(std::move(*text));
  return NewRelayMessage(std::move(*text));
}

std::string ShellRelay(const RouteEnvironment& env, std::string_view address,
                       std::string_view identity) {
  if (!hasRelays(env.Relays)) return {};
  // A relay named in the address wins, with no lookup of the key.
  if (std::string via = discovery::RelayVia(address); !via.empty()) return via;
  const RouteKeyResult route = RouteKey(env, address, identity);
  // A key alone is not enough, as a computer found on the LAN has one too; the relays must also
  // list it. In every other case the result is empty.
  if (route.Key.empty() || !relay::Lists(env.Relays, route.Key)) return {};
  auto link = relay::Route(env.Relays, route.Key, "");
  if (!link) return {};
  return (*link)->Status().ID;
}

std::string RelayShortName(const relay::Links* relays, std::string_view relay_id) {
  if (!hasRelays(relays) || relay_id.empty()) return {};
  return relay::ShortName(relays, relay_id);
}

std::string RelayShortName(const relay::Links* relays, const viewer::Connection& connection) {
  return RelayShortName(relays, connection.RelayID());
}

std::string ConnectionLabel(const relay::Links* relays, std::string_view label,
                            std::string_view relay_id) {
  const std::string short_name = RelayShortName(relays, relay_id);
  // An empty short name means no relay is in use, and the label stays as it is.
  if (short_name.empty()) return std::string(label);
  // Both the English and the translated ending are cut before the name is added, so "office ·
  // Relay" with the short name "Home" becomes "office · Home" and does not carry both.
  const std::string english = " · Relay";
  const std::string translated = " · " + i18n::T("Relay");
  if (label.ends_with(english)) label.remove_suffix(english.size());
  if (label.ends_with(translated)) label.remove_suffix(translated.size());
  return std::string(label) + " · " + short_name;
}

std::string ConnectionLabel(const relay::Links* relays, const viewer::Connection& connection) {
  return ConnectionLabel(relays, connection.ConnectionLabel(), connection.RelayID());
}

}  // namespace quarn::remote_client
