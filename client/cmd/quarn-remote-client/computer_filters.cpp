/*
 * Narrows a list of discovered computers by search words and by chip, orders it by a table column
 * and cuts it into display rows. Search and sort both work on the presented form of an entry,
 * built from the service, its note and its stored profile, the last two looked up by identity.
 * Chip keys are plain strings: one function builds them from relay and group IDs, another rebuilds
 * them from an entry to test it, so both must keep the same format. Row building moves entries out
 * of its own copies and leaves the caller's list alone.
 */
#include "client/cmd/quarn-remote-client/computer_filters.h"

#include <algorithm>
#include <numeric>

#include "client/cmd/quarn-remote-client/computer_profile_text.h"
#include "client/internal/i18n/i18n.h"
#include "internal/base/text.h"
#include "internal/relay/merge.h"

namespace quarn::remote_client {

namespace {

// Returns a reference into the map or to a static empty record, so it stays valid after the call.
// A null map and an unknown identity look the same to the caller.
const computers::ProfileRecord& filterRecordOf(const ProfileMap* profiles,
                                               const std::string& identity) {
  static const computers::ProfileRecord kNone{};
  if (profiles == nullptr) return kNone;
  const auto it = profiles->find(identity);
  return it == profiles->end() ? kNone : it->second;
}

PresentedComputer filterPresent(const discovery::Service& s, const computers::TextMap& descriptions,
                                const ProfileMap* profiles, const std::string& own) {
  const std::string identity = computers::Identity(s.Name);
  const auto note = descriptions.find(identity);
  return PresentComputer(s, filterRecordOf(profiles, identity),
                         note == descriptions.end() ? std::string_view{} : note->second, own);
}

bool filterIsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the entry has a value in the column, and the cell it sorts by.
bool sortHasValue(const PresentedComputer& c, int column) {
  // RAM of 0 counts as missing, while free disk space has its own flag, so 0 bytes free can still
  // be a value. The default case indexes without a bounds check and relies on SortComputers having
  // brought the column into range.
  switch (column) {
    case 5:
      return c.RAM > 0;
    case 6:
      return c.HasDiskFree;
    case 11:
      return c.HasProfile;
    default:
      return !c.Cells[static_cast<std::size_t>(column)].empty();
  }
}

template <class N>
int sortNumbers(N a, N b) {
  // Compares instead of subtracting, because an unsigned difference such as 8 - 16 would wrap to a
  // huge positive number.
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::vector<std::string> SearchWords(std::string_view text) {
  const std::string lower = base::text::ToLowerFull(text);
  std::vector<std::string> out;
  std::string word;
  for (std::size_t pos = 0; pos < lower.size();) {
    const base::text::Rune r = base::text::DecodeRune(lower, pos);
    // Steps at least one byte, so the loop ends even if a decoded size is 0.
    const std::size_t size = std::max<std::size_t>(r.Size, 1);
    if (base::text::IsSpace(r.Value)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // gathered.
      word.clear();
    } else {
      word.append(lower, pos, size);
    }
    pos += size;
  }
  // The last word has no white space after it to push it out.
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::vector<discovery::Service> FilterComputers(const std::vector<discovery::Service>& entries,
                                                const computers::TextMap& descriptions,
                                                std::string_view text, const ProfileMap* profiles) {
  const std::vector<std::string> want = SearchWords(text);
  if (want.empty()) return entries;
  const std::string own = discovery::LocalRelease();
  std::vector<discovery::Service> out;
  for (const discovery::Service& s : entries) {
    const std::string haystack =
        base::text::ToLowerFull(filterPresent(s, descriptions, profiles, own).Search);
    // Each word is looked for on its own as a substring, so word order does not matter and two
    // words may match in different parts of the text. Both sides were lower-cased by the same
    // function.
    if (std::ranges::all_of(
            want, [&](const std::string& w) { return haystack.find(w) != std::string::npos; })) {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<ComputerFilter> ComputerFilters(const std::vector<discovery::Service>& entries,
                                            const std::vector<relay::RelayRef>& logged_in) {
  if (logged_in.size() < 2) return {};
  std::vector<ComputerFilter> out;
  out.push_back({"", i18n::T("All"), ""});
  out.push_back({"lan", i18n::T("Local network"), ""});
  for (const relay::RelayRef& r : logged_in) out.push_back({"relay:" + r.ID, r.Label, r.ID});
  for (const relay::Section& section : relay::Sections(entries)) {
    if (section.Key == "lan") continue;
    std::string label = section.Title;
    // Drops a trailing count, so "Team (7)" becomes "Team". Searching from the end keeps earlier
    // brackets: "Lab (north) (2)" gives "Lab (north)". A title that starts with " (" is not cut
    // there, which would leave an empty label.
    const std::size_t cut = label.rfind(" (");
    if (cut != std::string::npos && cut > 0) label.resize(cut);
    out.push_back({section.Key, std::move(label), ""});
  }
  return out;
}

std::pair<std::string, std::vector<ComputerFilter>> ActiveFilter(
    std::string_view saved, std::vector<ComputerFilter> chips,
    const std::vector<relay::RelayRef>& logged_in,
    const std::map<std::string, std::string>& filter_labels) {
  // Without chips the saved key is dropped too; otherwise the list could stay narrowed with no
  // chip to undo it.
  if (chips.empty()) return {"", std::move(chips)};
  if (std::ranges::any_of(chips, [&](const ComputerFilter& c) { return c.Key == saved; })) {
    return {std::string(saved), std::move(chips)};
  }
  constexpr std::string_view kGroup = "group:";
  if (saved.starts_with(kGroup)) {
    const std::string_view rest = saved.substr(kGroup.size());
    // For "group:r2/g" the rest is "r2/g" and the relay ID "r2". Without a slash the whole rest is
    // taken, as substr accepts npos as a length.
    const std::string_view relay_id = rest.substr(0, rest.find('/'));
    const bool offline = std::ranges::any_of(
        logged_in, [&](const relay::RelayRef& r) { return r.ID == relay_id && !r.Online; });
    const auto label = filter_labels.find(std::string(saved));
    if (offline && label != filter_labels.end() && !label->second.empty()) {
      chips.push_back({std::string(saved), label->second, ""});
      return {std::string(saved), std::move(chips)};
    }
  }
  return {"", std::move(chips)};
}

std::vector<discovery::Service> ApplyComputerFilter(const std::vector<discovery::Service>& entries,
                                                    std::string_view key) {
  if (key.empty()) return entries;
  std::vector<discovery::Service> out;
  for (const discovery::Service& s : entries) {
    bool keep = false;
    // Relay, not RelayID, tells local entries apart: a local entry that a relay also lists may
    // carry a RelayID and still belongs here.
    if (key == "lan") {
      keep = s.Relay.empty();
    } else if (s.Relay.empty()) {
      keep = false;
    } else if (key.starts_with("relay:")) {
      keep = "relay:" + s.RelayID == key;
    } else {
      // Any other key is compared as a group key, so an unknown one selects nothing. The relay ID
      // in the key keeps equal group IDs of two relays apart.
      keep = "group:" + s.RelayID + "/" + s.GroupID == key;
    }
    if (keep) out.push_back(s);
  }
  return out;
}

// The column numbers are repeated in sortHasValue, in SortComputers and in the order of the
// presented cells, so moving a column means changing all of them together.
std::string ComputerColumnHeader(int column) {
  switch (column) {
    case 0:
      return i18n::T("Name");
    case 1:
      return i18n::T("User");
    case 2:
      return i18n::T("OS");
    case 3:
      return i18n::T("Model");
    case 4:
      return i18n::T("CPU");
    case 5:
      return i18n::T("RAM");
    case 6:
      return i18n::T("Disk free");
    case 7:
      return i18n::T("IP");
    case 8:
      return "Quarn ID";
    case 9:
      return i18n::T("Agent");
    case 10:
      return i18n::T("Status");
    default:
      return i18n::T("As of");
  }
}

void SortComputers(std::vector<discovery::Service>& entries, const computers::TextMap& descriptions,
                   const ProfileMap* profiles, int column, bool descending) {
  if (column < 0 || column >= static_cast<int>(kComputerColumns)) column = 0;
  // The presented texts are built once per entry instead of in every
  // comparison; the order is the same.
  struct SortKey {
    bool Has = false;
    std::string Cell;  // lower-cased
    std::uint64_t Number = 0;
    std::int64_t Received = 0;
  };
  const std::string own = discovery::LocalRelease();
  std::vector<SortKey> keys;
  keys.reserve(entries.size());
  for (const discovery::Service& s : entries) {
    const PresentedComputer c = filterPresent(s, descriptions, profiles, own);
    SortKey k;
    k.Has = sortHasValue(c, column);
    k.Number = column == 5 ? c.RAM : c.DiskFree;
    k.Received = c.Received;
    if (column != 5 && column != 6 && column != 11) {
      k.Cell = base::text::ToLowerFull(c.Cells[static_cast<std::size_t>(column)]);
    }
    keys.push_back(std::move(k));
  }
  // Sorts positions instead of the services, so keys[i] keeps belonging to entries[i] while the
  // order changes, and each service is moved just once afterwards.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t ia, std::size_t ib) {
    const SortKey& a = keys[ia];
    const SortKey& b = keys[ib];
    // Decided before the direction is applied, which keeps entries without a value last when
    // descending as well.
    if (a.Has != b.Has) return a.Has;
    int r = 0;
    if (column == 5 || column == 6) {
      r = sortNumbers(a.Number, b.Number);
    } else if (column == 11) {
      r = sortNumbers(a.Received, b.Received);
    } else {
      r = NaturalCompare(a.Cell, b.Cell);
    }
    // Only the column's result is turned round. Ties fall through to the name, ascending in both
    // directions, which reversing a finished list would not give.
    if (r != 0) return descending ? r > 0 : r < 0;
    return entries[ia].Name < entries[ib].Name;
  });
  std::vector<discovery::Service> sorted;
  sorted.reserve(entries.size());
  // Must come after the sort, since the comparison still reads the names in `entries`.
  for (const std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

int NaturalCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (!filterIsDigit(a[i]) || !filterIsDigit(b[j])) {
      // Plain char may be signed; without the cast the byte 0xff would sort before '1'.
      const auto ca = static_cast<unsigned char>(a[i]);
      const auto cb = static_cast<unsigned char>(b[j]);
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i;
      ++j;
      continue;
    }
    std::size_t ei = i;
    while (ei < a.size() && filterIsDigit(a[ei])) ++ei;
    std::size_t ej = j;
    while (ej < b.size() && filterIsDigit(b[ej])) ++ej;
    std::string_view ra = a.substr(i, ei - i);
    std::string_view rb = b.substr(j, ej - j);
    // A run of zeros alone gives npos, which min turns into the whole length, so "0" and "00" both
    // become empty and equal.
    ra.remove_prefix(std::min(ra.find_first_not_of('0'), ra.size()));
    rb.remove_prefix(std::min(rb.find_first_not_of('0'), rb.size()));
    // With leading zeros gone, the longer run is the larger number and runs of equal length
    // compare digit by digit. Nothing is converted to an integer, so long runs cannot overflow.
    if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
    if (const int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
    i = ei;
    j = ej;
  }
  // Compares what is left, not the full lengths: "pc01" and "pc1" end at 4 and 3 with nothing left
  // and are equal, while "pc" against "pc1" leaves 0 and 1 and gives -1.
  const std::size_t left_a = a.size() - i;
  const std::size_t left_b = b.size() - j;
  if (left_a == left_b) return 0;
  return left_a < left_b ? -1 : 1;
}

std::vector<ComputerRow> ComputerRows(const std::vector<discovery::Service>& entries,
                                      std::size_t per_row) {
  // A width of 0 would keep the row loop below from advancing.
  per_row = std::max<std::size_t>(per_row, 1);
  std::vector<discovery::Service> home;
  std::vector<discovery::Service> outside;
  for (const discovery::Service& s : entries) (s.OutsideHome ? outside : home).push_back(s);

  struct RowSection {
    std::string Title;
    std::vector<discovery::Service> Items;
  };
  std::vector<RowSection> sections;
  for (relay::Section& section : relay::Sections(home)) {
    std::string title = std::move(section.Title);
    // An empty title is kept empty, so that section gets no heading row. The count has to be read
    // here, before the services are moved out below.
    if (section.Key == "lan" && !title.empty()) {
      title = i18n::F("Local network ({count})", "count", section.Services.size());
    }
    sections.push_back({std::move(title), std::move(section.Services)});
  }
  if (!outside.empty()) sections.push_back({i18n::T("Not in your home group"), std::move(outside)});

  std::vector<ComputerRow> rows;
  for (RowSection& section : sections) {
    if (section.Items.empty()) continue;
    if (!section.Title.empty()) rows.push_back({std::move(section.Title), {}});
    for (std::size_t at = 0; at < section.Items.size(); at += per_row) {
      // The last row may be short: 7 entries at 3 per row give 3, 3 and 1.
      const std::size_t end = std::min(at + per_row, section.Items.size());
      ComputerRow row;
      row.Items.assign(std::make_move_iterator(section.Items.begin() + static_cast<long>(at)),
                       std::make_move_iterator(section.Items.begin() + static_cast<long>(end)));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace quarn::remote_client
