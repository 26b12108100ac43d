/*
 * Keeps a bounded cache of mDNS records per interface and derives the next queries from it. Accept
 * checks a datagram, picks the records that concern the service and passes them to accept, which
 * stores or refreshes them; Questions then walks the cache, and queryMessages packs the result
 * into datagrams. Storing and dropping both adjust record_bytes_, which has to stay the sum of the
 * charges of the records held. Names are compared in lower case throughout. Nothing here takes a
 * lock or reads the clock, so callers pass the time in and must not overlap calls that change one
 * cache.
 */
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/x509.h"
#include "internal/discovery/mdns_internal.h"

namespace quarn::discovery::internal {

namespace {

std::string lowerText(const DnsName& name) { return base::text::ToLower(name.Text()); }

// Reads a 16-bit big-endian number, so the bytes 01 02 give 258. Both bytes must lie inside the
// view; nothing is checked here.
std::size_t sectionCount(base::ByteView d, std::size_t at) {
  return (std::size_t{d[at]} << 8) | d[at + 1];
}

bool relevantType(std::uint16_t type) {
  return type == kTypePTR || type == kTypeSRV || type == kTypeTXT || type == kTypeA ||
         type == kTypeAAAA;
}

}  // namespace

// The limit counts code points, not bytes. Empty text passes.
bool validText(std::string_view s, std::size_t limit) {
  return base::text::ValidUTF8(s) && base::text::RuneCount(s) <= limit &&
         !base::text::HasControlOrFormat(s);
}

// Text that fails is replaced by an empty string as a whole, never shortened to fit.
std::string textField(std::string_view s, std::size_t limit) {
  return validText(s, limit) ? std::string(s) : std::string();
}

std::string CacheKey::Text() const {
  return fmt::format("{}|{}|{}|{}", Iface, Name, Type, BodyHash);
}

// Equal data has to give equal text, because the cache key is a hash of it. Host names are lowered
// so that a change of case does not make a second record.
std::string bodyText(const DnsRecord& r) {
  if (const auto* p = std::get_if<PtrData>(&r.Data)) return lowerText(p->Target);
  if (const auto* s = std::get_if<SrvData>(&r.Data)) {
    return fmt::format("{}|{}|{}|{}", s->Priority, s->Weight, s->Port, lowerText(s->Target));
  }
  if (const auto* a = std::get_if<AData>(&r.Data)) return IPAddr::V4(a->Address).String();
  if (const auto* a = std::get_if<AaaaData>(&r.Data)) return IPAddr::V6(a->Address).String();
  if (const auto* t = std::get_if<TxtData>(&r.Data)) {
    std::string out;
    // The length in front keeps the string boundaries: "ab","c" gives "2:ab1:c", while "a","bc"
    // gives "1:a2:bc".
    for (const auto& s : t->Strings) out += fmt::format("{}:{}", s.size(), s);
    return out;
  }
  const auto& raw = std::get<RawData>(r.Data).Data;
  return base::text::LowerHex(raw);
}

// The TTL and the class stay out of the key, so a repeat with a new TTL, or a goodbye with TTL 0,
// finds the record it refers to. An SRV record with another port is a separate entry.
CacheKey rrKey(std::uint32_t iface, const DnsRecord& r) {
  return CacheKey{iface, lowerText(r.Name), r.Type,
                  base::x509::Sha256Hex(base::AsBytes(bodyText(r)))};
}

void RecordCache::Accept(base::ByteView datagram, std::uint32_t iface, base::SteadyTime now) {
  if (datagram.size() < kMinDatagram || datagram.size() > kMaxDatagram) return;
  std::size_t counts = 0;
  // Offsets 4, 6, 8 and 10 hold the four section counts of the DNS header. They are added up
  // before parsing, so a message that claims too many records is refused cheaply.
  for (std::size_t at = 4; at < 12; at += 2) counts += sectionCount(datagram, at);
  if (counts > kMaxSectionRecords) return;
  auto m = ParseDnsMessage(datagram);
  if (!m || !m->Response()) return;

  std::vector<const DnsRecord*> records;
  for (const auto* section : {&m->Answers, &m->Authorities, &m->Additionals}) {
    for (const auto& r : *section) records.push_back(&r);
  }

  // Address records count only for hosts that a service names.
  std::set<std::string> hosts;
  for (const auto& [key, cached] : records_) {
    if (const auto* s = std::get_if<SrvData>(&cached.Resource.Data))
      hosts.insert(lowerText(s->Target));
  }
  // This pass comes before any record is stored, so an address record is kept even when it stands
  // ahead of its SRV record in the same datagram.
  for (const auto* r : records) {
    const auto* s = std::get_if<SrvData>(&r->Data);
    if (s != nullptr && lowerText(r->Name).ends_with(kInstanceSuffix)) {
      hosts.insert(lowerText(s->Target));
    }
  }

  // Each owner and type is flushed once per datagram, which saves repeated scans.
  std::set<std::pair<std::string, std::uint16_t>> flushed;
  for (const auto* r : records) {
    // The top bit of the class is the cache-flush mark, not part of the class: 0x8001 counts as
    // class 1.
    if ((r->Class & 0x7FFF) != kClassIN || !relevantType(r->Type)) continue;
    std::string owner = lowerText(r->Name);
    bool relevant = false;
    switch (r->Type) {
      case kTypePTR:
        relevant = owner == kServiceType;
        break;
      case kTypeSRV:
      case kTypeTXT:
        relevant = owner.ends_with(kInstanceSuffix);
        break;
      default:
        relevant = hosts.contains(owner);
    }
    if (!relevant) continue;

    if (r->TTL == 0) {
      // A goodbye removes only the record with the same data on the same interface, at once.
      if (auto it = records_.find(rrKey(iface, *r)); it != records_.end()) drop(it);
      continue;
    }
    if (r->CacheFlush() && flushed.emplace(owner, r->Type).second) {
      // Older copies of a flushed set linger one second, so that a set
      // spread over several datagrams is not lost in between.
      for (auto it = records_.lower_bound(CacheKey{iface, owner, r->Type, ""});
           it != records_.end() && it->first.Iface == iface && it->first.Name == owner &&
           it->first.Type == r->Type;
           ++it) {
        // Records stored from this datagram have Received equal to `now` and are left alone. An
        // older copy that is repeated further on gets its full lifetime back in accept.
        if (now - it->second.Received > kFlushDelay) it->second.Expires = now + kFlushDelay;
      }
    }
    accept(*r, iface, now);
  }
}

void RecordCache::accept(const DnsRecord& r, std::uint32_t iface, base::SteadyTime now) {
  CacheKey key = rrKey(iface, r);
  std::size_t charge = r.Name.Text().size() + bodyText(r).size() + kRecordOverhead;
  auto it = records_.find(key);
  bool fresh = it == records_.end();
  // A full cache takes no new record and evicts none, but records it already holds can still be
  // refreshed.
  if (fresh && records_.size() >= kMaxRecords) return;
  std::size_t old = fresh ? 0 : it->second.Bytes;
  // The old charge is part of the total, so the subtraction cannot wrap. With 1000 bytes held,
  // replacing a charge of 100 by 120 gives 1020.
  if (record_bytes_ - old + charge > kMaxRecordBytes) return;
  // Set after both limits have passed, so a refused record does not call for a query.
  if (fresh && (r.Type == kTypePTR || r.Type == kTypeSRV)) query_soon_ = true;
  auto ttl = std::min<std::chrono::seconds>(std::chrono::seconds(r.TTL), kMaxTTL);
  CachedRecord rec{charge, r, iface, now + ttl, now};
  record_bytes_ = record_bytes_ - old + charge;
  if (fresh) {
    records_.emplace(std::move(key), std::move(rec));
  } else {
    it->second = std::move(rec);
  }
}

// Erasing invalidates the iterator, which is why the loops below fetch the next one first.
void RecordCache::drop(std::map<CacheKey, CachedRecord>::iterator it) {
  record_bytes_ -= it->second.Bytes;
  records_.erase(it);
}

void RecordCache::DropExpired(base::SteadyTime now) {
  for (auto it = records_.begin(); it != records_.end();) {
    auto next = std::next(it);
    if (it->second.Expires <= now) drop(it);
    it = next;
  }
}

void RecordCache::DropInterface(std::uint32_t iface) {
  for (auto it = records_.begin(); it != records_.end();) {
    auto next = std::next(it);
    if (it->second.Iface == iface) drop(it);
    it = next;
  }
}

std::vector<DnsQuestion> RecordCache::Questions() const {
  std::vector<DnsQuestion> out;
  std::set<std::string> seen;
  auto add = [&](const DnsName& name, std::uint16_t type) {
    // Longer names are left out, and the other questions are still asked.
    if (name.WireLength() > kMaxNameWireLength) return;
    // Repeats are judged by name alone. A name that is both an instance and a host is asked once,
    // which is enough because both ask for any type.
    if (!seen.insert(lowerText(name)).second) return;
    out.push_back(DnsQuestion{name, type, kClassIN});
  };
  add(*DnsName::FromText(kServiceType), kTypePTR);
  for (const auto& [key, cached] : records_) {
    if (const auto* p = std::get_if<PtrData>(&cached.Resource.Data)) add(p->Target, kTypeANY);
  }
  for (const auto& [key, cached] : records_) {
    if (const auto* s = std::get_if<SrvData>(&cached.Resource.Data)) add(s->Target, kTypeANY);
  }
  return out;
}

std::vector<base::Bytes> queryMessages(const std::vector<DnsQuestion>& questions) {
  std::vector<base::Bytes> out;
  // Each round takes at most kMaxQuestions; if that were 10, 25 questions would give messages of
  // 10, 10 and 5.
  for (std::size_t i = 0; i < questions.size(); i += kMaxQuestions) {
    DnsMessage m;
    auto end = std::min(questions.size(), i + kMaxQuestions);
    m.Questions.assign(questions.begin() + static_cast<std::ptrdiff_t>(i),
                       questions.begin() + static_cast<std::ptrdiff_t>(end));
    // Names come from parsed records, so encoding cannot fail; a message
    // that did would only be skipped.
    if (auto bytes = EncodeDnsMessage(m)) out.push_back(std::move(*bytes));
  }
  return out;
}

bool localMDNSResponse(const IPAddr& source, const std::optional<IPAddr>& destination,
                       std::uint32_t iface, Network& net) {
  if (!destination) return false;
  IPAddr dst = destination->WithZone({});
  static const IPAddr kGroup4 = *IPAddr::Parse("224.0.0.251");
  static const IPAddr kGroup6 = *IPAddr::Parse("ff02::fb");
  // These groups are link-local and routers do not forward them, so the source needs no check.
  if (dst == kGroup4 || dst == kGroup6) return true;
  if (dst.IsMulticast()) return false;
  if (iface == 0) return false;
  auto prefixes = net.InterfacePrefixes(iface);
  if (!prefixes) return false;
  IPAddr src = source.Unmap().WithZone({});
  for (const auto& p : *prefixes) {
    if (p.Contains(src)) return true;
  }
  return false;
}

}  // namespace quarn::discovery::internal
