/*
 * Tests how LAN entries and relay listings become one computer list, how that list is cut into
 * page sections, and how a relay's short report becomes or updates a profile. Small builders make
 * agents and services with only the fields a case needs. The Computers tests run the whole merge,
 * while the MergeInternal tests call the helpers directly. The Sections tests start from hand-made
 * services, so they don't depend on the merge.
 */
#include "internal/relay/merge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/relay/merge_internal.h"

namespace quarn::relay {
namespace {

using discovery::Service;
using profile::Disk;

// A 64-character fingerprint beginning with `head`.
std::string fingerprint(const std::string& head) {
  // `head` may have at most 64 characters: the subtraction is unsigned, so a longer one would wrap
  // to a huge count and make std::string throw.
  return head + std::string(64 - head.size(), '0');
}

base::WallTime at(int seconds) { return base::WallTime{} + std::chrono::seconds(seconds); }

AgentInfo agent(const std::string& head, const std::string& name, const std::string& group = "",
                const std::string& group_id = "") {
  AgentInfo a;
  a.Fingerprint = fingerprint(head);
  a.Name = name;
  a.GroupName = group;
  a.GroupID = group_id;
  return a;
}

// Relay and Key stay empty, which keeps the entry eligible for localMatch. The default instance
// name shortens to "Office._quarn._tcp", which equals no agent name used here.
Service lanService(const std::string& hostname, const std::string& quarn_id,
                   const std::string& name = "Office._quarn._tcp.local.") {
  Service s;
  s.Name = name;
  s.Hostname = hostname;
  s.QuarnID = quarn_id;
  s.IPs = {"192.168.1.5"};
  s.Port = 4000;
  return s;
}

Service relayService(const std::string& relay, const std::string& relay_id,
                     const std::string& group, const std::string& group_id,
                     const std::string& name = "relay:x") {
  Service s;
  s.Name = name;
  s.Relay = relay;
  s.RelayID = relay_id;
  s.Group = group;
  s.GroupID = group_id;
  return s;
}

std::vector<std::string> titles(const std::vector<Section>& sections) {
  std::vector<std::string> out;
  for (const Section& s : sections) out.push_back(s.Title);
  return out;
}

std::vector<std::string> names(const std::vector<Service>& services) {
  std::vector<std::string> out;
  for (const Service& s : services) out.push_back(s.Name);
  return out;
}

TEST(ComputersTest, RelayEntryCarriesTheAgentAndItsListing) {
  AgentInfo a = agent("abcdef", "office-pc", "Office", "g1");
  a.System = SystemInfo{.OS = "Windows",
                        .OSVersion = "11 (22631)",
                        .Model = "Box",
                        .CPU = "i7",
                        .RAMBytes = 16,
                        .FreeDiskBytes = 5,
                        .QuarnID = "123-456",
                        .AgentVersion = "0.71.0",
                        .LoggedInUser = "ann"};
  a.Reported = at(7);
  std::vector<Listing> listings = {{"relay.example", "r1", "work", {a}}};

  std::vector<Service> out = Computers({}, listings);
  ASSERT_EQ(out.size(), 1u);
  // Report is whatever Profile yields for the same input; ProfileTest checks that conversion on
  // its own.
  Service want;
  want.Name = "relay:" + a.Fingerprint;
  want.Hostname = "office-pc";
  want.Username = "ann";
  want.Version = "0.71.0";
  // A reported ID wins over the one derived from the fingerprint, which here would be "abc-def".
  want.QuarnID = "123-456";
  want.Relay = "relay.example";
  want.RelayID = "r1";
  want.RelayShort = "work";
  want.Key = a.Fingerprint;
  want.Group = "Office";
  want.GroupID = "g1";
  want.Report = Profile(a.System);
  want.ReportedAt = at(7);
  EXPECT_EQ(out[0], want);
}

// Unusable keys are dropped before matching. short_key and long_key would both give the short ID
// "abc-def" and carry the LAN entry's host name, so only the filter keeps them from claiming
// lan[0].
TEST(ComputersTest, SkipsBadFingerprintsAndFallsBackToShortID) {
  AgentInfo short_key = agent("abcdef", "office-pc");
  short_key.Fingerprint.pop_back();  // 63 characters
  AgentInfo long_key = agent("abcdef", "office-pc");
  long_key.Fingerprint += "0";  // 65 characters
  // This key and the next are 64 characters long, so it is their content that rules them out:
  // neither "g" nor a NUL is a hex digit.
  AgentInfo not_hex = agent("abcdeg", "office-pc");
  // The explicit length keeps the NUL and the "ef" behind it; built from the bare literal, the
  // string would stop at "abc".
  AgentInfo with_nul = agent(std::string("abc\0ef", 6), "office-pc");
  AgentInfo good = agent("abcdef", "other");

  std::vector<Service> lan = {lanService("office-pc.local", "abc-def")};
  std::vector<Service> out =
      Computers(lan, {{"r", "r1", "", {short_key, long_key, not_hex, with_nul, good}}});
  ASSERT_EQ(out.size(), 2u);
  // The bad keys matched nothing.
  EXPECT_EQ(out[0], lan[0]);
  EXPECT_EQ(out[1].Hostname, "other");
  // No QuarnID reported: the short ID stands in.
  EXPECT_EQ(out[1].QuarnID, "abc-def");
}

TEST(ComputersTest, LanEntryTakesTheMatchingAgentsKeyAndReport) {
  AgentInfo a = agent("abcdef", "office-pc");
  a.System.OS = "Linux";
  a.System.QuarnID = "999-999";  // the reported ID plays no part in the match
  a.Reported = at(42);
  // Both entries have the right short ID. The first has no host name and its instance name is not
  // the agent's, so the match must pass over it to index 1.
  std::vector<Service> lan = {lanService("", "abc-def", "Printer._quarn._tcp.local."),
                              lanService("Office-PC.local.", "abc-def")};
  const std::vector<Service> before = lan;

  std::vector<Service> out = Computers(lan, {{"r", "r1", "", {a}}});
  EXPECT_EQ(lan, before);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], lan[0]);
  Service matched = lan[1];
  matched.Key = a.Fingerprint;
  matched.Report = Profile(a.System);
  matched.ReportedAt = at(42);
  EXPECT_EQ(out[1], matched);
  // The agent is listed by its relay as well.
  EXPECT_EQ(out[2].Key, a.Fingerprint);
  EXPECT_EQ(out[2].Relay, "r");
}

