// The record cache and the service list, fed datagrams directly on fixed
// times.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/discovery/discovery_test_util.h"
#include "internal/discovery/mdns_internal.h"

namespace quarn::discovery {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using testing::Addr;
using testing::Agent;
using testing::Announcement;
using testing::Flushing;
using testing::Ptr;
using testing::Records;
using testing::Response;
using testing::Srv;
using testing::Txt;

// The name a default Agent announces, so records built by hand with it belong to the same service.
const std::string kInstance = "Office._quarnremote._tcp.local.";

class CacheTest : public ::testing::Test {
 protected:
  // The tests give times as offsets from this point, and nothing here reads a real clock.
  const base::SteadyTime t0_ = base::SteadyTime(std::chrono::hours(1));

  void accept(const base::Bytes& d, std::uint32_t iface = 2,
              std::optional<base::SteadyTime> at = {}) {
    cache_.Accept(d, iface, at.value_or(t0_));
  }

  std::vector<Service> services(std::optional<base::SteadyTime> at = {}) {
    // An interface without an entry gets an empty prefix list, so none of its addresses counts as
    // on-link.
    return cache_.Services(at.value_or(t0_), [&](std::uint32_t i) { return prefixes_[i]; });
  }

  // The one service of an agent announced with these TXT strings.
  std::optional<Service> serviceWith(Strings txt) {
    // A cache of its own for each call keeps the TXT records of one case from mixing with those of
    // the next.
    internal::RecordCache fresh;
    fresh.Accept(Announcement(Agent{.Txt = std::move(txt)}), 2, t0_);
    auto list = fresh.Services(t0_, [](std::uint32_t) { return std::vector<Prefix>{}; });
    if (list.empty()) return std::nullopt;
    return list.front();
  }

  // Looks a record up by its cache key, which covers the interface, the owner name in any letter
  // case and the data, but not the TTL or the flush mark. A copy with another TTL therefore finds
  // the same entry. The pointer leads into the cache, so do not use it after an accept that may
  // remove the record.
  const internal::CachedRecord* find(std::uint32_t iface, const DnsRecord& r) {
    auto it = cache_.Records().find(internal::rrKey(iface, r));
    return it == cache_.Records().end() ? nullptr : &it->second;
  }

