// What the viewer learned about agent releases beyond the computer list: the
// release a relay reported when a Helvo ID was looked up, and the release of
// an agent a dial failed to talk to for its protocol. The list marks relay
// entries of such agents, so the page stops offering them until the relay
// reports another release.
//
// Threading: any thread; one mutex over both maps. Entries are only added or
// replaced, never removed.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/discovery/service.h"

namespace quarn::remote_client {

class AgentReleases {
 public:
  enum class Memory {
    kFound,  // reported by a relay for a Helvo lookup
    kOther,  // a dial to the agent failed on the protocol check
  };

  // Sets the release text of the agent `key` in that memory.
  void Remember(Memory which, const std::string& key, std::string release);
  // The release a Helvo lookup found for the agent; empty when none.
  std::string Found(const std::string& key) const;
  // Sets OtherProtocol on every relay entry (Key and Relay set) whose agent
  // failed on the protocol with exactly the release it still reports.
  std::vector<discovery::Service> Mark(std::vector<discovery::Service> entries) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> found_;  // guarded by mu_
  std::map<std::string, std::string> other_;  // guarded by mu_
};

}  // namespace quarn::remote_client
