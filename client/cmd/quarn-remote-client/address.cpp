/*
 * Takes an address through two separate stages. Endpoint checks and normalises typed text without
 * looking at discovery. Later, Resolver::ResolveConnectionTarget lets a relay address through,
 * then tries the endpoints of the picked service, then hands the address to ResolveAddress, which
 * polls snapshots until a host name matches or time runs out. splitHostPort is the parser under
 * both stages, and LocalHostname the folding that lets typed and announced names compare equal.
 * The one state shared between resolvers is a mutex-guarded set of texts that discovery left
 * unresolved, which cuts the wait for them to a single scan.
 */
#include "client/cmd/quarn-remote-client/address.h"

#include <netdb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/update_notice.h"
#include "internal/base/text.h"
#include "internal/discovery/browser.h"
#include "internal/discovery/ip.h"
#include "internal/transport/dial.h"
#include "internal/windowstate/address.h"

namespace quarn::remote_client {

namespace {

// "outside:" is stripped before "service:" is looked for, so they combine only in that order:
// "outside:service:desk".
constexpr std::string_view kServicePrefix = "service:";
constexpr std::string_view kOutsidePrefix = "outside:";

// Host carries no brackets; Port is unchecked text and may be empty.
struct HostPort {
  std::string Host;
  std::string Port;
};

base::Error addressError(std::string_view address, std::string_view why) {
  return base::Errorf("address \"{}\" {}", address, why);
}

// "host:port" or "[host]:port" with any port text. Odd brackets and a bare
// IPv6 address (several colons outside brackets) are refused.
base::Result<HostPort> splitHostPort(std::string_view s) {
  // The last colon decides. "::1" splits at index 1, leaving ":" as the host, which the colon
  // check below refuses. Empty text ends at the next line, so s.front() has a character to read.
  const std::size_t i = s.rfind(':');
  if (i == std::string_view::npos) return base::Fail(addressError(s, "has no port"));
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (s.front() == '[') {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos) return base::Fail(addressError(s, "has no closing \"]\""));
    if (end + 1 == s.size()) return base::Fail(addressError(s, "has no port"));
    // The closing bracket must touch the last colon. "[::1]:80:90" has its bracket at 4 and its
    // last colon at 8, so it has too many colons; "[::1]x:80" counts as having no port. The check
    // above keeps s[end + 1] in range.
    if (end + 1 != i) {
      return base::Fail(addressError(s, s[end + 1] == ':' ? "has too many colons" : "has no port"));
    }
    host = s.substr(1, end - 1);
    // j and k are where the stray bracket searches start: just past the opening bracket and just
    // past the closing one. Without brackets both stay 0 and the whole text is searched, port
    // included.
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return base::Fail(addressError(s, "has too many colons"));
    }
  }
  if (s.substr(j).find('[') != std::string_view::npos) {
    return base::Fail(addressError(s, "has a stray \"[\""));
  }
  if (s.substr(k).find(']') != std::string_view::npos) {
    return base::Fail(addressError(s, "has a stray \"]\""));
  }
  return HostPort{std::string(host), std::string(s.substr(i + 1))};
}

base::Error invalidPort(std::string_view port) { return base::Errorf("invalid port \"{}\"", port); }

// Expects the host without brackets, as splitHostPort returns it; a colon in it marks IPv6 and
// brings the brackets back.
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// An IP address without a zone, as the dialler takes it literally.
bool isIP(std::string_view text) {
  auto ip = discovery::IPAddr::Parse(text);
  return ip && ip->Zone().empty();
}