// Both agents share fingerprint and name. Once the first listing has given the LAN entry a key,
// localMatch skips that entry, so it keeps at(1) although the second report is later.
TEST(ComputersTest, EachLanEntryIsMatchedByTheFirstListingOnly) {
  AgentInfo first = agent("abcdef", "office-pc");
  first.Reported = at(1);
  AgentInfo second = first;
  second.Reported = at(2);
  std::vector<Service> out = Computers({lanService("office-pc", "abc-def")},
                                       {{"A", "ra", "", {first}}, {"B", "rb", "", {second}}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ReportedAt, at(1));
  EXPECT_EQ(out[1].Relay, "A");
  EXPECT_EQ(out[2].Relay, "B");
}

// Group names compare without case: "Alpha" and "alpha" tie, so the group IDs "1" and "9" put
// theta before eta, where a case-sensitive sort would do the reverse. zeta and iota tie on name
// and ID, so they keep listing order even across relays.
TEST(ComputersTest, RelayEntriesSortByGroupStably) {
  std::vector<Listing> listings = {
      {"A",
       "ra",
       "",
       {agent("a00001", "zeta", "beta", "2"), agent("a00002", "eta", "Alpha", "9"),
        agent("a00003", "theta", "alpha", "1"), agent("a00004", "none")}},
      {"B", "rb", "", {agent("b00001", "iota", "beta", "2"), agent("b00002", "kappa")}},
  };
  std::vector<Service> lan = {lanService("z-host", "zzz-zzz")};
  std::vector<Service> out = Computers(lan, listings);
  std::vector<std::string> hosts;
  for (const Service& s : out) hosts.push_back(s.Hostname);
  // The LAN first as given; then no group, "alpha" by group ID, "beta" in
  // listing order.
  EXPECT_EQ(hosts,
            (std::vector<std::string>{"z-host", "none", "kappa", "theta", "eta", "zeta", "iota"}));
}

TEST(MergeInternalTest, LocalMatch) {
  const AgentInfo office = agent("abcdef", "office-pc");
  Service matched = lanService("office-pc", "abc-def");
  matched.Key = "k";
  Service relayed = lanService("office-pc", "abc-def");
  relayed.Relay = "r";
  Service by_name = lanService("", "abc-def", "OFFICE-PC.local.");
  // Shortening "." leaves an empty host name, so the instance name is used instead, and its own
  // final dot is cut as well.
  Service dot_only = lanService(".", "abc-def", "office-pc.");
  struct Case {
    const char* What;
    std::vector<Service> Lan;
    AgentInfo Agent;
    std::ptrdiff_t Want;
  };
  // Names are shortened first and only then compared without case. So "Office-PC.local." matches,
  // while "office-pc.LOCAL" keeps its suffix through the cut and differs. The short ID gets no
  // such leeway.
  const Case cases[] = {
      {"host name with .local. in another case",
       {lanService("Office-PC.local.", "abc-def")},
       office,
       0},
      {"agent named with .local",
       {lanService("office-pc", "abc-def")},
       agent("abcdef", "office-pc.local."),
       0},
      {"no host name: the instance name", {by_name}, office, 0},
      {"host name of a lone dot: the instance name", {dot_only}, office, 0},
      {"reported QuarnID is not the short ID",
       {lanService("office-pc", "123-456")},
       [] {
         AgentInfo a = agent("abcdef", "office-pc");
         a.System.QuarnID = "123-456";
         return a;
       }(),
       -1},
      {"QuarnID compared exactly", {lanService("office-pc", "ABC-DEF")}, office, -1},
      {"other host", {lanService("office-pc2", "abc-def")}, office, -1},
      {".local is cut only in lower case", {lanService("office-pc.LOCAL", "abc-def")}, office, -1},
      {"already matched or relay-listed entries are skipped",
       {matched, relayed, lanService("office-pc", "abc-def")},
       office,
       2},
      {"first of two",
       {lanService("x", "abc-def"), lanService("office-pc", "abc-def"),
        lanService("office-pc", "abc-def")},
       office,
       1},
      {"empty list", {}, office, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::localMatch(c.Lan, c.Agent), c.Want) << c.What;
  }
}

// Up to three characters, a dash, then up to three more: short input gives shorter parts, and the
// dash stays even when both are empty.
TEST(MergeInternalTest, ShortIDOfShortFingerprints) {
  EXPECT_EQ(internal::shortID("abcdef0123"), "abc-def");
  EXPECT_EQ(internal::shortID("abcd"), "abc-d");
  EXPECT_EQ(internal::shortID("ab"), "ab-");
  EXPECT_EQ(internal::shortID(""), "-");
}

TEST(MergeInternalTest, ShortHost) {
  // The dot goes before the suffix: "pc.local." becomes "pc.local", then "pc". Neither step
  // repeats, so "pc.." keeps one dot and "pc.local.local" one suffix.
  const std::pair<const char*, const char*> cases[] = {
      {"pc.local.", "pc"},
      {"pc.local", "pc"},
      {"pc.", "pc"},
      {"pc..", "pc."},
      {"pc.LOCAL", "pc.LOCAL"},
      {"pc.local.local", "pc.local"},
      {".local", ""},
      {"", ""},
      {"local", "local"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::shortHost(in), want) << in;
}

TEST(MergeInternalTest, SplitBuild) {
  struct Case {
    const char* In;
    const char* Version;
    const char* Build;
  };
  // A build is split off only when the text ends in ")" and the matching "(" follows a space or
  // starts the text. The last pair counts, so "10 (a) (b)" gives "10 (a)" and "b". Empty
  // parentheses are still removed from the version.
  const Case cases[] = {
      {"11 (22631)", "11", "22631"},
      {"(22631)", "", "22631"},
      {"10 (a) (b)", "10 (a)", "b"},
      {"14.5", "14.5", ""},
      {"", "", ""},
      {"11 ()", "11", ""},
      {"()", "", ""},
      {"(", "(", ""},
      {")", ")", ""},
      {"11(22631)", "11(22631)", ""},
      {"11 (22631", "11 (22631", ""},
      {"Ubuntu 24.04 (noble) x", "Ubuntu 24.04 (noble) x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::splitBuild(c.In),
              std::make_pair(std::string(c.Version), std::string(c.Build)))
        << c.In;
  }
}

TEST(MergeInternalTest, SystemDisk) {
  const Disk c_free{.Mount = "C:\\", .Free = 1};
  const Disk c_lower{.Mount = "c:\\", .Free = 1};
  const Disk d_free{.Mount = "D:\\", .Free = 1};
  const Disk d_none{.Mount = "D:\\"};
  // Zero is a known figure here and differs from a Free left unset, as in root_none.
  const Disk root_free{.Mount = "/", .Free = 0};
  const Disk root_none{.Mount = "/"};
  const Disk home_free{.Mount = "/home", .Free = 1};
  struct Case {
    const char* What;
    std::vector<Disk> Disks;
    std::ptrdiff_t Want;
  };
  // A disk qualifies when it has a free value and is either first in the list, C: in upper or
  // lower case, or "/". A later one replaces an earlier one: home_free qualifies at index 0, but
  // root_free at index 1 wins. Behind d_none, home_free is not first and so does not qualify.
  const Case cases[] = {
      {"none", {}, -1},
      {"first disk", {d_free}, 0},
      {"C: after the first", {d_free, c_free}, 1},
      {"c: in lower case", {d_free, c_lower}, 1},
      {"root with zero free", {home_free, root_free}, 1},
      {"last qualifying wins", {root_free, home_free, c_free}, 2},
      {"no free value never qualifies", {d_none, root_none}, -1},
      {"first without free; later plain disk", {d_none, home_free}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::systemDisk(c.Disks), c.Want) << c.What;
}

TEST(SectionsTest, LanOnly) {
  // Even an empty list gives one local section. With no relay section beside it, the title is
  // empty and shows no count.
  for (const std::vector<Service>& lan :
       {std::vector<Service>{}, std::vector<Service>{lanService("a", "1"), lanService("b", "2")}}) {
    std::vector<Section> got = Sections(lan);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Section{"", "lan", "", lan}));
  }
}

// Once a relay section exists, an empty local network gets none. The relay title shows its count
// even when it stands alone.
TEST(SectionsTest, RelayOnlyHasNoLocalSection) {
  std::vector<Service> in = {relayService("A", "ra", "Office", "g1", "relay:1"),
                             relayService("A", "ra", "Office", "g1", "relay:2")};
  std::vector<Section> got = Sections(in);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Section{"Office (2)", "group:ra/g1", "A", in}));
}