  internal::RecordCache cache_;
  std::map<std::uint32_t, std::vector<Prefix>> prefixes_;
};

TEST_F(CacheTest, AnnouncementBecomesAService) {
  prefixes_[2] = {*Prefix::Parse("192.168.1.0/24"), *Prefix::Parse("fd00::/64")};
  Agent a;
  // The addrN strings probe the edges: addr31 is the last index read and addr32 is ignored,
  // "bogus" is dropped, addr3 repeats an address record and is listed once. A zone in the text,
  // even one of 80 characters, gives way to the index of the receiving interface.
  a.Txt = {"version=0.70.1",     "protocol=48",       "quarn-id=abc-def",
           "user=ann",           "home-group=hg1",    "addr0=192.168.1.8",
           "addr1=fe80::8%eth9", "addr2=bogus",       "addr31=10.0.0.31",
           "addr32=10.0.0.32",   "addr3=192.168.1.7", "addr4=fe80::9%" + std::string(80, 'z')};
  a.Addresses = {"192.168.1.7", "fd00::7", "fe80::7", "10.0.0.7", "2001:db8::7", "127.0.0.1"};
  accept(Announcement(a));
  auto list = services();
  ASSERT_EQ(list.size(), 1u);
  const Service& s = list[0];
  EXPECT_EQ(s.Name, kInstance);
  EXPECT_EQ(s.Hostname, "office.local");
  EXPECT_EQ(s.Port, 4771);
  EXPECT_EQ(s.InterfaceIndex, 2u);
  EXPECT_EQ(s.Version, "0.70.1");
  EXPECT_EQ(s.Protocol, 48);
  EXPECT_EQ(s.QuarnID, "abc-def");
  EXPECT_EQ(s.Username, "ann");
  EXPECT_EQ(s.HomeGroup, "hg1");
  EXPECT_EQ(s.IPs, (Strings{"fd00::7", "192.168.1.7", "192.168.1.8", "10.0.0.31", "10.0.0.7",
                            "2001:db8::7", "fe80::7%2", "fe80::8%2", "fe80::9%2"}));
  // The family fields hold the first address of their family in the list above.
  EXPECT_EQ(s.IPv4, "192.168.1.7");
  EXPECT_EQ(s.IPv6, "fd00::7");
  EXPECT_TRUE(s.Relay.empty());
}

TEST_F(CacheTest, IgnoresDatagramsThatAreNotSmallWellFormedResponses) {
  // Holds four records that the cache keeps: pointer, service, text and address. A size of 4 below
  // therefore means the whole datagram was taken.
  base::Bytes good = Announcement(Agent{});
  auto padded = [&](std::size_t size) {
    base::Bytes b = good;
    b.resize(size, 0);
    return b;
  };
  // The filler records are of a type the cache does not store, but they count towards the limit of
  // 256 records in a message: 252 with the agent's four are just allowed, 253 are one too many.
  // Flags of 0 make the message a query.
  auto junk_plus_agent = [&](int junk, std::uint16_t flags) {
    std::vector<DnsRecord> answers = Records(Agent{});
    for (int i = 0; i < junk; ++i) {
      answers.push_back(DnsRecord{testing::Name("junk.local."), 99, kClassIN, 9, RawData{}});
    }
    DnsMessage m;
    m.Flags = flags;
    m.Answers = answers;
    return *EncodeDnsMessage(m);
  };
  // The sizes sit on both sides of each limit. A DNS header takes 12 bytes, so 11 cannot hold one,
  // and zero bytes after a complete message do no harm up to 9000 bytes in total.
  struct Case {
    const char* Name;
    base::Bytes Data;
    bool Taken;
  } cases[] = {
      {"11 bytes", base::Bytes(good.begin(), good.begin() + 11), false},
      {"9001 bytes", padded(9001), false},
      {"9000 bytes", padded(9000), true},
      {"a query", junk_plus_agent(0, 0), false},
      {"257 records", junk_plus_agent(253, kFlagResponse), false},
      {"256 records", junk_plus_agent(252, kFlagResponse), true},
      {"cut short", base::Bytes(good.begin(), good.end() - 3), false},
  };
  for (const auto& c : cases) {
    internal::RecordCache fresh;
    fresh.Accept(c.Data, 2, t0_);
    // It is all or nothing: the message cut short still begins with whole records, but none of
    // them may be kept.
    EXPECT_EQ(fresh.Size() == 4, c.Taken) << c.Name << ": " << fresh.Size();
    if (!c.Taken) {
      EXPECT_EQ(fresh.Size(), 0u) << c.Name;
    }
  }
}

TEST_F(CacheTest, KeepsOnlyRelevantRecords) {
  // An address of a host that no service names.
  accept(Response({Addr("office.local.", "192.168.1.7")}));
  EXPECT_EQ(cache_.Size(), 0u);

  auto chaos = Txt(kInstance, {"a=1"});
  chaos.Class = 3;
  // None of these belongs here: another service type, the right name in a class other than IN, and
  // a pointer that leads to our instance but is owned by another type.
  accept(Response({Srv("Web._http._tcp.local.", "web.local.", 80),
                   Txt("Web._http._tcp.local.", {"a=1"}), chaos,
                   DnsRecord{testing::Name("_http._tcp.local."), kTypePTR, kClassIN, 120,
                             PtrData{testing::Name(kInstance)}}}));
  EXPECT_EQ(cache_.Size(), 0u);

  // Once a service names the host, its addresses count; an owner name in
  // other letter case is the same record.
  accept(Response({Flushing(Srv(kInstance, "office.local.", 4771))}));
  accept(Response({Addr("OFFICE.local.", "192.168.1.7"), Addr("office.local.", "192.168.1.7")}));
  accept(Response({Txt("OFFICE._QuarnRemote._TCP.local.", {"a=1"}), Txt(kInstance, {"a=1"})}));
  // One service, one address and one text record: the copies that differ only in letter case were
  // merged.
  EXPECT_EQ(cache_.Size(), 3u);
  ASSERT_NE(find(2, Addr("office.local.", "192.168.1.7")), nullptr);
  EXPECT_EQ(find(3, Addr("office.local.", "192.168.1.7")), nullptr);
}

TEST_F(CacheTest, TimeToLive) {
  // The TTL is capped at 86400 s, one day, however much the sender asks for.
  accept(Announcement(Agent{.TTL = 100000}));
  ASSERT_EQ(cache_.Size(), 4u);
  const auto* ptr = find(2, Ptr(kInstance));
  ASSERT_NE(ptr, nullptr);
  EXPECT_EQ(ptr->Expires, t0_ + 86400s);
  EXPECT_EQ(services(t0_ + 86399s).size(), 1u);
  // A record is already out at its exact expiry time, not one moment later. DropExpired uses the
  // same boundary below.
  EXPECT_TRUE(services(t0_ + 86400s).empty());

  std::size_t bytes = cache_.RecordBytes();
  // A TTL of 0 withdraws a record. The strings must be those that were announced, because the data
  // is part of the key and other strings would name a different record.
  auto goodbye = Txt(kInstance, Agent{}.Txt, 0);
  accept(Response({goodbye}), 2, t0_ + 5s);
  EXPECT_EQ(find(2, goodbye), nullptr);
  EXPECT_EQ(cache_.Size(), 3u);
  EXPECT_LT(cache_.RecordBytes(), bytes);
  // The other three records are still valid, but without its text record the service is no longer
  // listed.
  EXPECT_TRUE(services(t0_ + 5s).empty());

  cache_.DropExpired(t0_ + 86399s);
  EXPECT_EQ(cache_.Size(), 3u);
  cache_.DropExpired(t0_ + 86400s);
  EXPECT_EQ(cache_.Size(), 0u);
  EXPECT_EQ(cache_.RecordBytes(), 0u);
}

TEST_F(CacheTest, CacheFlushShortensOlderCopiesOfTheSameInterface) {
  auto old = Txt(kInstance, {"a=1"});
  auto recent = Txt(kInstance, {"a=2"});
  accept(Response({old}), 2, t0_);
  accept(Response({old}), 3, t0_);
  // Arrives half a second before the flush at 2 s, and so is spared, while the copy from t0_ is
  // two seconds old by then and is cut short.
  accept(Response({recent}), 2, t0_ + 1500ms);
  auto fresh = Flushing(Txt(kInstance, {"a=3"}));
  auto fresh2 = Flushing(Txt(kInstance, {"a=4"}));
  accept(Response({fresh, fresh2}), 2, t0_ + 2s);

  // An outdated copy is not removed at once but gets one more second: flushed at 2 s, gone at 3 s.
  // The copy on interface 3 keeps its full 120 s, since a flush works only on the interface it
  // came in on.
  EXPECT_EQ(find(2, old)->Expires, t0_ + 3s);
  EXPECT_EQ(find(2, recent)->Expires, t0_ + 1500ms + 120s);
  EXPECT_EQ(find(3, old)->Expires, t0_ + 120s);
  // Records of one flushing set in one message leave each other alone.
  EXPECT_EQ(find(2, fresh)->Expires, t0_ + 2s + 120s);
  EXPECT_EQ(find(2, fresh2)->Expires, t0_ + 2s + 120s);

  // A flushing copy of a cached record replaces it with a fresh expiry.
  accept(Response({Flushing(old)}), 3, t0_ + 10s);
  EXPECT_EQ(find(3, old)->Expires, t0_ + 130s);
}

TEST_F(CacheTest, RecordCountBudget) {
  // Must come first: addresses of h.local. are kept only once a service names that host.
  accept(Response({Srv(kInstance, "h.local.", 4771)}));
  for (int n = 0; cache_.Size() < internal::kMaxRecords; ++n) {
    std::vector<DnsRecord> batch;
    // Batches of 200 stay below the limit of 256 records per message, and the second condition
    // ends the last batch exactly at the budget.
    for (int i = 0; i < 200 && cache_.Size() + batch.size() < internal::kMaxRecords; ++i) {
      // A running number gives each record an address of its own, for example k = 300 gives
      // 10.0.1.44. A repeated address would refresh an entry instead of adding one, and the cache
      // would fill more slowly.
      int k = n * 200 + i;
      batch.push_back(
          Addr("h.local.", "10.0." + std::to_string(k / 256) + "." + std::to_string(k % 256)));
    }
    accept(Response(batch));
  }
  ASSERT_EQ(cache_.Size(), internal::kMaxRecords);

  // A full cache refuses new records, whatever their type, rather than push out old ones.
  accept(Response({Addr("h.local.", "10.99.0.1"), Txt(kInstance, {"a=1"})}), 2, t0_ + 1s);
  EXPECT_EQ(cache_.Size(), internal::kMaxRecords);
  EXPECT_EQ(find(2, Addr("h.local.", "10.99.0.1")), nullptr);

  auto repeat = Addr("h.local.", "10.0.0.1", 500);
  accept(Response({repeat}), 2, t0_ + 1s);
  ASSERT_NE(find(2, repeat), nullptr);
  EXPECT_EQ(find(2, repeat)->Received, t0_ + 1s);
  EXPECT_EQ(find(2, repeat)->Expires, t0_ + 501s);
}

TEST_F(CacheTest, RecordByteBudget) {
  // Each record carries about 8 KB of text strings.
  auto big = [](int i, char fill) {
    // 32 strings of 250 bytes make 8000 bytes, and the number in the name makes each record a
    // separate entry.
    return Txt("t" + std::to_string(i) + "._quarnremote._tcp.local.",
               Strings(32, std::string(250, fill)));
  };
  int stored = 0;
  for (int i = 0; i < 400; ++i) {
    std::size_t before = cache_.Size();
    accept(Response({big(i, 'x')}));
    // The first refusal ends the filling, so stored is the number of records that fit and also the
    // number of the first that did not.
    if (cache_.Size() == before) break;
    ++stored;
  }
  EXPECT_GT(stored, 200);
  EXPECT_LT(stored, 400);
  EXPECT_LE(cache_.RecordBytes(), internal::kMaxRecordBytes);
  // Less than about one record's worth of room is left, so the refusal came from the budget and
  // not too early.
  EXPECT_GT(cache_.RecordBytes() + 8500, internal::kMaxRecordBytes);

  // Removing one makes room for another.
  accept(Response({big(stored, 'y')}));
  EXPECT_EQ(find(2, big(stored, 'y')), nullptr);
  // Two are withdrawn because the new name, with its three-digit number, is longer than those of
  // t0 and t1. The room left by one alone might fall just short.
  for (int i = 0; i < 2; ++i) {
    auto gone = big(i, 'x');
    gone.TTL = 0;
    accept(Response({gone}));
  }
  accept(Response({big(stored, 'y')}));
  EXPECT_NE(find(2, big(stored, 'y')), nullptr);
}

TEST_F(CacheTest, NewPointersAndServicesAskForMore) {
  accept(Response({Ptr(kInstance)}));
  EXPECT_TRUE(cache_.QuerySoon());
  // The flag stays set until it is cleared, so without this the next check could not tell a new
  // request from the old one.
  cache_.ClearQuerySoon();
  // The pointer is known by now, and a text record alone is no reason to ask again.
  accept(Response({Ptr(kInstance), Txt(kInstance, {"a=1"})}));
  EXPECT_FALSE(cache_.QuerySoon());
  // A new service record names a host whose addresses may still be needed, so it calls for another
  // ask.
  accept(Response({Srv(kInstance, "h.local.", 1)}));
  EXPECT_TRUE(cache_.QuerySoon());
}

TEST_F(CacheTest, ServicesNeedAPortATextRecordAndAnAddress) {
  // Each case spoils one thing that a service needs and leaves the rest in order, so an empty list
  // can be put down to that one thing.
  struct Case {
    const char* Name;
    std::vector<DnsRecord> Records;
  } cases[] = {
      {"SRV port 0", Records(Agent{.Port = 0})},
      {"no TXT",
       {Ptr(kInstance), Srv(kInstance, "office.local.", 4771), Addr("office.local.", "10.0.0.1")}},
      {"no SRV", {Ptr(kInstance), Txt(kInstance, {"a=1"}), Addr("office.local.", "10.0.0.1")}},
      {"no usable address", Records(Agent{.Addresses = {"127.0.0.1", "169.254.0.9"}})},
      {"link-local on interface 0", Records(Agent{.Addresses = {"fe80::1"}})},
      {"control character in the host", Records(Agent{.Host = "off\x01ice.local."})},
  };
  for (const auto& c : cases) {
    internal::RecordCache fresh;
    // Received on interface 0, which cannot serve as the zone of a link-local address. The same
    // kind of address is listed when it arrives on interface 2.
    fresh.Accept(Response(c.Records), 0, t0_);
    EXPECT_TRUE(fresh.Services(t0_, [](std::uint32_t) { return std::vector<Prefix>{}; }).empty())
        << c.Name;
  }
}

TEST_F(CacheTest, TextKeys) {
  // A TXT string holds at most 255 bytes, so the longest limits are checked
  // on the value rule itself.
  std::string e256;
  // Each of these characters takes two bytes in UTF-8, so 256 of them are 512 bytes. They pass,
  // which shows that the limit counts characters and not bytes.
  for (int i = 0; i < 256; ++i) e256 += "\u00e9";
  EXPECT_TRUE(internal::validText(e256, 256));
  EXPECT_FALSE(internal::validText(e256 + "e", 256));
  EXPECT_TRUE(internal::validText("", 256));
  // Rejected are not only the ASCII control characters but also U+0085 and invisible format
  // characters such as the soft hyphen.
  EXPECT_FALSE(internal::validText("a\u0085b", 256));
  EXPECT_FALSE(internal::validText("a\u00adb", 256));
  EXPECT_FALSE(internal::validText("a\x7f", 256));
  // A bad value becomes empty as a whole; the offending character is not just cut out.
  EXPECT_EQ(internal::textField("a\u202eb", 256), "");

  // Field is a pointer to member, so one table can check different fields of the service. An empty
  // Want means the value was refused or is not there.
  struct Case {
    const char* Name;
    Strings Txt;
    std::string Service::*Field;
    std::string Want;
  } cases[] = {
      {"user with a zero-width space", {"user=a\u200bb"}, &Service::Username, ""},
      {"user in invalid UTF-8", {"user=a\xff"}, &Service::Username, ""},
      {"key in capitals", {"USER=bob"}, &Service::Username, "bob"},
      {"later value wins", {"user=a", "user=b"}, &Service::Username, "b"},
      {"string without =", {"user", "flag"}, &Service::Username, ""},
      {"value with =", {"user=a=b"}, &Service::Username, "a=b"},
      {"version of 128 characters",
       {"version=" + std::string(128, '1')},
       &Service::Version,
       std::string(128, '1')},
      {"version of 129 characters", {"version=" + std::string(129, '1')}, &Service::Version, ""},
      {"quarn-id of 65 characters", {"quarn-id=" + std::string(65, 'q')}, &Service::QuarnID, ""},
      {"quarn-id", {"quarn-id=abc-def"}, &Service::QuarnID, "abc-def"},
      {"desc0 and desc1 before description",
       {"description=ignored", "desc0=Front ", "desc1=desk"},
       &Service::Description,
       "Front desk"},
      {"desc parts of 101 characters",
       {"desc0=" + std::string(50, 'd'), "desc1=" + std::string(50, 'd'), "desc2=d"},
       &Service::Description,
       ""},
      {"description alone", {"description=Lab", "desc0="}, &Service::Description, "Lab"},
      {"valid host replaces the SRV target", {"host=Office-PC"}, &Service::Hostname, "Office-PC"},
      {"invalid host keeps the SRV target", {"host=a\tb"}, &Service::Hostname, "office.local"},
  };
  for (const auto& c : cases) {
    auto s = serviceWith(c.Txt);
    // A refused text value empties its own field but must not cost the whole service its place in
    // the list.
    ASSERT_TRUE(s) << c.Name;
    EXPECT_EQ((*s).*c.Field, c.Want) << c.Name;
  }

  // Numbers too large for the field, even for 64 bits, become 255 instead of wrapping: 300 would
  // otherwise turn into 44. Leading zeros are fine, while a sign, letters or an empty value give
  // 0.
  struct Protocol {
    const char* Value;
    std::uint8_t Want;
  } protocols[] = {{"protocol=48", 48},   {"protocol=0048", 48},
                   {"protocol=300", 255}, {"protocol=99999999999999999999", 255},
                   {"protocol=abc", 0},   {"protocol=", 0},
                   {"protocol=+5", 0},    {"protocol=-1", 0},
                   {"other=1", 0}};
  for (const auto& p : protocols) {
    auto s = serviceWith({p.Value});
    ASSERT_TRUE(s) << p.Value;
    EXPECT_EQ(s->Protocol, p.Want) << p.Value;
  }
}

TEST_F(CacheTest, OneComputerOnTwoInterfacesIsOneService) {
  prefixes_[3] = {*Prefix::Parse("10.0.0.0/8")};
  // Interface 3 is heard first on purpose: the merged entry still takes the lower index, 2, so the
  // order of arrival does not matter.
  accept(Announcement(Agent{.Addresses = {"192.168.1.7", "fe80::1"}}), 3);
  accept(Announcement(Agent{.Addresses = {"192.168.1.7", "10.0.0.7"}}), 2);
  // Another computer with the same instance name but another identity.
  accept(Announcement(Agent{
             .Host = "other.local.", .Txt = {"quarn-id=zzz-zzz"}, .Addresses = {"192.168.1.9"}}),
         4);
  auto list = services();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].InterfaceIndex, 2u);
  // The shared address appears once, and the link-local one keeps the zone of interface 3, where
  // it was heard, although the entry belongs to interface 2.
  EXPECT_EQ(list[0].IPs, (Strings{"10.0.0.7", "192.168.1.7", "fe80::1%3"}));
  EXPECT_EQ(list[1].InterfaceIndex, 4u);
  EXPECT_EQ(list[1].QuarnID, "zzz-zzz");

  // The first entry's family fields cover what the others added.
  internal::RecordCache two;
  two.Accept(Announcement(Agent{.Addresses = {"192.168.1.7"}}), 3, t0_);
  two.Accept(Announcement(Agent{.Addresses = {"2001:db8::7"}}), 2, t0_);
  list = two.Services(t0_, [](std::uint32_t) { return std::vector<Prefix>{}; });
  ASSERT_EQ(list.size(), 1u);
  // Addresses from the other interface are appended, not ranked again: interface 2 had only
  // 2001:db8::7, so that one stays in front of the private IPv4 address. IPv4 is then filled from
  // the appended one.
  EXPECT_EQ(list[0].IPs, (Strings{"2001:db8::7", "192.168.1.7"}));
  EXPECT_EQ(list[0].IPv6, "2001:db8::7");
  EXPECT_EQ(list[0].IPv4, "192.168.1.7");
}

