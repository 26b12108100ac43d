/*
 * Turns the cached DNS records into the list of computers on the network. One pass over the live
 * records collects the PTR records and groups the others by interface and owner name. Each PTR
 * target is then joined with its SRV and TXT data and with the addresses of the host that the SRV
 * names. The finished entries are sorted, and those of one computer on several interfaces are
 * merged. PTR list and groups point into the cache, so its records must stay unchanged until
 * Services returns.
 */
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "internal/base/text.h"
#include "internal/discovery/mdns_internal.h"
#include "internal/discovery/service_internal.h"

namespace quarn::discovery::internal {

namespace {

// A name or SRV host that fails its limit drops the whole entry; the TXT fields go through
// textField and do not drop it.
constexpr std::size_t kNameLimit = 255;
constexpr std::size_t kHostLimit = 256;
constexpr std::size_t kUserLimit = 256;
constexpr std::size_t kVersionLimit = 128;
constexpr std::size_t kIDLimit = 64;
constexpr std::size_t kDescriptionLimit = 100;

// What one (interface, owner name) holds.
struct Resources {
  // Borrowed from the cache; null until such a record turns up. The time beside it lets a record
  // received later take its place.
  const SrvData* Srv = nullptr;
  base::SteadyTime SrvAt{};
  const TxtData* Txt = nullptr;
  base::SteadyTime TxtAt{};
  std::vector<IPAddr> Addresses{};
};

using GroupKey = std::pair<std::uint32_t, std::string>;

std::string withoutTrailingDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// "protocol": decimal digits; anything else is 0, anything above 255 is 255.
std::uint8_t protocolValue(std::string_view v) {
  // all_of is true for an empty range, so the empty text needs its own test.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  unsigned n = 0;
  for (char c : v) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Leaving at the first value above 255 keeps n below 2560, so a long row of digits cannot
    // overflow: "300" goes 3, 30, 300 and gives 255.
    if (n > 255) return 255;
  }
  return static_cast<std::uint8_t>(n);
}

// Reads the TXT keys into the service; returns the addrN values in order.
std::vector<std::string> applyTxt(Service& s, const TxtData& txt) {
  // Keys are matched in lower case. When a key is repeated, the last string wins.
  std::map<std::string, std::string> values;
  for (const auto& entry : txt.Strings) {
    auto eq = entry.find('=');
    // Strings without "=" are skipped. Only the first "=" splits, so a value may contain more of
    // them.
    if (eq == std::string::npos) continue;
    values[base::text::ToLower(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  // The views point into values and must not outlive this function. A missing key looks the same
  // as an empty value.
  auto value = [&](const std::string& key) -> std::string_view {
    auto it = values.find(key);
    return it == values.end() ? std::string_view() : std::string_view(it->second);
  };
  // Hostname already holds the SRV target, which stays when the key is missing or yields nothing.
  if (std::string host = textField(value("host"), kHostLimit); !host.empty()) s.Hostname = host;
  s.Username = textField(value("user"), kUserLimit);
  s.Version = textField(value("version"), kVersionLimit);
  s.QuarnID = textField(value("quarn-id"), kIDLimit);
  s.HomeGroup = textField(value("home-group"), kIDLimit);
  // The parts are joined before the limit is applied, so it holds for the whole text. Without
  // desc0 the other two parts are ignored.
  if (!value("desc0").empty()) {
    std::string joined =
        std::string(value("desc0")) + std::string(value("desc1")) + std::string(value("desc2"));
    s.Description = textField(joined, kDescriptionLimit);
  } else {
    s.Description = textField(value("description"), kDescriptionLimit);
  }
  s.Protocol = protocolValue(value("protocol"));
  std::vector<std::string> extra;
  // Gaps do not end the list: addr0 and addr2 without addr1 give two values.
  for (int i = 0; i < kMaxAddrKeys; ++i) {
    auto v = value("addr" + std::to_string(i));
    if (!v.empty()) extra.emplace_back(v);
  }
  return extra;
}

// Adds an address unless it is unusable, listed already, or one too many.
void admit(Service& s, IPAddr ip) {
  if (s.IPs.size() >= kMaxAddresses || !usableIP(ip)) return;
  // A zone only has meaning on the machine that wrote it, so one sent by a peer is replaced with
  // the interface the record came in on.
  ip = ip.WithZone({});
  if (ip.Is6() && ip.IsLinkLocalUnicast()) {
    // Without an interface a link-local address has no zone to be reached through.
    if (s.InterfaceIndex == 0) return;
    ip = ip.WithZone(std::to_string(s.InterfaceIndex));
  }
  std::string text = ip.String();
  // Compared after the zone is set and in printed form, so different spellings of one address
  // count once.
  if (std::find(s.IPs.begin(), s.IPs.end(), text) != s.IPs.end()) return;
  if (ip.Is4() && s.IPv4.empty()) s.IPv4 = text;
  if (ip.Is6() && s.IPv6.empty()) s.IPv6 = text;
  s.IPs.push_back(std::move(text));
}

void firstOfEachFamily(Service& s) {
  // Cleared first so that the fields follow the present order of IPs, whose first address of a
  // family is the preferred one.
  s.IPv4.clear();
  s.IPv6.clear();
  for (const auto& text : s.IPs) {
    auto ip = IPAddr::Parse(text);
    if (!ip) continue;
    if (ip->Is4() && s.IPv4.empty()) s.IPv4 = text;
    if (ip->Is6() && s.IPv6.empty()) s.IPv6 = text;
  }
}

// One computer seen on several interfaces becomes one entry, the first in
// sorted order, with the others' addresses added.
std::vector<Service> mergeDuplicates(std::vector<Service> sorted) {
  std::vector<Service> out;
  std::vector<std::string> lower_names;
  for (auto& s : sorted) {
    std::string lower = base::text::ToLower(s.Name);
    Service* into = nullptr;
    // The whole list is searched, not just the last entry, because sorting respects case while
    // this match ignores it. lower_names[i] always belongs to out[i].
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (lower_names[i] == lower && out[i].QuarnID == s.QuarnID && out[i].Port == s.Port) {
        into = &out[i];
        break;
      }
    }
    if (into == nullptr) {
      out.push_back(std::move(s));
      lower_names.push_back(std::move(lower));
      continue;
    }
    // Added addresses go to the end and are not ranked again, so those of the first entry keep
    // precedence. With interfaces 2 and 3, the entry of 2 stays and gains the addresses of 3.
    for (auto& ip : s.IPs) {
      if (into->IPs.size() >= kMaxAddresses) break;
      if (std::find(into->IPs.begin(), into->IPs.end(), ip) == into->IPs.end()) {
        into->IPs.push_back(std::move(ip));
      }
    }
    // An added address may be the first of its family.
    firstOfEachFamily(*into);
  }
  return out;
}

}  // namespace

std::vector<Service> RecordCache::Services(base::SteadyTime now,
                                           const PrefixLookup& prefixes) const {
  std::vector<const CachedRecord*> ptrs;
  std::map<GroupKey, Resources> groups;
  for (const auto& [key, rec] : records_) {
    // A record is already gone at the very moment it expires.
    if (rec.Expires <= now) continue;
    const auto& data = rec.Resource.Data;
    if (std::holds_alternative<PtrData>(data)) {
      ptrs.push_back(&rec);
      continue;
    }
    // The interface is part of the key, so answers from different networks do not mix. The lookups
    // below use lower-cased names, so key.Name must be lower case as well.
    auto& g = groups[GroupKey{rec.Iface, key.Name}];
    if (const auto* srv = std::get_if<SrvData>(&data)) {
      if (g.Srv == nullptr || rec.Received > g.SrvAt) {
        g.Srv = srv;
        g.SrvAt = rec.Received;
      }
    } else if (const auto* txt = std::get_if<TxtData>(&data)) {
      if (g.Txt == nullptr || rec.Received > g.TxtAt) {
        g.Txt = txt;
        g.TxtAt = rec.Received;
      }
    } else if (g.Addresses.size() < kMaxAddresses) {
      if (const auto* a = std::get_if<AData>(&data)) g.Addresses.push_back(IPAddr::V4(a->Address));
      if (const auto* a = std::get_if<AaaaData>(&data)) {
        g.Addresses.push_back(IPAddr::V6(a->Address));
      }
    }
  }

  std::map<std::uint32_t, std::vector<Prefix>> prefix_memo;
  auto prefixes_of = [&](std::uint32_t iface) -> const std::vector<Prefix>& {
    // Each interface is looked up at most once per snapshot. Map entries do not move, so the
    // returned reference stays good as others are added.
    auto it = prefix_memo.find(iface);
    if (it == prefix_memo.end()) it = prefix_memo.emplace(iface, prefixes(iface)).first;
    return it->second;
  };

  std::vector<Service> services;
  std::set<GroupKey> handled;
  for (const auto* ptr : ptrs) {
    if (services.size() >= kMaxServices) break;
    const auto& target = std::get<PtrData>(ptr->Resource.Data).Target;
    std::string instance = target.Text();
    GroupKey key{ptr->Iface, base::text::ToLower(instance)};
    // Marked before the checks below: several PTR records for one instance on one interface give
    // one entry at most.
    if (!handled.insert(key).second) continue;
    auto g = groups.find(key);
    // An instance needs both SRV and TXT and a port other than 0; until then it is left out.
    if (g == groups.end() || g->second.Srv == nullptr || g->second.Srv->Port == 0 ||
        g->second.Txt == nullptr) {
      continue;
    }
    const SrvData& srv = *g->second.Srv;
    Service s;
    s.Name = instance;
    s.Hostname = withoutTrailingDot(srv.Target.Text());
    s.Port = srv.Port;
    s.InterfaceIndex = ptr->Iface;
    if (!validText(s.Name, kNameLimit) || !validText(s.Hostname, kHostLimit)) continue;
    std::vector<std::string> extra = applyTxt(s, *g->second.Txt);

    // The SRV target is looked up here, not s.Hostname, which the TXT data may have replaced.
    if (auto host = groups.find(GroupKey{ptr->Iface, base::text::ToLower(srv.Target.Text())});
        host != groups.end()) {
      for (const auto& ip : host->second.Addresses) admit(s, ip);
    }
    // These come after the address records, so when space runs out it is the TXT addresses that
    // are left out.
    for (const auto& text : extra) {
      if (auto ip = IPAddr::Parse(text)) admit(s, *ip);
    }
    // orderIPs is stable, so sorting by text first settles ties the same way in each snapshot,
    // whatever order the records came in.
    std::sort(s.IPs.begin(), s.IPs.end());
    orderIPs(s.IPs, prefixes_of(s.InterfaceIndex));
    firstOfEachFamily(s);
    if (s.IPs.empty()) continue;
    services.push_back(std::move(s));
  }

  // The order also decides the merge: for equal names the entry with the lowest interface number
  // comes first and is the one kept.
  std::sort(services.begin(), services.end(), [](const Service& a, const Service& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.InterfaceIndex < b.InterfaceIndex;
  });
  return mergeDuplicates(std::move(services));
}

}  // namespace quarn::discovery::internal
