/*
 * Keeps two maps from agent key to release text behind one mutex, and sets OtherProtocol on a copy
 * of a listing by comparing the remembered release with the one an entry reports now.
 */
#include "client/cmd/quarn-remote-client/agent_releases.h"

#include <utility>

namespace quarn::remote_client {

void AgentReleases::Remember(Memory which, const std::string& key, std::string release) {
  std::lock_guard lock(mu_);
  (which == Memory::kFound ? found_ : other_)[key] = std::move(release);
}

std::string AgentReleases::Found(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = found_.find(key);
  // A key not yet remembered reads the same as one remembered with an empty release.
  return it == found_.end() ? std::string() : it->second;
}

std::vector<discovery::Service> AgentReleases::Mark(std::vector<discovery::Service> entries) const {
  std::lock_guard lock(mu_);
  for (auto& s : entries) {
    if (s.Key.empty() || s.Relay.empty()) continue;
    auto it = other_.find(s.Key);
    // A relay that reports another release since clears the mark by itself.
    if (it != other_.end() && it->second == s.Version) s.OtherProtocol = true;
  }
  return entries;
}

}  // namespace quarn::remote_client
