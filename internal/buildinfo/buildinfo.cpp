/*
 * Turns the build's values into display text in layers: Revision settles which revision counts,
 * Display shortens it and joins it to the version, and Summary adds the protocol and build time.
 */
#include "internal/buildinfo/buildinfo.h"

#include <fmt/format.h>

#include "internal/proto/version.h"

namespace quarn::buildinfo {

std::pair<std::string, bool> Revision(const Linked& l) {
  std::string rev = l.Revision;
  std::string modified = l.Modified;
  if (rev.empty()) {
    // A missing setting leaves the linked flag as it is.
    if (auto it = l.Settings.find("vcs.modified"); it != l.Settings.end()) modified = it->second;
    if (auto it = l.Settings.find("vcs.revision"); it != l.Settings.end()) rev = it->second;
  }
  return {rev, modified == "true"};
}

std::string Display(const Linked& l) {
  auto [rev, modified] = Revision(l);
  // A revision under seven characters stays whole: "abc" gives "(abc)".
  std::string r = rev.substr(0, 7);
  std::string v = l.Version.empty() ? "dev" : l.Version + (modified ? "+dev" : "");
  if (r.empty()) return v;
  return v + " (" + r + ")";
}

std::string Summary(const Linked& l) {
  std::string s = fmt::format("{} \u00b7 protocol {}", Display(l), proto::kProtocolVersion);
  if (!l.Built.empty()) s += "\nBuilt " + l.Built;
  return s;
}

}  // namespace quarn::buildinfo
