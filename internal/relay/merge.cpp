/*
 * Merges computers found on the local network with those the relay tabs list, and prepares them
 * for display. Computers copies the LAN entries, adds relay details to the ones it recognises, and
 * appends an entry per valid relay agent, sorted by group. Sections later splits that list on
 * whether Relay is empty, so relay entries need a non-empty label. Profile turns an agent's system
 * data into a report, and Overlay lays such a report over a stored profile.
 */
#include "internal/relay/merge.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/relay/merge_internal.h"

namespace quarn::relay {

namespace internal {

namespace {

std::string_view cutDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

}  // namespace

// "abcdef11" gives "abc-def" and "ab" gives "ab-". The size test is needed because substr throws
// when it starts beyond the end.
std::string shortID(std::string_view fingerprint) {
  std::string_view head = fingerprint.substr(0, std::min<std::size_t>(3, fingerprint.size()));
  std::string_view next = fingerprint.size() > 3 ? fingerprint.substr(3, 3) : std::string_view{};
  return std::string(head) + "-" + std::string(next);
}

// Returns the index of the first LAN entry that fits the agent, or -1. The short ID covers only
// six digits, so the host name must agree as well.
std::ptrdiff_t localMatch(const std::vector<discovery::Service>& lan, const AgentInfo& agent) {
  const std::string id = shortID(agent.Fingerprint);
  const std::string agent_host = shortHost(agent.Name);
  for (std::size_t i = 0; i < lan.size(); ++i) {
    const discovery::Service& s = lan[i];
    // An entry that already has a Key is taken, so a second agent cannot overwrite its report.
    if (!s.Relay.empty() || !s.Key.empty() || s.QuarnID != id) continue;
    std::string_view host = cutDot(s.Hostname);
    if (host.empty()) host = cutDot(s.Name);
    if (base::text::EqualFold(shortHost(host), agent_host)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::string shortHost(std::string_view name) {
  // The dot goes first, or the suffix test would miss "pc.local."; both "pc.local." and "pc.local"
  // give "pc".
  name = cutDot(name);
  if (name.ends_with(".local")) name.remove_suffix(6);
  return std::string(name);
}

// Splits a trailing bracket off: "Windows 11 (22631)" gives "Windows 11" and "22631", "(22631)"
// gives an empty version and "22631", and text without a closing bracket at the end stays whole.
std::pair<std::string, std::string> splitBuild(std::string_view text) {
  if (text.ends_with(')')) {
    if (text.starts_with('(')) {
      return {"", std::string(text.substr(1, text.size() - 2))};
    }
    // Takes the last opening, so earlier brackets stay in the version. In "Windows 11 (22631)" it
    // is at 10, the build starts at 12, and its length is 18 - 1 - 12 = 5.
    const std::size_t open = text.rfind(" (");
    if (open != std::string_view::npos) {
      const std::size_t from = open + 2;
      return {std::string(text.substr(0, open)),
              std::string(text.substr(from, text.size() - 1 - from))};
    }
  }
  return {std::string(text), ""};
}

std::ptrdiff_t systemDisk(const std::vector<profile::Disk>& disks) {
  std::ptrdiff_t found = -1;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const profile::Disk& d = disks[i];
    // A disk with no known free space is never chosen, not even the first.
    if (!d.Free) continue;
    // The search goes on after a match, so a later system mount replaces the first disk: for
    // "D:\\" then "C:\\" the result is 1. The first disk counts only when no such mount follows.
    if (i == 0 || base::text::EqualFold(d.Mount, "C:\\") || d.Mount == "/") {
      found = static_cast<std::ptrdiff_t>(i);
    }
  }
  return found;
}

}  // namespace internal

namespace {

discovery::Service relayEntry(const Listing& listing, const AgentInfo& agent,
                              const profile::Profile& report) {
  discovery::Service s;
  s.Name = "relay:" + agent.Fingerprint;
  s.Hostname = agent.Name;
  s.Username = agent.System.LoggedInUser;
  s.Version = agent.System.AgentVersion;
  // An agent that reports no ID gets the one derived from its fingerprint, the same form
  // localMatch compares.
  s.QuarnID =
      agent.System.QuarnID.empty() ? internal::shortID(agent.Fingerprint) : agent.System.QuarnID;
  s.Relay = listing.Host;
  s.RelayID = listing.ID;
  s.RelayShort = listing.Short;
  s.Key = agent.Fingerprint;
  s.Group = agent.GroupName;
  s.GroupID = agent.GroupID;
  s.Report = report;
  s.ReportedAt = agent.Reported;
  return s;
}

constexpr std::size_t kFingerprintLength = 64;

// 64 hexadecimal digits. The fingerprint names the computer in the stores
// (as "relay:" and the fingerprint), where a control character or a NUL
// from a faulty relay would make every look-up of the page fail.
bool fingerprintText(std::string_view f) {
  return f.size() == kFingerprintLength && std::all_of(f.begin(), f.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace

std::vector<discovery::Service> Computers(const std::vector<discovery::Service>& lan,
                                          const std::vector<Listing>& listings) {
  // Relay entries are gathered apart, so the LAN search below sees only the
  // LAN entries.
  std::vector<discovery::Service> out = lan;
  struct Relayed {
    std::string GroupKey;  // the group name in lower case
    std::size_t Index;     // listing order, which breaks ties
    discovery::Service Entry;
  };
  std::vector<Relayed> relayed;
  for (const Listing& listing : listings) {
    for (const AgentInfo& agent : listing.Machines) {
      if (!fingerprintText(agent.Fingerprint)) continue;
      profile::Profile report = Profile(agent.System);
      // A match enriches the LAN entry, and the relay entry is still added below, so a computer
      // reachable both ways appears twice.
      const std::ptrdiff_t i = internal::localMatch(out, agent);
      if (i >= 0) {
        discovery::Service& local = out[static_cast<std::size_t>(i)];
        local.Key = agent.Fingerprint;
        local.Report = report;
        local.ReportedAt = agent.Reported;
      }
      // The size is read before the element is added, so it equals the element's own position.
      relayed.push_back({base::text::ToLower(agent.GroupName), relayed.size(),
                         relayEntry(listing, agent, report)});
    }
  }
  // Stable by the index: std::stable_sort's buffer is deprecated under clang.
  std::sort(relayed.begin(), relayed.end(), [](const Relayed& a, const Relayed& b) {
    // The group ID comes second, so two groups of the same name do not interleave.
    return std::tie(a.GroupKey, a.Entry.GroupID, a.Index) <
           std::tie(b.GroupKey, b.Entry.GroupID, b.Index);
  });
  out.reserve(out.size() + relayed.size());
  for (Relayed& r : relayed) out.push_back(std::move(r.Entry));
  return out;
}

std::vector<Section> Sections(const std::vector<discovery::Service>& services) {
  std::vector<discovery::Service> local;
  std::vector<Section> relays;
  std::map<std::string, std::size_t> by_key;
  for (const discovery::Service& s : services) {
    if (s.Relay.empty()) {
      local.push_back(s);
      continue;
    }
    // Joins relay and group, so equal group IDs on two relays stay separate sections.
    std::string key = "group:" + s.RelayID + "/" + s.GroupID;
    // Stores an index, not a pointer, because the vector may still grow and move its elements.
    auto [it, added] = by_key.try_emplace(key, relays.size());
    if (added) relays.push_back(Section{s.Group, std::move(key), s.Relay, {}});
    relays[it->second].Services.push_back(s);
  }
  // Without relay entries there is a single untitled section, present even when there are no
  // services at all.
  if (relays.empty()) return {Section{"", "lan", "", std::move(local)}};

  std::vector<Section> out;
  if (!local.empty()) {
    out.push_back(Section{"Local network (" + std::to_string(local.size()) + ")", "lan", "",
                          std::move(local)});
  }
  struct Titled {
    std::string Lower;
    std::size_t Index;  // order first seen, which breaks ties
    // Points into relays, which must not grow from here on.
    Section* S;
  };
  std::vector<Titled> order;
  std::map<std::string, std::set<std::string>> labels;
  for (Section& r : relays) {
    // Filled in before the title is lowered and compared, so an unnamed group also clashes with
    // one really called "relay".
    if (r.Title.empty()) r.Title = "Relay";
    order.push_back({base::text::ToLower(r.Title), order.size(), &r});
    // A set of labels, so two groups of one title on the same relay count once and get no suffix.
    labels[order.back().Lower].insert(r.Relay);
  }
  std::sort(order.begin(), order.end(), [](const Titled& a, const Titled& b) {
    return std::tie(a.Lower, a.Index) < std::tie(b.Lower, b.Index);
  });
  for (const Titled& t : order) {
    Section& r = *t.S;
    // The same title on two relays needs the relay's label to tell them apart.
    if (labels[t.Lower].size() > 1) r.Title += " \u00b7 " + r.Relay;
    r.Title += " (" + std::to_string(r.Services.size()) + ")";
    out.push_back(std::move(r));
  }
  return out;
}

profile::Profile Profile(const SystemInfo& s) {
  profile::Profile p;
  p.OS = s.OS;
  std::tie(p.OSVersion, p.OSBuild) = internal::splitBuild(s.OSVersion);
  p.Model = s.Model;
  p.CPU = s.CPU;
  p.RAM = s.RAMBytes;
  p.User = s.LoggedInUser;
  p.AgentVersion = s.AgentVersion;
  // Zero counts as not reported. The report then has no disk, and Overlay leaves the stored disks
  // alone.
  if (s.FreeDiskBytes != 0)
    p.Disks.push_back(profile::Disk{.Mount = "System", .Free = s.FreeDiskBytes});
  return p;
}

// Starts from the stored profile and replaces what the report knows; empty text or zero generally
// means unknown and keeps the stored value.
profile::Profile Overlay(const profile::Profile& stored, const profile::Profile& reported) {
  profile::Profile p = stored;
  // The three fields move together, even when version or build is empty, so a new system never
  // keeps the old one's build.
  if (!reported.OS.empty()) {
    p.OS = reported.OS;
    p.OSVersion = reported.OSVersion;
    p.OSBuild = reported.OSBuild;
  }
  // The report has maker and model in one text. With "Acme" and "X1" stored, "Acme X1" changes
  // nothing, "Acme X2" sets the model to "X2", and "Other Z" clears the maker and becomes the
  // whole model. Trimming covers a stored profile that lacks either part.
  if (!reported.Model.empty() &&
      reported.Model != base::text::TrimSpace(stored.Manufacturer + " " + stored.Model)) {
    const std::string prefix = stored.Manufacturer + " ";
    if (!stored.Manufacturer.empty() && reported.Model.starts_with(prefix)) {
      p.Model = reported.Model.substr(prefix.size());
    } else {
      p.Manufacturer.clear();
      p.Model = reported.Model;
    }
  }
  if (!reported.CPU.empty()) p.CPU = reported.CPU;
  if (reported.RAM != 0) p.RAM = reported.RAM;
  if (!reported.AgentVersion.empty()) p.AgentVersion = reported.AgentVersion;
  // Always taken: an empty user means nobody is logged in now.
  p.User = reported.User;
  // Matches the single-disk shape that Profile builds; other disk lists are ignored.
  if (reported.Disks.size() == 1 && reported.Disks.front().Free) {
    const std::ptrdiff_t i = internal::systemDisk(p.Disks);
    if (i < 0) {
      p.Disks.push_back(reported.Disks.front());
    } else {
      // Only the free space is copied, so the stored disk keeps its real mount instead of the
      // report's "System".
      p.Disks[static_cast<std::size_t>(i)].Free = reported.Disks.front().Free;
    }
  }
  return p;
}

}  // namespace quarn::relay
