// The page's search, chips, sort and rows over hand-made listings.
#include "client/cmd/quarn-remote-client/computer_filters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quarn::remote_client {
namespace {

// Leaves Relay empty, which is what makes the entry a local one. The host also starts the raw
// name, so the expected order of ties can be read from the hosts.
discovery::Service filtersLan(const std::string& host) {
  discovery::Service s;
  s.Name = host + "._quarnremote._tcp.local.";
  s.Hostname = host;
  s.IPs = {"192.0.2.7"};
  s.Protocol = 48;
  return s;
}

// The relay's label differs from its ID on purpose: a chip key built from the label instead of
// RelayID would not match in the tests.
discovery::Service filtersRelayed(const std::string& host, const std::string& relay_id,
                                  const std::string& group_id, const std::string& group) {
  discovery::Service s;
  s.Name = "relay:" + host;
  s.Hostname = host;
  s.Relay = relay_id + "-label";
  s.RelayID = relay_id;
  s.GroupID = group_id;
  s.Group = group;
  return s;
}

std::vector<std::string> filtersHosts(const std::vector<discovery::Service>& list) {
  std::vector<std::string> out;
  for (const discovery::Service& s : list) out.push_back(s.Hostname);
  return out;
}

TEST(NaturalCompareTest, OrdersDigitRunsAsNumbers) {
  struct Case {
    std::string_view A, B;
    int Want;
  };
  // Thirty digits do not fit in 64 bits. Both numbers have the same length, so the comparison must
  // be settled by the first digit, 1 against 9.
  const std::string thirty_a(30, '9');
  const std::string thirty_b = "1" + std::string(29, '0');
  const Case cases[] = {
      {"pc2", "pc10", -1},   {"pc9", "pc10", -1},      {"pc10", "pc9", 1},
      {"pc01", "pc1", 0},    {"pc", "pc1", -1},        {"", "", 0},
      {"a", "B", 1},  // bytes, not letters
      {"pc1a", "pc01b", -1}, {thirty_b, thirty_a, -1}, {thirty_a, thirty_a, 0},
      {"x\xff", "x1", 1},  // bytes compare unsigned
  };
  // Each pair is also checked the other way round, where the sign must flip; this catches a
  // comparison that treats its two sides differently.
  for (const Case& c : cases) {
    EXPECT_EQ(NaturalCompare(c.A, c.B), c.Want) << c.A << " vs " << c.B;
    EXPECT_EQ(NaturalCompare(c.B, c.A), -c.Want) << c.B << " vs " << c.A;
  }
}

// "PC1" and "pc01" are equal once lower-cased and read as numbers. The raw names decide, and 'P'
// comes before 'p' in bytes, so "PC1" leads the pair in both directions.
TEST(SortComputersTest, ByNameEqualKeysFallBackToRawNameBytesInBothDirections) {
  discovery::Service upper = filtersLan("PC1");
  discovery::Service zero = filtersLan("pc01");
  discovery::Service ten = filtersLan("pc10");
  discovery::Service nine = filtersLan("pc9");
  for (const bool descending : {false, true}) {
    // "pc01" is put in before "PC1", so a stable sort without the name fallback would leave them
    // in the wrong order.
    std::vector<discovery::Service> list{ten, zero, nine, upper};
    SortComputers(list, {}, nullptr, 0, descending);
    const std::vector<std::string> want =
        descending ? std::vector<std::string>{"pc10", "pc9", "PC1", "pc01"}
                   : std::vector<std::string>{"PC1", "pc01", "pc9", "pc10"};
    EXPECT_EQ(filtersHosts(list), want) << descending;
  }
}

TEST(SortComputersTest, ByRAMPutsMissingLastAndTiesByName) {
  ProfileMap profiles;
  // Stores the record under the identity of the service's name, the same key the sort uses to look
  // it up.
  const auto with_ram = [&profiles](const std::string& host, std::uint64_t ram) {
    discovery::Service s = filtersLan(host);
    computers::ProfileRecord r;
    r.Key = "key:" + host;
    r.Profile.RAM = ram;
    profiles[computers::Identity(s.Name)] = r;
    return s;
  };
  // Has no profile, and its name would sort first, so its place at the end can only come from the
  // missing RAM value.
  const discovery::Service none = filtersLan("a-none");
  const discovery::Service big = with_ram("z-big", 16ULL << 30);
  const discovery::Service small_b = with_ram("b-small", 8ULL << 30);
  const discovery::Service small_c = with_ram("c-small", 8ULL << 30);
  for (const bool descending : {false, true}) {
    // The two entries with equal RAM go in as c, b and must come out as b, c in both directions.
    std::vector<discovery::Service> list{none, small_c, big, small_b};
    SortComputers(list, {}, &profiles, 5, descending);
    const std::vector<std::string> want =
        descending ? std::vector<std::string>{"z-big", "b-small", "c-small", "a-none"}
                   : std::vector<std::string>{"b-small", "c-small", "z-big", "a-none"};
    EXPECT_EQ(filtersHosts(list), want) << descending;
  }
}

// Each column has its own "has a value" rule: an entry without one comes
// last in both directions, and equal keys fall back to the name.
TEST(SortComputersTest, ColumnsWithTheirOwnValueRules) {
  ProfileMap profiles;
  // An empty `os` or `free` gives an entry that has a profile but no value in that one column.
  // `received` counts seconds from a shared base time, so just the differences matter.
  const auto with_profile = [&profiles](const std::string& host, const std::string& os,
                                        std::optional<std::uint64_t> free, int received) {
    discovery::Service s = filtersLan(host);
    computers::ProfileRecord r;
    r.Key = "key:" + host;
    r.Profile.OS = os;
    r.Profile.Disks = {profile::Disk{.Mount = "/", .Size = 100ULL << 30, .Free = free}};
    r.Received = computers::Time(std::chrono::seconds(1767225600 + received));
    profiles[computers::Identity(s.Name)] = r;
    return s;
  };
  // "e-tie" and "c-new" are equal in all three tested columns, and the first stands ahead in the
  // input, so their names must swap them. "d-nofree" lacks an OS and free space but does have a
  // receive time.
  const std::vector<discovery::Service> all = {
      with_profile("e-tie", "Linux", 10ULL << 30, 200),
      filtersLan("a-none"),
      with_profile("d-nofree", "", std::nullopt, 150),
      with_profile("c-new", "Linux", 10ULL << 30, 200),
      with_profile("b-old", "Windows", 50ULL << 30, 100),
  };
  // In columns 2 and 6 both "a-none" and "d-nofree" lack a value and are ordered by name at the
  // end. In column 11 "d-nofree" sorts by its time, 150 between 100 and 200, and just "a-none" is
  // left without a value.
  const struct {
    int Column;
    std::vector<std::string> Ascending, Descending;
  } cases[] = {
      {2,
       {"c-new", "e-tie", "b-old", "a-none", "d-nofree"},
       {"b-old", "c-new", "e-tie", "a-none", "d-nofree"}},
      {6,
       {"c-new", "e-tie", "b-old", "a-none", "d-nofree"},
       {"b-old", "c-new", "e-tie", "a-none", "d-nofree"}},
      {11,
       {"b-old", "d-nofree", "c-new", "e-tie", "a-none"},
       {"c-new", "e-tie", "d-nofree", "b-old", "a-none"}},
  };
  for (const auto& c : cases) {
    for (const bool descending : {false, true}) {
      // Sorting changes the list in place, so each run starts from a fresh copy in the original
      // order.
      std::vector<discovery::Service> list = all;
      SortComputers(list, {}, &profiles, c.Column, descending);
      EXPECT_EQ(filtersHosts(list), descending ? c.Descending : c.Ascending)
          << "column " << c.Column << (descending ? " descending" : " ascending");
    }
  }
}

TEST(SortComputersTest, ColumnOutsideRangeSortsByName) {
  // Tries one below the first column, one past the last and one far outside.
  for (const int column : {-1, 12, 99}) {
    std::vector<discovery::Service> list{filtersLan("pc10"), filtersLan("pc2")};
    SortComputers(list, {}, nullptr, column, false);
    EXPECT_EQ(filtersHosts(list), (std::vector<std::string>{"pc2", "pc10"})) << column;
  }
  // The fallbacks differ: an index such as 42 sorts by the name but is given the header of the
  // last column.
  EXPECT_EQ(ComputerColumnHeader(8), "Quarn ID");
  EXPECT_EQ(ComputerColumnHeader(11), "As of");
  EXPECT_EQ(ComputerColumnHeader(42), "As of");
}

TEST(FilterComputersTest, WordsMatchNotesProfilesAndAnyCase) {
  discovery::Service desk = filtersLan("Desk-Berlin");
  desk.Username = "anna";
  discovery::Service lab = filtersLan("lab");
  discovery::Service attic = filtersLan("attic");
  // The note has a lower-case "ä", so finding it with "ÄRGER" needs lower-casing beyond ASCII.
  const computers::TextMap notes{{computers::Identity(lab.Name), "ärger im Keller"}};
  ProfileMap profiles;
  computers::ProfileRecord r;
  r.Key = "key:attic";
  r.Profile.CPU = "Ryzen 7 7840U";
  profiles[computers::Identity(attic.Name)] = r;
  const std::vector<discovery::Service> all{desk, lab, attic};

  struct Case {
    std::string_view Text;
    std::vector<std::string> Want;
  };
  // Covers word order, repeated spaces and a text without words, which keeps the whole list.
  // "private note: ärger" also matches the label shown with a note, and "anna ärger" finds nothing
  // because the two words belong to different computers.
  const Case cases[] = {
      {"ANNA berlin", {"Desk-Berlin"}},
      {"berlin   anna", {"Desk-Berlin"}},
      {"   ", {"Desk-Berlin", "lab", "attic"}},
      {"ÄRGER", {"lab"}},
      {"private note: ärger", {"lab"}},
      {"ryzen", {"attic"}},
      {"anna ärger", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filtersHosts(FilterComputers(all, notes, c.Text, &profiles)), c.Want) << c.Text;
  }
  // "ryzen" occurs in the stored profile alone, so without profiles the same search comes back
  // empty.
  EXPECT_TRUE(FilterComputers(all, notes, "ryzen", nullptr).empty());
}

TEST(ComputerFiltersTest, ChipsNeedTwoLoggedInRelays) {
  const std::vector<discovery::Service> list{
      filtersLan("desk"), filtersRelayed("a", "r1", "g1", "Office"),
      filtersRelayed("b", "r2", "g2", "Home"), filtersRelayed("c", "r2", "g2", "Home")};
  // One login gives no chips, even though the entries come from two relays.
  EXPECT_TRUE(ComputerFilters(list, {{"r1", "One", true}}).empty());

  // Listed as r2 before r1 to show that relay chips follow the order of the logins, not of the
  // entries. The group chips take their IDs from the entries, so they lack the port used here, and
  // the two "Home" entries share one chip.
  const std::vector<relay::RelayRef> two{{"r2:443", "Two", true}, {"r1:443", "relay.one", true}};
  const std::vector<ComputerFilter> chips = ComputerFilters(list, two);
  const std::vector<ComputerFilter> want{
      {"", "All", ""},
      {"lan", "Local network", ""},
      {"relay:r2:443", "Two", "r2:443"},
      {"relay:r1:443", "relay.one", "r1:443"},
      {"group:r2/g2", "Home", ""},
      {"group:r1/g1", "Office", ""},
  };
  EXPECT_EQ(chips, want);
}

TEST(ActiveFilterTest, SavedKeysAndOfflineGroups) {
  const std::vector<ComputerFilter> chips{
      {"", "All", ""}, {"lan", "Local network", ""}, {"relay:r1", "One", "r1"}};
  // Of these two relays just r2 is offline; r1 is online.
  const std::vector<relay::RelayRef> offline{{"r1", "One", true}, {"r2", "Two", false}};
  const std::map<std::string, std::string> labels{{"group:r2/g", "Home"}};

  EXPECT_EQ(ActiveFilter("lan", chips, offline, labels).first, "lan");
  // Even a key that is otherwise accepted falls back to "" when there are no chips.
  EXPECT_EQ(ActiveFilter("lan", {}, offline, labels).first, "");

  // A group chip of a logged-in relay that is offline stays offered.
  auto [key, shown] = ActiveFilter("group:r2/g", chips, offline, labels);
  EXPECT_EQ(key, "group:r2/g");
  // Three given chips plus the restored one. ASSERT stops the test here on a mismatch, before
  // back() is read.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown.back(), (ComputerFilter{"group:r2/g", "Home", ""}));

  // Online, logged out, or never labelled: every entry shows.
  const std::vector<relay::RelayRef> online{{"r1", "One", true}, {"r2", "Two", true}};
  const std::vector<relay::RelayRef> logged_out{{"r1", "One", true}};
  EXPECT_EQ(ActiveFilter("group:r2/g", chips, online, labels).first, "");
  EXPECT_EQ(ActiveFilter("group:r2/g", chips, logged_out, labels).first, "");
  // The relay is offline, but this group has no stored label and so cannot be offered again.
  EXPECT_EQ(ActiveFilter("group:r2/h", chips, offline, labels).first, "");
  // Falling back changes the key alone; the chips come back as they were given.
  EXPECT_EQ(ActiveFilter("group:r2/g", chips, logged_out, labels).second, chips);
}

TEST(ApplyComputerFilterTest, KeysSelectTheirEntries) {
  discovery::Service also_relayed = filtersLan("lan-too");
  also_relayed.RelayID = "r1";  // a LAN entry a relay also lists keeps no Relay
  const std::vector<discovery::Service> list{filtersLan("desk"), also_relayed,
                                             filtersRelayed("a", "r1", "g1", "Office"),
                                             filtersRelayed("b", "r2", "g2", "Home")};
  struct Case {
    std::string_view Key;
    std::vector<std::string> Want;
  };
  // "relay:r1" must leave out "lan-too" although its RelayID is r1. "group:r2/g1" joins one relay
  // with the other relay's group, and must match neither entry.
  const Case cases[] = {
      {"", {"desk", "lan-too", "a", "b"}},
      {"lan", {"desk", "lan-too"}},
      {"relay:r1", {"a"}},
      {"group:r2/g2", {"b"}},
      {"group:r2/g1", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filtersHosts(ApplyComputerFilter(list, c.Key)), c.Want) << c.Key;
  }
}

TEST(ComputerRowsTest, SectionsHeadingsAndRowWidths) {
  EXPECT_TRUE(ComputerRows({}, 3).empty());

  std::vector<discovery::Service> lan_only{filtersLan("a"), filtersLan("b")};
  const std::vector<ComputerRow> plain = ComputerRows(lan_only, 3);
  // A list of local entries alone gets no heading, just one row of both. ASSERT guards the
  // indexing that follows.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain[0].Title.empty());
  EXPECT_EQ(filtersHosts(plain[0].Items), (std::vector<std::string>{"a", "b"}));

  std::vector<discovery::Service> list{filtersLan("lan1")};
  // Seven entries at three per row need two full rows and a short one.
  for (int i = 0; i < 7; ++i)
    list.push_back(filtersRelayed("g" + std::to_string(i), "r", "g", "Team"));
  discovery::Service outside = filtersLan("stranger");
  outside.OutsideHome = true;
  // Goes in at the front, so its place in the last section cannot come from the input order.
  list.insert(list.begin(), outside);

  const std::vector<ComputerRow> rows = ComputerRows(list, 3);
  std::vector<std::string> shape;
  // Writes a heading as its title and a row of entries as its count, so one list shows headings,
  // widths and order together.
  for (const ComputerRow& r : rows) {
    shape.push_back(r.Title.empty() ? std::to_string(r.Items.size()) : r.Title);
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"Local network (1)", "1", "Team (7)", "3", "3", "1",
                                             "Not in your home group", "1"}));
  EXPECT_EQ(filtersHosts(rows.back().Items), (std::vector<std::string>{"stranger"}));
}

}  // namespace
}  // namespace quarn::remote_client
