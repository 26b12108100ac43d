/*
 * Works out how a computer is addressed and pinned, and whether it or this build is the older
 * side. A relay entry has a pseudo-address, which RelayKey and RelayVia take apart again, and no
 * endpoints; a LAN entry is addressed by its first endpoint. Every age comparison ends in
 * internal::direction, where a known protocol decides before the release numbers do. The functions
 * keep no state, and those without a release argument use LocalRelease.
 */
#include "internal/discovery/service.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/discovery/service_internal.h"
#include "internal/proto/version.h"

namespace quarn::discovery {

namespace {

constexpr std::string_view kRelayPrefix = "relay:";

std::string_view withoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::string hostPort(std::string_view host, std::uint16_t port) {
  // A colon in the host means IPv6, which needs brackets to keep the port apart: "fe80::1%2" and
  // 4771 give "[fe80::1%2]:4771".
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace

namespace internal {

bool usableIP(const IPAddr& ip) {
  IPAddr a = ip.Unmap();
  if (a.IsLoopback() || a.IsUnspecified() || a.IsMulticast()) return false;
  return !(a.Is4() && a.IsLinkLocalUnicast());
}

void orderIPs(std::vector<std::string>& ips, const std::vector<Prefix>& prefixes) {
  // The longest matching prefix counts. An address inside a /24 ranks 34 and even a /0 match ranks
  // 10, ahead of other IPv4 addresses at 1, other IPv6 addresses at 0 and unreadable text at -1.
  auto rank = [&](const std::string& text) {
    auto ip = IPAddr::Parse(text);
    if (!ip) return -1;
    IPAddr bare = ip->WithZone({});
    int best = -1;
    for (const auto& p : prefixes) {
      if (p.Contains(bare)) best = std::max(best, 10 + p.Bits);
    }
    if (best >= 0) return best;
    return ip->Is4() ? 1 : 0;
  };
  // Stable by the original position: std::stable_sort's buffer is deprecated
  // under C++23 in the standard library clang builds against.
  struct Ranked {
    int Rank;
    std::size_t Pos;
    std::string Text;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(ips.size());
  // Braced values are evaluated from left to right, so the rank is taken before the text is moved
  // away.
  for (std::size_t i = 0; i < ips.size(); ++i)
    ranked.push_back({rank(ips[i]), i, std::move(ips[i])});
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.Rank != b.Rank ? a.Rank > b.Rank : a.Pos < b.Pos;
  });
  for (std::size_t i = 0; i < ips.size(); ++i) ips[i] = std::move(ranked[i].Text);
}

std::optional<ReleaseParts> releaseParts(std::string_view text) {
  text = text.substr(0, text.find('+'));
  std::uint64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    // The first two parts must be followed by a dot and the third must not.
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    // The digits are already checked, so an error here means a number too large for 64 bits.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return ReleaseParts{parts[0], parts[1], parts[2]};
}

// The parts are compared as numbers, so 0.9.0 is older than 0.71.0 although it sorts later as
// text.
std::optional<int> compareReleases(std::string_view a, std::string_view b) {
  auto pa = releaseParts(a);
  auto pb = releaseParts(b);
  if (!pa || !pb) return std::nullopt;
  std::uint64_t x[3] = {pa->Major, pa->Minor, pa->Patch};
  std::uint64_t y[3] = {pb->Major, pb->Minor, pb->Patch};
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  }
  return 0;
}

Newer direction(std::string_view release, std::uint8_t protocol, std::string_view local_release) {
  // Equal non-zero protocols give neither side as newer, even when the releases differ. Releases
  // are compared only for protocol 0.
  if (protocol != 0) {
    return {protocol > proto::kProtocolVersion, protocol < proto::kProtocolVersion};
  }
  auto order = compareReleases(release, local_release);
  if (!order) return {};
  return {*order > 0, *order < 0};
}

}  // namespace internal

std::string ReleaseNumber(std::string_view text) {
  std::string_view s = base::text::TrimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  std::size_t cut = s.size();
  for (std::string_view stop :
       {std::string_view(" "), std::string_view("\u00b7"), std::string_view("(")}) {
    // A stop that does not occur gives npos, the largest value, so the minimum keeps the earlier
    // cut. The rest is not checked to be a number; "dev" comes back unchanged.
    cut = std::min(cut, s.find(stop));
  }
  return std::string(s.substr(0, cut));
}

std::string Service::Address() const {
  if (!Relay.empty()) {
    std::string a = std::string(kRelayPrefix) + Key;
    if (!RelayID.empty()) a += "@" + RelayID;
    return a;
  }
  auto endpoints = Endpoints();
  return endpoints.empty() ? std::string() : endpoints.front();
}

std::vector<std::string> Service::Endpoints() const {
  std::vector<std::string> out;
  if (!Relay.empty()) return out;
  std::vector<std::string> candidates = IPs;
  // The single-address fields are used only when the list is empty, and the host name only when
  // there is no address at all. If addresses exist but none is usable, the result is empty.
  if (candidates.empty()) {
    if (!IPv4.empty()) candidates.push_back(IPv4);
    if (!IPv6.empty()) candidates.push_back(IPv6);
  }
  if (candidates.empty()) {
    // An empty host would dial this computer instead.
    std::string_view host = withoutTrailingDot(Hostname);
    if (!host.empty()) out.push_back(hostPort(host, Port));
    return out;
  }
  for (const auto& text : candidates) {
    auto ip = IPAddr::Parse(text);
    if (!ip || !internal::usableIP(*ip)) continue;
    // A link-local IPv6 address cannot be dialled without its interface. With index 3, fe80::1
    // becomes fe80::1%3; with index 0 it is left out.
    if (ip->Is6() && ip->IsLinkLocalUnicast() && ip->Zone().empty()) {
      if (InterfaceIndex == 0) continue;
      ip = ip->WithZone(std::to_string(InterfaceIndex));
    }
    std::string endpoint = hostPort(ip->String(), Port);
    // Compared after formatting, so two spellings of one address give one endpoint, at the place
    // of the first.
    if (std::find(out.begin(), out.end(), endpoint) == out.end()) out.push_back(endpoint);
  }
  return out;
}

std::string Service::ServiceIdentity() const {
  // Case and the trailing dot are evened out so that the same computer keeps its pin. A change of
  // either prefix text would make stored pins unfindable.
  std::string id = "service:" + base::text::ToLower(withoutTrailingDot(Name));
  if (OutsideHome) id = "outside:" + id;
  return id;
}

bool Service::Compatible() const {
  // Marked as another protocol (a relay entry the viewer failed to talk to
  // included), it is not, whatever the protocol says.
  return !OtherProtocol &&
         (Protocol == proto::kProtocolVersion || (!Relay.empty() && Protocol == 0));
}

std::string Service::UpdateNotice() const {
  // The qualified name is needed because the member of the same name hides the free function.
  return Compatible() ? std::string() : discovery::UpdateNotice(Version, Protocol);
}

bool Service::ViewerOutdated() const { return ViewerOutdated(LocalRelease()); }

bool Service::ViewerOutdated(std::string_view local_release) const {
  bool newer = internal::direction(ReleaseNumber(Version), Protocol, local_release).Agent;
  // The mark is tested first so that a marked relay entry without a protocol is still judged by
  // its release; an unmarked one gives false below.
  if (OtherProtocol) return newer;
  if (Protocol == proto::kProtocolVersion) return false;
  if (Relay.empty()) return newer;
  // A relay that reports no protocol tells nothing about the agent's age.
  return Protocol != 0 && newer;
}

std::pair<std::string, bool> RelayKey(std::string_view address) {
  if (!address.starts_with(kRelayPrefix)) {
    return {std::string(address.substr(0, address.find('@'))), false};
  }
  std::string_view rest = address.substr(kRelayPrefix.size());
  std::string key(rest.substr(0, rest.find('@')));
  // Only the length is checked, not that the characters are hexadecimal. The key is returned even
  // when the flag is false.
  bool ok = key.size() == 64;
  return {std::move(key), ok};
}

std::string RelayVia(std::string_view address) {
  if (!address.starts_with(kRelayPrefix)) return {};
  std::string_view rest = address.substr(kRelayPrefix.size());
  // The first "@" divides the two parts, so any later one stays in the identifier.
  auto at = rest.find('@');
  if (at == std::string_view::npos) return {};
  return std::string(rest.substr(at + 1));
}

std::string LocalRelease(const buildinfo::Linked& l) {
  // "dev" is not a release number, so against such a build only the protocol can tell which side
  // is newer.
  if (l.Version.empty()) return "dev";
  return l.Version + (buildinfo::Revision(l).second ? "+dev" : "");
}

std::string UpdateNotice(std::string_view version, std::uint8_t protocol) {
  return UpdateNotice(version, protocol, LocalRelease());
}

std::string UpdateNotice(std::string_view version, std::uint8_t protocol,
                         std::string_view local_release) {
  const std::string own(local_release);
  const std::string release = ReleaseNumber(version);
  // The case order below relies on at most one of the two flags being set. The texts without a
  // release number serve agents that announced a protocol but no version, and the last one serves
  // equal or incomparable sides.
  const Newer newer = AgentNewer(version, protocol, local_release);
  if (newer.Agent && !release.empty()) {
    return fmt::format(
        "This computer runs Quarn Zirare {}; please update your viewer (you have {}).", release,
        own);
  }
  if (newer.Agent) {
    return fmt::format(
        "This computer runs a newer Quarn Zirare; please update your viewer (you have {}).", own);
  }
  if (newer.Viewer && !release.empty()) {
    return fmt::format("This computer runs Quarn Zirare {} and needs an update (you have {}).",
                       release, own);
  }
  if (newer.Viewer) {
    return fmt::format(
        "This computer runs an older Quarn Zirare and needs an update (you have {}).", own);
  }
  return fmt::format(
      "This computer runs another version of Quarn Zirare; please update both (you have {}).", own);
}

Newer AgentNewer(std::string_view version, std::uint8_t protocol) {
  return AgentNewer(version, protocol, LocalRelease());
}

Newer AgentNewer(std::string_view version, std::uint8_t protocol, std::string_view local_release) {
  // Only the agent's text is reduced to a release number. The local one must already be plain,
  // since a leading "v" would make it incomparable.
  return internal::direction(ReleaseNumber(version), protocol, local_release);
}

}  // namespace quarn::discovery
