// One online relay tab's offer of computers, as the computers page reads it.
#pragma once

#include <string>
#include <vector>

#include "internal/relay/wire.h"

namespace quarn::relay {

struct Listing {
  // The tab's label: its short name, else the relay's host.
  std::string Host;
  // The relay ID of the tab.
  std::string ID;
  // The tab's short name; may be empty.
  std::string Short;
  // The tab's current inventory, a read-only snapshot.
  std::vector<AgentInfo> Machines;
};

}  // namespace quarn::relay