TEST(SectionsTest, Titles) {
  struct Case {
    const char* What;
    std::vector<Service> In;
    std::vector<std::string> Want;
  };
  // A relay title is the group name, or "Relay" without one, then the relay label if the same
  // title, ignoring case, appears under several labels, then the count. The added label does not
  // affect sorting: "office" of B was seen first and stays ahead of "Office" of A. Labels are
  // compared, not relay IDs, so one ID shown as A and B still gets both.
  const Case cases[] = {
      {"groupless agents of two relays",
       {relayService("A", "ra", "", ""), relayService("B", "rb", "", ""),
        relayService("A", "ra", "", "")},
       {"Relay \u00b7 A (2)", "Relay \u00b7 B (1)"}},
      {"groupless agents of one relay",
       {relayService("A", "ra", "", ""), relayService("A", "ra", "", ""),
        relayService("A", "ra", "", "")},
       {"Relay (3)"}},
      {"one title in two cases on two relays, in the order first seen",
       {relayService("B", "rb", "office", "g2"), relayService("A", "ra", "Beta", "g3"),
        relayService("A", "ra", "Office", "g1")},
       {"Beta (1)", "office \u00b7 B (1)", "Office \u00b7 A (1)"}},
      {"one title on two groups of one relay gets no label",
       {relayService("A", "ra", "Office", "g1"), relayService("A", "ra", "Office", "g2")},
       {"Office (1)", "Office (1)"}},
      {"one relay ID under two labels counts as two relays",
       {relayService("A", "ra", "Office", "g1"), relayService("B", "ra", "Office", "g2")},
       {"Office \u00b7 A (1)", "Office \u00b7 B (1)"}},
      {"the local network first, with its count",
       {relayService("A", "ra", "Zed", "g1"), lanService("a", "1"), lanService("b", "2")},
       {"Local network (2)", "Zed (1)"}},
      {"a group named Relay shares the default title",
       {relayService("A", "ra", "", ""), relayService("B", "rb", "Relay", "g")},
       {"Relay \u00b7 A (1)", "Relay \u00b7 B (1)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(titles(Sections(c.In)), c.Want) << c.What;
}

// Both relays use group ID "g1", so the relay ID in the key is what keeps their sections apart.
// LAN and relay entries are interleaved to show that each section gathers its members in input
// order.
TEST(SectionsTest, EntriesKeepTheirOrderAndSectionKeys) {
  std::vector<Service> in = {
      relayService("A", "ra", "G", "g1", "relay:1"), lanService("a", "1", "lan-a"),
      relayService("B", "rb", "H", "g1", "relay:2"), relayService("A", "ra", "G", "g1", "relay:3"),
      lanService("b", "2", "lan-b")};
  std::vector<Section> got = Sections(in);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Key, "lan");
  EXPECT_EQ(got[0].Relay, "");
  EXPECT_EQ(names(got[0].Services), (std::vector<std::string>{"lan-a", "lan-b"}));
  EXPECT_EQ(got[1].Key, "group:ra/g1");
  EXPECT_EQ(got[1].Relay, "A");
  EXPECT_EQ(names(got[1].Services), (std::vector<std::string>{"relay:1", "relay:3"}));
  EXPECT_EQ(got[2].Key, "group:rb/g1");
  EXPECT_EQ(got[2].Relay, "B");
}

TEST(ProfileTest, FromSystemInfo) {
  SystemInfo s{.OS = "Windows",
               .OSVersion = "11 (22631)",
               .Model = "Acme Box",
               .CPU = "i7",
               .RAMBytes = 1 << 30,
               .FreeDiskBytes = 12345,
               .QuarnID = "123-456",
               .AgentVersion = "0.71.0",
               .LoggedInUser = "ann"};
  profile::Profile want;
  want.OS = "Windows";
  want.OSVersion = "11";
  want.OSBuild = "22631";
  want.Model = "Acme Box";
  want.CPU = "i7";
  want.RAM = 1 << 30;
  want.User = "ann";
  want.AgentVersion = "0.71.0";
  // The report's one free-space figure names no mount, so it becomes a disk labelled "System" with
  // no size.
  want.Disks = {Disk{.Mount = "System", .Free = 12345}};
  EXPECT_EQ(Profile(s), want);

  // A zero figure counts as not reported: it gives no disk, not a full one.
  s.FreeDiskBytes = 0;
  want.Disks.clear();
  EXPECT_EQ(Profile(s), want);
  EXPECT_EQ(Profile(SystemInfo{}), profile::Profile{});
}

TEST(OverlayTest, Model) {
  profile::Profile stored;
  stored.Manufacturer = "Acme";
  stored.Model = "Box 1";
  struct Case {
    const char* Reported;
    const char* Manufacturer;
    const char* Model;
  };
  // A report has maker and model in one text. "Acme Box 2" starts with the stored "Acme" and a
  // blank, so only the model changes, to "Box 2". "AcmeBox 1" lacks the blank, so the whole text
  // becomes the model and the stored manufacturer is cleared.
  const Case cases[] = {
      {"Acme Box 1", "Acme", "Box 1"}, {"Acme Box 2", "Acme", "Box 2"}, {"Other 3", "", "Other 3"},
      {"", "Acme", "Box 1"},           {"AcmeBox 1", "", "AcmeBox 1"},
  };
  for (const Case& c : cases) {
    profile::Profile reported;
    reported.Model = c.Reported;
    profile::Profile got = Overlay(stored, reported);
    EXPECT_EQ(got.Manufacturer, c.Manufacturer) << c.Reported;
    EXPECT_EQ(got.Model, c.Model) << c.Reported;
  }

  // Without a stored manufacturer the stored model alone is compared, and
  // blanks around it do not count.
  profile::Profile bare;
  bare.Model = "Box 1";
  profile::Profile reported;
  reported.Model = "Box 1";
  EXPECT_EQ(Overlay(bare, reported).Model, "Box 1");
  reported.Model = "Acme Box 1";
  profile::Profile got = Overlay(bare, reported);
  EXPECT_EQ(got.Manufacturer, "");
  EXPECT_EQ(got.Model, "Acme Box 1");
}

TEST(OverlayTest, ScalarFields) {
  profile::Profile stored;
  stored.OS = "Windows";
  stored.OSVersion = "10";
  stored.OSBuild = "19045";
  stored.CPU = "i5";
  stored.RAM = 8;
  stored.AgentVersion = "0.70.0";
  stored.User = "ann";
  // The reports below leave cores and boot time unset, so both stored values must come through
  // each overlay.
  stored.Cores = 4;
  stored.LastBoot = 99;

  // Empty or zero reported values leave the stored ones, but the user is
  // always taken: nobody logged in is news too.
  profile::Profile empty_report;
  empty_report.OSVersion = "11";  // without an OS the version is ignored
  profile::Profile want = stored;
  want.User = "";
  EXPECT_EQ(Overlay(stored, empty_report), want);

  profile::Profile reported;
  reported.OS = "Windows";
  // Version and build are replaced together when an OS is reported; keeping "19045" would pair it
  // with version "11".
  reported.OSVersion = "11";  // no build: the stored build goes too
  reported.CPU = "i9";
  reported.RAM = 32;
  reported.AgentVersion = "0.71.0";
  reported.User = "bob";
  want = stored;
  want.OSVersion = "11";
  want.OSBuild = "";
  want.CPU = "i9";
  want.RAM = 32;
  want.AgentVersion = "0.71.0";
  want.User = "bob";
  EXPECT_EQ(Overlay(stored, reported), want);
}

TEST(OverlayTest, Disks) {
  const Disk system_report{.Mount = "System", .Free = 7};
  struct Case {
    const char* What;
    std::vector<Disk> Stored;
    std::vector<Disk> Reported;
    std::vector<Disk> Want;
  };
  // The figure goes to the stored disk that systemDisk picks: D: qualifies as the first, but C:
  // comes later and wins, so its Free changes from 2 to 7 while size and media stay. If no disk
  // qualifies, the "System" disk is appended. Only a report of exactly one disk with a figure has
  // an effect.
  const Case cases[] = {
      {"C: after D: takes the figure",
       {{.Mount = "D:\\", .Size = 10, .Free = 1, .Media = "HDD"},
        {.Mount = "C:\\", .Size = 20, .Free = 2, .Media = "SSD"}},
       {system_report},
       {{.Mount = "D:\\", .Size = 10, .Free = 1, .Media = "HDD"},
        {.Mount = "C:\\", .Size = 20, .Free = 7, .Media = "SSD"}}},
      {"no stored free values: appended",
       {{.Mount = "C:\\", .Size = 20}},
       {system_report},
       {{.Mount = "C:\\", .Size = 20}, system_report}},
      {"nothing stored: appended", {}, {system_report}, {system_report}},
      {"report without a free value: unchanged",
       {{.Mount = "/", .Free = 1}},
       {{.Mount = "System"}},
       {{.Mount = "/", .Free = 1}}},
      {"report of two disks: unchanged",
       {{.Mount = "/", .Free = 1}},
       {system_report, system_report},
       {{.Mount = "/", .Free = 1}}},
      {"no reported disk: unchanged", {{.Mount = "/", .Free = 1}}, {}, {{.Mount = "/", .Free = 1}}},
  };
  for (const Case& c : cases) {
    profile::Profile stored;
    stored.Disks = c.Stored;
    profile::Profile reported;
    reported.Disks = c.Reported;
    EXPECT_EQ(Overlay(stored, reported).Disks, c.Want) << c.What;
  }
}

}  // namespace
}  // namespace quarn::relay
