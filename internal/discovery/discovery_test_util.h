// Announcements as agents send them, for the browser's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/discovery/dns.h"
#include "internal/discovery/ip.h"

namespace quarn::discovery::testing {

// A text that FromText refuses makes value() throw, so a mistyped name fails the test at once.
inline DnsName Name(const std::string& text) { return DnsName::FromText(text).value(); }

// The service type owns the record and the instance is its target, the reverse of Srv and Txt,
// where the instance is the owner.
inline DnsRecord Ptr(const std::string& instance, std::uint32_t ttl = 120) {
  return DnsRecord{Name("_quarnremote._tcp.local."), kTypePTR, kClassIN, ttl,
                   PtrData{Name(instance)}};
}

inline DnsRecord Srv(const std::string& instance, const std::string& host, std::uint16_t port,
                     std::uint32_t ttl = 120) {
  return DnsRecord{Name(instance), kTypeSRV, kClassIN, ttl, SrvData{0, 0, port, Name(host)}};
}

inline DnsRecord Txt(const std::string& instance, std::vector<std::string> strings,
                     std::uint32_t ttl = 120) {
  return DnsRecord{Name(instance), kTypeTXT, kClassIN, ttl, TxtData{std::move(strings)}};
}

// An A or AAAA record, by the address's family.
inline DnsRecord Addr(const std::string& host, const std::string& ip, std::uint32_t ttl = 120) {
  IPAddr a = *IPAddr::Parse(ip);
  // The family picks both the body and the record type, which have to agree or the encoder refuses
  // the record.
  if (a.Is4()) {
    return DnsRecord{Name(host), kTypeA, kClassIN, ttl,
                     AData{{a.Data()[0], a.Data()[1], a.Data()[2], a.Data()[3]}}};
  }
  AaaaData d;
  std::copy(a.Data(), a.Data() + 16, d.Address.begin());
  return DnsRecord{Name(host), kTypeAAAA, kClassIN, ttl, d};
}

// Works on its own copy, so the caller's record keeps its class. Class 1 becomes 0x8001.
inline DnsRecord Flushing(DnsRecord r) {
  r.Class |= kCacheFlushBit;
  return r;
}

inline base::Bytes Response(std::vector<DnsRecord> answers,
                            std::vector<DnsRecord> additionals = {}) {
  DnsMessage m;
  m.Flags = kFlagResponse | 0x0400;  // authoritative answer
  m.Answers = std::move(answers);
  m.Additionals = std::move(additionals);
  // value() throws, failing the test, when the message cannot be written.
  return EncodeDnsMessage(m).value();
}

// The defaults make a complete announcement, so a test sets just the fields it cares about.
// Instance and Host must be dotted names that Name accepts.
struct Agent {
  std::string Instance = "Office._quarnremote._tcp.local.";
  std::string Host = "office.local.";
  std::uint16_t Port = 4771;
  std::vector<std::string> Txt = {"version=0.70.1", "protocol=48", "quarn-id=abc-def"};
  std::vector<std::string> Addresses = {"192.168.1.7"};
  std::uint32_t TTL = 120;
};

// The whole announcement of one agent: PTR, SRV, TXT and address records.
inline std::vector<DnsRecord> Records(const Agent& a) {
  // The order is fixed: PTR at 0, SRV at 1, TXT at 2, then the addresses from 3 on. Tests pick
  // records by these indexes.
  std::vector<DnsRecord> out = {Ptr(a.Instance, a.TTL), Srv(a.Instance, a.Host, a.Port, a.TTL),
                                Txt(a.Instance, a.Txt, a.TTL)};
  for (const auto& ip : a.Addresses) out.push_back(Addr(a.Host, ip, a.TTL));
  return out;
}

inline base::Bytes Announcement(const Agent& a) { return Response(Records(a)); }

}  // namespace quarn::discovery::testing
