/*
 * Checks the DNS codec from both sides. One test encodes a full agent announcement and expects the
 * parser to return an equal message, and another feeds the parser bytes laid out by hand, so that
 * an error shared by encoder and parser cannot hide. The last two go through inputs that have to
 * be refused, with values right at a limit next to those just beyond it. Handmade bodies go behind
 * a twelve-byte header, which is why their name pointers count from 12.
 */
#include "internal/discovery/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/discovery/discovery_test_util.h"

namespace quarn::discovery {
namespace {

using testing::Name;

// Header of a response with one answer, then the bytes given.
base::Bytes withHeader(std::uint16_t questions, std::uint16_t answers, base::Bytes body) {
  // Flags 0x8400 mark an authoritative response. Each count fills only its low byte, so the helper
  // is good for up to 255 entries, and the last two sections stay empty.
  base::Bytes b = {
      0, 0, 0x84, 0, 0, static_cast<std::uint8_t>(questions), 0, static_cast<std::uint8_t>(answers),
      0, 0, 0,    0};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(DnsTest, AnnouncementRoundTripsWithCompressedNames) {
  DnsMessage m;
  m.ID = 7;
  m.Flags = kFlagResponse;
  m.Questions = {{Name("_quarnremote._tcp.local."), kTypePTR, kClassIN | kUnicastResponseBit}};
  m.Answers = testing::Records(testing::Agent{.Addresses = {"192.168.1.7", "fd00::7"}});
  // Index 1 is the SRV record. The PTR before it keeps a plain class, so the checks below see the
  // flush bit both set and clear.
  m.Answers[1] = testing::Flushing(m.Answers[1]);
  // The codec has no typed body for 47, so this record covers the raw path in both directions.
  m.Additionals = {DnsRecord{Name("office.local."), 47, kClassIN, 120, RawData{{1, 2, 3}}}};
  auto bytes = EncodeDnsMessage(m);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  auto back = ParseDnsMessage(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->Answers[1].CacheFlush());
  EXPECT_FALSE(back->Answers[0].CacheFlush());
  EXPECT_EQ(back->Questions[0].Class & kUnicastResponseBit, kUnicastResponseBit);

  // Every repeated suffix is a two-byte pointer: the service type, the
  // instance name and the host name are each written out once.
  std::string text(bytes->begin(), bytes->end());
  // First and last occurrence agree when a label is written once. The search minds case, so
  // "Office" of the instance and "office" of the host are counted apart.
  for (const char* label : {"_quarnremote", "Office", "office"}) {
    EXPECT_EQ(text.find(label), text.rfind(label)) << label;
  }
}

TEST(DnsTest, ReadsHandWrittenPointersAndTypedBodies) {
  // Answer 1: PTR "_q._tcp.local." -> "A" + pointer to the owner. Answer 2:
  // SRV owned by a pointer to answer 1's target, target "h" + pointer to
  // "local.". Answer 3: TXT with an empty string and "k=v".
  base::Bytes body = {2,    '_',      'q',  4,        '_',  't',  'c', 'p', 5,    'l', 'o', 'c',
                      'a',  'l',      0,                                              // at 12
                      0,    kTypePTR, 0x80, 1,        0,    0,    0,   120, 0,    4,  //
                      1,    'A',      0xC0, 12,                                       // at 37
                      0xC0, 37,       0,    kTypeSRV, 0,    1,    0,   0,   0,    120, 0,   10,  //
                      0,    1,        0,    2,        0x12, 0x9B, 1,   'h', 0xC0, 20,            //
                      0xC0, 37,       0,    kTypeTXT, 0,    1,    0,   0,   0,    120, 0,   5,   //
                      0,    3,        'k',  '=',      'v',                                       //
                      0xFF, 0xFF};  // ignored
  // The owner starts at 12 and takes 15 bytes; ten more for type, class, TTL and length put the
  // PTR body at 37. Reading the name at 37 gives "A" and then jumps on to 12, so answers 2 and 3
  // follow two pointers in a row. Offset 20 is the "local" label inside the first owner.
  auto m = ParseDnsMessage(withHeader(0, 3, body));
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Answers.size(), 3u);
  EXPECT_TRUE(m->Response());
  EXPECT_EQ(m->Answers[0].Name.Text(), "_q._tcp.local.");
  EXPECT_TRUE(m->Answers[0].CacheFlush());
  EXPECT_EQ(std::get<PtrData>(m->Answers[0].Data).Target.Text(), "A._q._tcp.local.");
  EXPECT_EQ(m->Answers[1].Name.Text(), "A._q._tcp.local.");
  const auto& srv = std::get<SrvData>(m->Answers[1].Data);
  EXPECT_EQ(srv.Priority, 1);
  EXPECT_EQ(srv.Weight, 2);
  // 0x129B, high byte first: 18 * 256 + 155.
  EXPECT_EQ(srv.Port, 4763);
  EXPECT_EQ(srv.Target.Text(), "h.local.");
  EXPECT_EQ(std::get<TxtData>(m->Answers[2].Data).Strings, (std::vector<std::string>{"", "k=v"}));
}

TEST(DnsTest, RefusesBrokenMessages) {
  // Owner "h.", type, class and a TTL of 9: eleven bytes, everything before the body length.
  const base::Bytes a_record_head = {1, 'h', 0, 0, kTypeA, 0, 1, 0, 0, 0, 9};
  // Writes a length that matches the bytes given, so the three- and five-byte cases fail on the
  // address size and not on a body cut short.
  auto a_record = [&](base::Bytes rdata) {
    base::Bytes b = a_record_head;
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
    return b;
  };
  // Each label costs 64 bytes on the wire, so the fourth brings the name to 1 + 4 * 64 = 257 and
  // is refused.
  base::Bytes too_long;
  for (int i = 0; i < 5; ++i) {
    too_long.push_back(63);
    too_long.insert(too_long.end(), 63, 'x');
  }
  too_long.push_back(0);
  // A complete type and class follow, leaving the name's length as the only reason to refuse.
  too_long.insert(too_long.end(), {0, 1, 0, 1});
  // Each entry breaks one rule. The name is printed on failure, since the loop below has a single
  // expectation for all of them.
  struct Case {
    const char* Name;
    base::Bytes Data;
  } cases[] = {
      {"header cut", {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"counted record missing", withHeader(0, 1, {})},
      {"name past the end", withHeader(1, 0, {5, 'a', 'b'})},
      {"pointer to itself", withHeader(1, 0, {0xC0, 12, 0, 1, 0, 1})},
      {"pointer past the end", withHeader(1, 0, {0xC0, 200, 0, 1, 0, 1})},
      {"pointer cut", withHeader(1, 0, {0xC0})},
      {"extended label type", withHeader(1, 0, {0x41, 'a', 0, 0, 1, 0, 1})},
      {"name beyond 255 bytes", withHeader(1, 0, too_long)},
      {"question cut", withHeader(1, 0, {1, 'a', 0, 0, 1, 0})},
      {"A of three bytes", withHeader(0, 1, a_record({10, 0, 0}))},
      {"A of five bytes", withHeader(0, 1, a_record({10, 0, 0, 1, 2}))},
      {"body past the end", withHeader(0, 1,
                                       [&] {
                                         auto b = a_record({10, 0, 0, 1});
                                         // Index 12 is the low byte of the body length, behind the
                                         // eleven-byte head and the high byte. It now promises
                                         // nine bytes where four follow.
                                         b[12] = 9;
                                         return b;
                                       }())},
      {"PTR shorter than its length",
       withHeader(0, 1, {1, 'p', 0, 0, kTypePTR, 0, 1, 0, 0, 0, 9, 0, 4, 1, 'x', 0, 0})},
      {"PTR name past its length",
       withHeader(0, 1, {1, 'p', 0, 0, kTypePTR, 0, 1, 0, 0, 0, 9, 0, 2, 1, 'x', 0})},
      {"SRV cut", withHeader(0, 1, {1, 's', 0, 0, kTypeSRV, 0, 1, 0, 0, 0, 9, 0, 3, 0, 0, 0})},
      {"TXT string past its length",
       withHeader(0, 1, {1, 't', 0, 0, kTypeTXT, 0, 1, 0, 0, 0, 9, 0, 2, 5, 'a'})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseDnsMessage(c.Data)) << c.Name;
  }
}

TEST(DnsTest, EncoderRefusesWhatCannotBeWritten) {
  // Wraps one answer in an otherwise empty message, so a refusal can come only from that record.
  auto record = [](DnsName name, std::uint16_t type, RecordData data) {
    DnsMessage m;
    m.Answers.push_back(DnsRecord{std::move(name), type, kClassIN, 1, std::move(data)});
    return m;
  };
  // Four full labels need 1 + 4 * 64 = 257 bytes, two over the limit. The name below has a last
  // label of 61 and needs 1 + 3 * 64 + 62 = 255, the longest that fits.
  DnsName long_name;
  for (int i = 0; i < 4; ++i) long_name.Labels.push_back(std::string(63, 'x'));
  DnsName max_name;
  for (int i = 0; i < 3; ++i) max_name.Labels.push_back(std::string(63, 'x'));
  max_name.Labels.push_back(std::string(61, 'x'));
  ASSERT_EQ(max_name.WireLength(), 255u);

  EXPECT_FALSE(EncodeDnsMessage(record(DnsName{{"a", ""}}, kTypeA, AData{})));
  EXPECT_FALSE(EncodeDnsMessage(record(DnsName{{std::string(64, 'a')}}, kTypeA, AData{})));
  EXPECT_FALSE(EncodeDnsMessage(record(long_name, kTypeA, AData{})));
  EXPECT_TRUE(EncodeDnsMessage(record(max_name, kTypeA, AData{})));
  // A string's length is a single byte, so 255 is the last size that can be written.
  EXPECT_FALSE(EncodeDnsMessage(record(Name("a."), kTypeTXT, TxtData{{std::string(256, 'v')}})));
  EXPECT_TRUE(EncodeDnsMessage(record(Name("a."), kTypeTXT, TxtData{{std::string(255, 'v')}})));
  // The body is sound by itself; it is refused because the record says A and not PTR.
  EXPECT_FALSE(EncodeDnsMessage(record(Name("a."), kTypeA, PtrData{Name("b.")})));
  EXPECT_FALSE(DnsName::FromText("a..b."));
  // The root is a name without labels, not an empty label, so it is accepted where "a..b." is not.
  EXPECT_EQ(DnsName::FromText(".")->Labels.size(), 0u);
}

}  // namespace
}  // namespace quarn::discovery