TEST_F(CacheTest, ServicesAreSortedByNameAndBounded) {
  Agent many{.Instance = "b._quarnremote._tcp.local.", .Host = "b.local."};
  many.Addresses.clear();
  // 40 addresses are more than a service may list, so the surplus is cut off below.
  for (int i = 0; i < 40; ++i) many.Addresses.push_back("10.0.1." + std::to_string(i + 1));
  accept(Response(Records(many)));
  accept(Announcement(Agent{.Instance = "C._quarnremote._tcp.local.", .Host = "c.local."}));
  accept(Announcement(Agent{.Instance = "a._quarnremote._tcp.local.", .Host = "a.local."}));
  auto list = services();
  ASSERT_EQ(list.size(), 3u);
  // Sorting compares bytes, so a capital C comes before a small a, although names are matched
  // without regard to case elsewhere.
  EXPECT_EQ(list[0].Name, "C._quarnremote._tcp.local.");
  EXPECT_EQ(list[1].Name, "a._quarnremote._tcp.local.");
  EXPECT_EQ(list[2].Name, "b._quarnremote._tcp.local.");
  EXPECT_EQ(list[2].IPs.size(), internal::kMaxAddresses);

  // At most 256 services.
  internal::RecordCache crowded;
  // Four more than the limit. The surplus services are left out of the list, with no error.
  for (int i = 0; i < 260; ++i) {
    std::string n = std::to_string(i);
    crowded.Accept(Announcement(Agent{.Instance = "pc" + n + "._quarnremote._tcp.local.",
                                      .Host = "pc" + n + ".local."}),
                   2, t0_);
  }
  EXPECT_EQ(crowded.Services(t0_, [](std::uint32_t) { return std::vector<Prefix>{}; }).size(),
            internal::kMaxServices);
}