// The whole text must be digits: from_chars takes no sign or leading space, "80x" stops before the
// end, and a number too big for unsigned sets ec. "99999" parses but fails the range check, while
// 0 is accepted.
std::optional<std::uint16_t> decimalPort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A decimal port up to 65535 or a TCP service name the system knows.
base::Status knownPort(std::string_view port) {
  // All-digit text is judged as a number alone and not looked up as a service name, so "99999" is
  // reported as invalid rather than unknown.
  if (!port.empty() &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (decimalPort(port)) return base::Ok();
    return base::Fail(invalidPort(port));
  }
  const std::string name(port);
  // c_str() ends at the first NUL, so a name with one inside would be looked up by its first part
  // only.
  if (!name.empty() && name.find('\0') == std::string::npos) {
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> buffer{};
    // An unknown name can come back as 0 with a null result, so both are tested. A nonzero return,
    // such as for a buffer that is too small, also leaves the port unknown.
    if (::getservbyname_r(name.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
      return base::Ok();
    }
  }
  if (name.empty()) return base::Fail(invalidPort(port));
  return base::Fail(base::Errorf("unknown port {}", port));
}

bool relayAddress(std::string_view address) { return discovery::RelayKey(address).second; }

// "Desk." becomes "service:desk". Only the announced name is folded here, so the identity compared
// with it must already be in lower case.
std::string serviceIdentity(std::string_view name) {
  std::string lower = base::text::ToLower(name);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return std::string(kServicePrefix) + lower;
}

// Addresses discovery did not resolve, for the life of the process.
class Unresolved {
 public:
  bool Contains(const std::string& address) {
    std::lock_guard lock(mu_);
    return set_.contains(address);
  }
  // Erasing on success matters as much as inserting: a computer that appears later gets the full
  // wait again the next time it is missing.
  void Note(const std::string& address, bool unresolved) {
    std::lock_guard lock(mu_);
    if (unresolved) {
      set_.insert(address);
    } else {
      set_.erase(address);
    }
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> set_;  // guarded by mu_
};

Unresolved& unresolved() {
  static Unresolved set;
  return set;
}

// One look at the snapshot: the single IP address discovered for the host
// name and port, none, or the ambiguity error.
base::Result<std::optional<std::string>> scanOnce(std::string_view address, std::string_view host,
                                                  std::uint16_t port,
                                                  const std::vector<discovery::Service>& services) {
  const std::string wanted = LocalHostname(host);
  std::optional<std::string> found;
  for (const auto& s : services) {
    // Both names go through LocalHostname, so an announced "Desk.local." answers a typed "desk".
    if (s.Port != port || LocalHostname(s.Hostname) != wanted) continue;
    const std::string a = s.Address();
    auto split = splitHostPort(a);
    if (!split || !isIP(split->Host)) continue;
    // The scan goes on after a match, because a later service may contradict it. The same address
    // announced twice is no conflict.
    if (found && *found != a) {
      return base::Fail(base::Errorf(
          "multiple discovered addresses for {}; select a computer or enter its IP address",
          address));
    }
    found = a;
  }
  return found;
}

}  // namespace

base::Result<std::string> Endpoint(std::string_view text) {
  text = base::text::TrimSpace(text);
  if (text.empty() || text.size() > kMaxAddressText) return base::Fail(ErrEnterAddress);
  // Relay text contains colons of its own, so it has to leave before the host and port split.
  if (relayAddress(text)) return std::string(text);
  auto split = splitHostPort(text);
  if (!split) {
    // Text without a port and bare IPv6 both fail the split. Peeling the brackets turns "[::1]"
    // into "::1", which is joined again as "[::1]" with the default port.
    std::string_view bare = text;
    while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
    while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
    if (isIP(bare)) return joinHostPort(bare, windowstate::kDefaultPort);
    // With no colon, slash or white space the text is taken as a host name lacking its port.
    if (text.find_first_of(":/ \t\r\n") == std::string_view::npos) {
      return joinHostPort(text, windowstate::kDefaultPort);
    }
    return base::Fail(ErrAddressForm);
  }
  if (split->Host.empty()) return base::Fail(ErrMissingHostname);
  QUARN_RETURN_IF_ERROR(knownPort(split->Port));
  return joinHostPort(split->Host, split->Port);
}

// The order of the steps counts: "Desk.Local." becomes "desk.local.", then "desk.local", then
// "desk". With the dot still there, the suffix would not match.
std::string LocalHostname(std::string_view name) {
  std::string s = base::text::ToLower(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  constexpr std::string_view kLocal = ".local";
  if (s.size() >= kLocal.size() && s.ends_with(kLocal)) s.resize(s.size() - kLocal.size());
  return s;
}

base::Result<std::vector<std::string>> RefreshedServiceEndpoints(
    std::string_view identity, const std::vector<discovery::Service>& services) {
  if (identity.starts_with(kOutsidePrefix)) identity.remove_prefix(kOutsidePrefix.size());
  std::vector<std::string> list;
  if (!identity.starts_with(kServicePrefix)) return list;
  std::string quarn_id;
  for (const auto& s : services) {
    if (serviceIdentity(s.Name) != identity) continue;
    // A computer of another protocol: its notice is shown, nothing dialled.
    if (std::string notice = ServiceUpdateNotice(s); !notice.empty()) {
      return base::Fail(NewUpdateError(std::move(notice), transport::ErrProtocolMismatch));
    }
    // A service without a QuarnID conflicts with nothing, and it does not clear the ID remembered
    // from an earlier match.
    if (!quarn_id.empty() && !s.QuarnID.empty() && s.QuarnID != quarn_id) {
      return base::Fail(ErrSameServiceName);
    }
    for (auto& e : s.Endpoints()) {
      if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(std::move(e));
    }
    if (!s.QuarnID.empty()) quarn_id = s.QuarnID;
  }
  return list;
}

base::Result<std::string> ResolveDiscoveredAddressWithin(const base::Context& ctx,
                                                         std::string_view address,
                                                         const SnapshotFunc& snapshot,
                                                         std::chrono::nanoseconds limit,
                                                         base::Clock& clock) {
  QUARN_ASSIGN_OR_RETURN(auto split, splitHostPort(address));
  // An IP host returns before its port is looked at, so a service name as port passes here but
  // fails for a host name.
  if (isIP(split.Host)) return std::string(address);
  auto port = decimalPort(split.Port);
  if (!port) return base::Fail(invalidPort(split.Port));
  const base::SteadyTime deadline = clock.Now() + limit;
  while (true) {
    // Checked before each scan, so a context that has already ended gives its error even if
    // discovery knows the name.
    if (auto err = ctx.Err()) return base::Fail(*err);
    QUARN_ASSIGN_OR_RETURN(auto found,
                           scanOnce(address, split.Host, *port,
                                    snapshot ? snapshot() : std::vector<discovery::Service>{}));
    if (found) return *found;
    const base::SteadyTime now = clock.Now();
    // Tested after the scan: a limit of 0 still gets one look, and a longer wait gets a last look
    // at the deadline.
    if (now >= deadline) return std::string(address);
    // The last sleep is cut to the deadline: with 10 ms left it lasts 10 ms, not 25.
    const base::SteadyTime next = std::min(now + kDiscoveryTick, deadline);
    if (!clock.SleepUntil(ctx, next)) {
      if (auto err = ctx.Err()) return base::Fail(*err);
    }
  }
}

Resolver::Resolver(SnapshotFunc snapshot, base::Clock* clock)
    : snapshot_(std::move(snapshot)), clock_(clock) {}

Resolver Resolver::ForBrowser(discovery::Browser* browser, base::Clock* clock) {
  // An empty function, not one that returns empty lists: ResolveAddress would wait the full time
  // on the latter.
  if (browser == nullptr) return Resolver(SnapshotFunc{}, clock);
  return Resolver(
      [browser] {
        auto services = browser->Snapshot();
        // A failed snapshot counts as nothing discovered, so polling goes on instead of failing
        // the dial.
        return services ? std::move(*services) : std::vector<discovery::Service>{};
      },
      clock);
}

base::Result<ResolvedTarget> Resolver::ResolveConnectionTarget(const base::Context& ctx,
                                                               std::string_view address,
                                                               std::string_view identity) const {
  if (relayAddress(address)) return ResolvedTarget{std::string(address), {}};
  if (snapshot_) {
    // An error here ends the dial; the saved address is not tried in place of a service that is
    // incompatible or ambiguous.
    QUARN_ASSIGN_OR_RETURN(auto endpoints, RefreshedServiceEndpoints(identity, snapshot_()));
    if (!endpoints.empty()) {
      std::string first = endpoints.front();
      return ResolvedTarget{std::move(first), std::move(endpoints)};
    }
  }
  QUARN_ASSIGN_OR_RETURN(auto resolved, ResolveAddress(ctx, address));
  auto candidates = AddressCandidates(resolved);
  return ResolvedTarget{std::move(resolved), std::move(candidates)};
}

base::Result<std::string> Resolver::ResolveAddress(const base::Context& ctx,
                                                   std::string_view address) const {
  if (!snapshot_) return std::string(address);
  const std::string text(address);
  // The set is keyed by the exact text, so "Desk:4771" and "desk:4771" each wait once.
  const std::chrono::nanoseconds limit =
      unresolved().Contains(text) ? std::chrono::nanoseconds(0) : kDiscoveryWait;
  base::Clock& clock = clock_ != nullptr ? *clock_ : base::RealClock();
  QUARN_ASSIGN_OR_RETURN(auto resolved,
                         ResolveDiscoveredAddressWithin(ctx, address, snapshot_, limit, clock));
  // Reached only without an error, so a cancelled or ambiguous lookup leaves the set as it was. IP
  // addresses are noted too, which costs them nothing as they return before any wait.
  unresolved().Note(text, resolved == text);
  return resolved;
}

std::vector<std::string> Resolver::AddressCandidates(std::string_view address) const {
  if (snapshot_) {
    for (const auto& s : snapshot_()) {
      auto endpoints = s.Endpoints();
      // Compares exact text and returns the service's list in its own order, so the dialled
      // address need not be the first candidate.
      if (std::find(endpoints.begin(), endpoints.end(), address) != endpoints.end()) {
        return endpoints;
      }
    }
  }
  return {std::string(address)};
}

}  // namespace quarn::remote_client
