/*
 * Checks how a discovered computer turns into something a viewer can dial and how its version is
 * judged. Addresses are parsed, filtered and ranked first; Endpoints and Address then build dial
 * strings from a Service, and RelayKey and RelayVia take relay pseudo-addresses apart again. The
 * rest covers the version side, where the protocol number is weighed before the release text and
 * the outcome picks the update notice. Most tests loop over a table and print the case on failure.
 * The cases count 48 as this side's protocol, so a change of that number means changing the tables
 * too.
 */
#include "internal/discovery/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/discovery/ip.h"
#include "internal/discovery/service_internal.h"

namespace quarn::discovery {
namespace {

using Strings = std::vector<std::string>;

// RelayKey wants 64 characters: the same form with 63 is refused in the relay table below.
const std::string kKey(64, 'a');

// Relay stays empty, which makes this a LAN entry. The interface matters for link-local addresses:
// 3 becomes their zone, while 0 leaves them without one.
Service lanEntry(Strings ips, std::uint32_t iface = 3) {
  Service s;
  s.Name = "Office._quarnremote._tcp.local.";
  s.Hostname = "office.local";
  s.Port = 4771;
  s.InterfaceIndex = iface;
  s.IPs = std::move(ips);
  return s;
}

// Printing gives lower case and shortens the longest run of zero groups, the first one on a tie:
// 2001:DB8:0:0:1:0:0:1 has two runs of two, so the left one becomes "::". Length alone does not
// refuse a text: the long zone makes 72 bytes and passes, but 33 groups fail.
TEST(IPAddrTest, ParsesAndPrintsCanonically) {
  struct Case {
    const char* In;
    const char* Out;  // nullptr: refused
  } cases[] = {
      {"192.168.1.7", "192.168.1.7"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::1", "::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"fe80::1%", nullptr},
      {"fe80::1%an-interface-name-that-makes-the-whole-text-longer-than-64-bytes",
       "fe80::1%an-interface-name-that-makes-the-whole-text-longer-than-64-bytes"},
      {"1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1", nullptr},
      {"host.local", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.In);
    if (c.Out == nullptr) {
      EXPECT_FALSE(ip) << c.In;
    } else {
      // ASSERT, not EXPECT: the next line dereferences ip, so the test has to stop here when
      // parsing failed.
      ASSERT_TRUE(ip) << c.In;
      EXPECT_EQ(ip->String(), c.Out);
    }
  }
  auto p = Prefix::Parse("192.168.1.0/23");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Contains(*IPAddr::Parse("192.168.0.9")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("192.168.2.9")));
  // Contains does not unwrap an IPv4-mapped address, unlike usableIP, which judges it as IPv4.
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("::ffff:192.168.0.9")));
  // An IPv4 address has 32 bits, so 33 is out of range.
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/33"));
}

