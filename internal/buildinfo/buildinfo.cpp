#include "internal/buildinfo/buildinfo.h"

#include <fmt/format.h>

#include "internal/proto/version.h"

namespace quarn::buildinfo {

std::pair<std::string, bool> Revision(const Linked& l) {
  std::string rev = l.revision;
  std::string modified = l.modified;
  if (rev.empty()) {
    if (auto it = l.settings.find("vcs.modified"); it != l.settings.end()) modified = it->second;
    if (auto it = l.settings.find("vcs.revision"); it != l.settings.end()) rev = it->second;
  }
  return {rev, modified == "true"};
}

std::string Display(const Linked& l) {
  auto [rev, modified] = Revision(l);
  std::string r = rev.substr(0, 7);
  std::string v = l.version.empty() ? "dev" : l.version + (modified ? "+dev" : "");
  if (r.empty()) return v;
  return v + " (" + r + ")";
}

std::string Summary(const Linked& l) {
  std::string s = fmt::format("{} \u00b7 protocol {}", Display(l), proto::kProtocolVersion);
  if (!l.built.empty()) s += "\nBuilt " + l.built;
  return s;
}

}  // namespace quarn::buildinfo