TEST_F(CacheTest, QuestionsAskForEveryNameOnceInMessagesOfEight) {
  for (int i = 0; i < 5; ++i) {
    std::string n = std::to_string(i);
    accept(Announcement(
        Agent{.Instance = "pc" + n + "._quarnremote._tcp.local.", .Host = "pc" + n + ".local."}));
  }
  // Names that differ only in letter case are asked once.
  accept(Response(
      {Ptr("PC0._quarnremote._tcp.local."), Srv("pc1._quarnremote._tcp.local.", "PC1.local.", 9)}));
  auto questions = cache_.Questions();
  // One question for the service type, five for instances and five for hosts. The respelled PC0
  // and PC1.local. add none.
  ASSERT_EQ(questions.size(), 11u);
  EXPECT_EQ(questions[0].Name.Text(), "_quarnremote._tcp.local.");
  EXPECT_EQ(questions[0].Type, kTypePTR);
  // The instances first, then the hosts.
  std::set<std::string> instances;
  std::set<std::string> hosts;
  for (std::size_t i = 1; i < questions.size(); ++i) {
    EXPECT_EQ(questions[i].Type, kTypeANY);
    (i <= 5 ? instances : hosts).insert(base::text::ToLower(questions[i].Name.Text()));
  }
  // Compared in lower case, because it does not matter which of two spellings is asked.
  EXPECT_EQ(instances,
            (std::set<std::string>{"pc0._quarnremote._tcp.local.", "pc1._quarnremote._tcp.local.",
                                   "pc2._quarnremote._tcp.local.", "pc3._quarnremote._tcp.local.",
                                   "pc4._quarnremote._tcp.local."}));
  EXPECT_EQ(hosts, (std::set<std::string>{"pc0.local.", "pc1.local.", "pc2.local.", "pc3.local.",
                                          "pc4.local."}));
  for (const auto& q : questions) EXPECT_EQ(q.Class, kClassIN);

  auto messages = internal::queryMessages(questions);
  // Eleven questions at no more than eight per message make two messages.
  ASSERT_EQ(messages.size(), 2u);
  std::vector<DnsQuestion> asked;
  for (const auto& bytes : messages) {
    auto m = ParseDnsMessage(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ID, 0);
    EXPECT_EQ(m->Flags, 0);
    EXPECT_LE(m->Questions.size(), internal::kMaxQuestions);
    EXPECT_TRUE(m->Answers.empty());
    asked.insert(asked.end(), m->Questions.begin(), m->Questions.end());
  }
  // Splitting must neither lose, repeat nor reorder a question.
  EXPECT_EQ(asked, questions);
}

TEST_F(CacheTest, InterfaceLossDropsItsRecords) {
  accept(Announcement(Agent{}), 2);
  accept(Announcement(Agent{}), 3);
  cache_.DropInterface(2);
  // Both interfaces held the same four records as separate entries, so dropping interface 2 leaves
  // the four of interface 3 untouched.
  EXPECT_EQ(cache_.Size(), 4u);
  auto list = services();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].InterfaceIndex, 3u);
}

}  // namespace
}  // namespace quarn::discovery