TEST(ServiceTest, UsableAddresses) {
  struct Case {
    const char* IP;
    bool Usable;
  } cases[] = {
      {"192.168.1.7", true},
      {"fe80::1", true},
      {"2001:db8::1", true},
      {"127.0.0.1", false},
      {"::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"224.0.0.251", false},
      {"ff02::fb", false},
      {"169.254.3.4", false},
      {"::ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) {
    // The result of Parse is dereferenced unchecked, so each text added to the table must be a
    // valid address.
    EXPECT_EQ(internal::usableIP(*IPAddr::Parse(c.IP)), c.Usable) << c.IP;
  }
}

TEST(ServiceTest, OrdersAddressesByTheSubnetsOfTheInterface) {
  Strings ips = {"10.0.0.7", "192.168.1.7", "2001:db8::7", "fd00::7", "not-an-address"};
  internal::orderIPs(ips, {*Prefix::Parse("192.168.1.0/24"), *Prefix::Parse("fd00::/64")});
  EXPECT_EQ(ips, (Strings{"fd00::7", "192.168.1.7", "10.0.0.7", "2001:db8::7", "not-an-address"}));

  // The most specific subnet first; zones do not hide a match; ties stay.
  ips = {"10.1.0.1", "fe80::9%3", "10.1.2.3", "10.1.2.4"};
  internal::orderIPs(ips, {*Prefix::Parse("10.1.0.0/16"), *Prefix::Parse("10.1.2.0/24"),
                           *Prefix::Parse("fe80::/64")});
  EXPECT_EQ(ips, (Strings{"fe80::9%3", "10.1.2.3", "10.1.2.4", "10.1.0.1"}));
}

// The sources are tried in turn: the IPs list, then the IPv4 and IPv6 fields, then the host name.
// A later source counts only when the earlier ones are empty in these cases.
TEST(ServiceTest, Endpoints) {
  struct Case {
    const char* Name;
    Service S;
    Strings Endpoints;
  } cases[] = {
      {"link-local without zone and loopback on interface 0",
       lanEntry({"fe80::1", "127.0.0.1"}, 0),
       {}},
      {"link-local takes the interface as zone", lanEntry({"fe80::1"}, 3), {"[fe80::1%3]:4771"}},
      {"a zone given is kept", lanEntry({"fe80::1%7"}, 3), {"[fe80::1%7]:4771"}},
      {"IPv6 bracketed, repeats once",
       lanEntry({"2001:db8::1", "192.168.1.7", "2001:db8::1"}),
       {"[2001:db8::1]:4771", "192.168.1.7:4771"}},
      {"unusable and unparsable skipped",
       lanEntry({"169.254.1.1", "bogus", "224.0.0.1", "10.0.0.2"}),
       {"10.0.0.2:4771"}},
      {"IPv4 then IPv6 fields without IPs",
       [] {
         Service s = lanEntry({});
         // Set before IPv4 although it comes out second: the order is that of Endpoints, not of
         // assignment.
         s.IPv6 = "2001:db8::2";
         s.IPv4 = "10.0.0.3";
         return s;
       }(),
       {"10.0.0.3:4771", "[2001:db8::2]:4771"}},
      {"host name without any address",
       [] {
         Service s = lanEntry({});
         // The trailing dot of the DNS form must not reach the dial string.
         s.Hostname = "office.local.";
         return s;
       }(),
       {"office.local:4771"}},
      {"IPv6 host name without any address",
       [] {
         Service s = lanEntry({});
         // A host name that is itself an IPv6 address needs brackets, or its colons would run into
         // the port.
         s.Hostname = "fd00::9";
         return s;
       }(),
       {"[fd00::9]:4771"}},
      {"neither address nor host name",
       [] {
         Service s = lanEntry({});
         // Without its trailing dot nothing is left of this name, so there is no endpoint.
         s.Hostname = ".";
         return s;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.S.Endpoints(), c.Endpoints) << c.Name;
    // Address is the first endpoint, or empty when there is none, so the order checked above also
    // decides what is dialled first.
    EXPECT_EQ(c.S.Address(), c.Endpoints.empty() ? "" : c.Endpoints.front()) << c.Name;
  }
}

TEST(ServiceTest, RelayEntriesAndPseudoAddresses) {
  Service r;
  r.Name = "relay:" + kKey;
  r.Relay = "Office relay";
  r.Key = kKey;
  // A relay entry gives no direct endpoint even with an address listed; Address returns the
  // pseudo-address instead.
  r.IPs = {"10.0.0.1"};
  EXPECT_TRUE(r.Endpoints().empty());
  EXPECT_EQ(r.Address(), "relay:" + kKey);
  // The relay's ID follows the key after an "@", the form that RelayVia reads back.
  r.RelayID = "relay.example:4223";
  EXPECT_EQ(r.Address(), "relay:" + kKey + "@relay.example:4223");

  struct Case {
    std::string Address;
    std::string Key;
    bool Ok;
    std::string Via;
  } cases[] = {
      {"relay:" + kKey, kKey, true, ""},
      {"relay:" + kKey + "@r:4223", kKey, true, "r:4223"},
      {"relay:" + kKey + "@r@x", kKey, true, "r@x"},
      {"relay:" + std::string(63, 'b') + "@r", std::string(63, 'b'), false, "r"},
      {"host@relay:4223", "host", false, ""},
      {"192.168.1.7:4771", "192.168.1.7:4771", false, ""},
  };
  // The split is at the first "@", so "@r@x" gives "r@x". A key of the wrong length is still
  // returned, with ok false, and RelayVia still names the relay. Without the "relay:" prefix there
  // is no relay, but the text before an "@" is cut off all the same.
  for (const auto& c : cases) {
    auto [key, ok] = RelayKey(c.Address);
    EXPECT_EQ(key, c.Key) << c.Address;
    EXPECT_EQ(ok, c.Ok) << c.Address;
    EXPECT_EQ(RelayVia(c.Address), c.Via) << c.Address;
  }
}

// The name is lower-cased and loses its trailing dot, so spellings that differ only in these give
// one identity. OutsideHome puts a prefix in front, which keeps such an entry apart from one with
// the same name at home.
TEST(ServiceTest, ServiceIdentity) {
  Service s;
  s.Name = "Büro PC._QuarnRemote._tcp.local.";
  EXPECT_EQ(s.ServiceIdentity(), "service:büro pc._quarnremote._tcp.local");
  s.OutsideHome = true;
  EXPECT_EQ(s.ServiceIdentity(), "outside:service:büro pc._quarnremote._tcp.local");
}

// The first flag says the agent is newer, the second that this side is. A protocol other than 0
// settles it alone: 49 beats 48 although release 0.1.0 is old. With 0 the releases are compared as
// numbers, so 0.70.10 is above 0.70.9, and a text that is no release, or a part too large for 64
// bits, sets neither flag.
TEST(ServiceTest, AgentNewer) {
  struct Case {
    const char* Version;
    std::uint8_t Protocol;
    const char* Local;
    Newer Want;
  } cases[] = {
      {"0.1.0", 49, "0.70.1", {true, false}},
      {"9.9.9", 47, "0.70.1", {false, true}},
      {"", 48, "dev", {false, false}},
      {"v0.71.0 (abc)", 0, "0.70.1", {true, false}},
      {"  0.69.9 \u00b7 protocol 48", 0, "0.70.1", {false, true}},
      {"0.70.1(abc)", 0, "0.70.1+dev", {false, false}},
      {"0.70.2+rc1", 0, "0.70.1+dev", {true, false}},
      {"0.70.10", 0, "0.70.9", {true, false}},
      {"0.070.1", 0, "0.70.1", {false, false}},
      {"0.70", 0, "0.70.1", {false, false}},
      {"0.70.1.2", 0, "0.69.0", {false, false}},
      {"V0.71.0", 0, "0.70.1", {false, false}},
      {"0.-1.0", 0, "0.70.1", {false, false}},
      {"0.71.0", 0, "dev", {false, false}},
      {"99999999999999999999.0.0", 0, "0.70.1", {false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentNewer(c.Version, c.Protocol, c.Local), c.Want) << c.Version << " " << c.Local;
  }
}

// Compatibility comes first: a relay entry with protocol 0 counts as compatible, so its newer
// version is not held against the viewer. A LAN entry with protocol 0, or one marked
// OtherProtocol, falls through to the release, but protocol 48 still means neither side is newer.
TEST(ServiceTest, ViewerOutdated) {
  auto entry = [](bool relay, std::uint8_t protocol, bool other, const char* version) {
    Service s;
    if (relay) s.Relay = "relay";
    s.Protocol = protocol;
    s.OtherProtocol = other;
    s.Version = version;
    return s;
  };
  struct Case {
    const char* Name;
    Service S;
    bool Outdated;
  } cases[] = {
      {"relay, protocol 0, newer version", entry(true, 0, false, "0.99.0"), false},
      {"relay, newer protocol", entry(true, 49, false, "0.1.0"), true},
      {"relay, older protocol", entry(true, 47, false, "0.99.0"), false},
      {"LAN, protocol 48, newer version", entry(false, 48, false, "0.99.0"), false},
      {"LAN, protocol 0, newer version", entry(false, 0, false, "0.99.0"), true},
      {"LAN, protocol 0, older version", entry(false, 0, false, "0.1.0"), false},
      {"LAN, older protocol", entry(false, 47, false, "0.99.0"), false},
      {"other protocol, agent newer", entry(true, 0, true, "0.99.0"), true},
      {"other protocol, protocol 48", entry(false, 48, true, "0.99.0"), false},
      {"other protocol, agent older", entry(false, 0, true, "0.1.0"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.S.ViewerOutdated("0.70.1"), c.Outdated) << c.Name;
  }
}

// The direction picks the sentence and the release only fills it in: with no version the text says
// "an older" or "a newer". Equal releases with protocol 0 point to neither side, so both are asked
// to update.
TEST(ServiceTest, UpdateNoticeSaysWhichSideNeedsTheUpdate) {
  struct Case {
    const char* Version;
    std::uint8_t Protocol;
    std::string Want;
  } cases[] = {
      {"0.60.0", 47,
       "This computer runs Quarn Zirare 0.60.0 and needs an update (you have 0.70.1)."},
      {"", 47, "This computer runs an older Quarn Zirare and needs an update (you have 0.70.1)."},
      {"v0.80.0 (abc)", 49,
       "This computer runs Quarn Zirare 0.80.0; please update your viewer (you have 0.70.1)."},
      {"", 49,
       "This computer runs a newer Quarn Zirare; please update your viewer (you have 0.70.1)."},
      {"0.71.0", 0,
       "This computer runs Quarn Zirare 0.71.0; please update your viewer (you have 0.70.1)."},
      {"0.70.1", 0,
       "This computer runs another version of Quarn Zirare; please update both (you have 0.70.1)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateNotice(c.Version, c.Protocol, "0.70.1"), c.Want) << c.Version;
  }
}

TEST(ServiceTest, OnlyIncompatibleEntriesHaveAnUpdateNotice) {
  struct Case {
    const char* Name;
    bool Relay;
    std::uint8_t Protocol;
    bool Other;
    bool Compatible;
  } cases[] = {
      {"LAN on this protocol", false, 48, false, true},
      {"LAN on another protocol", false, 47, false, false},
      {"LAN without a protocol", false, 0, false, false},
      {"LAN marked as another protocol", false, 48, true, false},
      {"relay reporting none", true, 0, false, true},
      {"relay reporting another", true, 49, false, false},
      {"relay marked as another protocol", true, 0, true, false},
  };
  for (const auto& c : cases) {
    Service s;
    if (c.Relay) s.Relay = "relay";
    s.Protocol = c.Protocol;
    s.OtherProtocol = c.Other;
    s.Version = "0.60.0";
    EXPECT_EQ(s.Compatible(), c.Compatible) << c.Name;
    // The notice is empty exactly when the entry is compatible, so a caller can use either one as
    // the test.
    EXPECT_EQ(s.UpdateNotice().empty(), c.Compatible) << c.Name;
  }
  Service older;
  older.Protocol = 47;
  older.Version = "0.60.0";
  // Compared with the free function instead of a fixed text, because LocalRelease() depends on the
  // build that runs the test.
  EXPECT_EQ(older.UpdateNotice(), UpdateNotice("0.60.0", 47, LocalRelease()));
}

// An empty version gives "dev", which is no release and so never makes either side newer. The
// "+dev" suffix is dropped when releases are compared: 0.70.1+dev equals 0.70.1.
TEST(ServiceTest, LocalRelease) {
  buildinfo::Linked l;
  EXPECT_EQ(LocalRelease(l), "dev");
  l.Version = "0.70.1";
  EXPECT_EQ(LocalRelease(l), "0.70.1");
  l.Revision = "1a2b3c4d";
  l.Modified = "true";
  EXPECT_EQ(LocalRelease(l), "0.70.1+dev");
}

}  // namespace
}  // namespace quarn::discovery
