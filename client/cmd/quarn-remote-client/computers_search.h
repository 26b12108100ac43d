// The search of the listed computers that the address field connects by: a
// few words of a computer's name, user, note or address pick it when they
// match it alone. The Computers page owns the full search; a window reaches
// it through ComputersSearch.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "internal/discovery/service.h"

namespace quarn::remote_client {

class ComputersSearch {
 public:
  virtual ~ComputersSearch() = default;
  // Nothing for a text that is empty after trimming or an empty list.
  virtual SearchHit SearchTarget(std::string_view text) = 0;
};

// The computers whose searched text holds every word of `text` (lower-cased,
// split at white space), in their order; all of them for a text without
// words. A computer's searched text is its host and service names, user,
// description, "Quarn ID" and its ID, "v" and its version, addresses, group
// and relay.
std::vector<discovery::Service> FilterComputers(const std::vector<discovery::Service>& list,
                                                std::string_view text);

// The search over the list that `listed` returns at each call (the
// application's merged list).
class ListedSearch : public ComputersSearch {
 public:
  explicit ListedSearch(std::function<std::vector<discovery::Service>()> listed)
      : listed_(std::move(listed)) {}
  SearchHit SearchTarget(std::string_view text) override;

 private:
  std::function<std::vector<discovery::Service>()> listed_;
};

}  // namespace quarn::remote_client
