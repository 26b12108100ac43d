// How the Computers page narrows and orders the merged list each frame: the
// free-text search of the address field, the filter chips (all, local
// network, one relay, one relay group), the stable sort by one of the
// twelve table columns, and the cut into sections and rows.
//
// Pure functions of their arguments and the active catalogue; the page
// keeps the chip buttons and the labels of group chips it has offered.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/computers/store.h"
#include "internal/discovery/service.h"
#include "internal/relay/links.h"

namespace quarn::remote_client {

// One filter chip. Keys: "" (every entry), "lan" (entries without a relay),
// "relay:" + relay ID, "group:" + relay ID + "/" + group ID.
struct ComputerFilter {
  std::string Key;
  std::string Label;
  std::string Tip;  // empty for none

  bool operator==(const ComputerFilter&) const = default;
};

// One row of the page: a section heading (Title set, Items empty) or a run
// of entries of one section.
struct ComputerRow {
  std::string Title;
  std::vector<discovery::Service> Items;

  bool operator==(const ComputerRow&) const = default;
};

// Profiles by store identity.
using ProfileMap = std::map<std::string, computers::ProfileRecord>;

// The lower-cased words of a search text, split at Unicode white space.
std::vector<std::string> SearchWords(std::string_view text);

// The entries whose presented search text holds every word of `text`, in
// their order; all of them for a text without words. `descriptions` are the
// private notes by store identity; `profiles` may be null.
std::vector<discovery::Service> FilterComputers(const std::vector<discovery::Service>& entries,
                                                const computers::TextMap& descriptions,
                                                std::string_view text, const ProfileMap* profiles);

// The chips for the entries and logged-in relays; none with fewer than two
// logged-in relays.
std::vector<ComputerFilter> ComputerFilters(const std::vector<discovery::Service>& entries,
                                            const std::vector<relay::RelayRef>& logged_in);

// The active key and the chips to show. A saved group chip of a logged-in
// relay that is offline stays offered (with its last label) and active.
std::pair<std::string, std::vector<ComputerFilter>> ActiveFilter(
    std::string_view saved, std::vector<ComputerFilter> chips,
    const std::vector<relay::RelayRef>& logged_in,
    const std::map<std::string, std::string>& filter_labels);

// The entries the key selects, in their order.
std::vector<discovery::Service> ApplyComputerFilter(const std::vector<discovery::Service>& entries,
                                                    std::string_view key);

// The header of a table column; any index outside 0..10 gives "As of".
std::string ComputerColumnHeader(int column);

// Sorts stably by the column (outside 0..11 counts as 0): entries with a
// value first in both directions, then the column's key (texts in natural
// order, lower-cased), equal keys by the raw names' bytes.
void SortComputers(std::vector<discovery::Service>& entries, const computers::TextMap& descriptions,
                   const ProfileMap* profiles, int column, bool descending);

// −1, 0 or 1: bytes in order, runs of digits as numbers of any length.
int NaturalCompare(std::string_view a, std::string_view b);

// Sections (the local network, each relay group, then the computers outside
// the home group) as heading rows and rows of at most `per_row` entries.
std::vector<ComputerRow> ComputerRows(const std::vector<discovery::Service>& entries,
                                      std::size_t per_row);

}  // namespace quarn::remote_client
