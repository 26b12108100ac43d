// The browser's own parts: the bounded record cache with its acceptance
// rules, the questions it asks, the service list it builds from the cache,
// and the check of where a datagram came from.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/stream.h"
#include "internal/discovery/dns.h"
#include "internal/discovery/ip.h"
#include "internal/discovery/network.h"
#include "internal/discovery/service.h"

namespace quarn::discovery::internal {

inline constexpr std::string_view kServiceType = "_quarnremote._tcp.local.";
inline constexpr std::string_view kInstanceSuffix = "._quarnremote._tcp.local.";

inline constexpr std::size_t kMinDatagram = 12;
inline constexpr std::size_t kMaxDatagram = 9000;
inline constexpr std::size_t kMaxSectionRecords = 256;
inline constexpr std::size_t kMaxRecords = 4096;
inline constexpr std::size_t kMaxRecordBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kRecordOverhead = 128;
inline constexpr std::chrono::seconds kMaxTTL{86400};
inline constexpr std::chrono::seconds kFlushDelay{1};
inline constexpr std::size_t kMaxAddresses = 32;
inline constexpr std::size_t kMaxServices = 256;
inline constexpr std::size_t kMaxQuestions = 8;
inline constexpr int kMaxAddrKeys = 32;  // addr0 to addr31

// An announced text is kept when it is valid UTF-8 of at most `limit`
// characters without control or format characters.
bool validText(std::string_view s, std::size_t limit);
// The text when valid, else empty: an invalid value is never shortened.
std::string textField(std::string_view s, std::size_t limit);

// Records that differ only in the letter case of a name share a key.
struct CacheKey {
  std::uint32_t Iface = 0;
  std::string Name{};  // owner name in lower case
  std::uint16_t Type = 0;
  std::string BodyHash{};  // hexadecimal SHA-256 of the body's text form

  auto operator<=>(const CacheKey&) const = default;
  // "iface|name|type|hash".
  std::string Text() const;
};

struct CachedRecord {
  std::size_t Bytes = 0;  // charge against the byte budget
  DnsRecord Resource{};
  std::uint32_t Iface = 0;
  base::SteadyTime Expires{};
  base::SteadyTime Received{};
};

// The text form of a record body that keys and charges it: lower-case target
// for PTR; "priority|weight|port|target" for SRV; the address for A and
// AAAA; the strings, each after its length, for TXT.
std::string bodyText(const DnsRecord& r);
CacheKey rrKey(std::uint32_t iface, const DnsRecord& r);

// Prefixes of the interface a service was found on; none when unknown.
using PrefixLookup = std::function<std::vector<Prefix>(std::uint32_t iface)>;

// The records a browser keeps. Owned by one thread; not locked.
class RecordCache {
 public:
  // Takes the relevant records of one datagram received on `iface`.
  void Accept(base::ByteView datagram, std::uint32_t iface, base::SteadyTime now);
  // Drops every record whose expiry is not after `now`.
  void DropExpired(base::SteadyTime now);
  // Drops every record received on an interface.
  void DropInterface(std::uint32_t iface);

  // The questions to ask: the service type (PTR), then the targets of the
  // cached PTR and SRV records (ANY), each name once.
  std::vector<DnsQuestion> Questions() const;
  // The service list at `now`, sorted and merged.
  std::vector<Service> Services(base::SteadyTime now, const PrefixLookup& prefixes) const;

  // Set when a PTR or SRV record was newly cached.
  bool QuerySoon() const { return query_soon_; }
  void ClearQuerySoon() { query_soon_ = false; }

  std::size_t Size() const { return records_.size(); }
  std::size_t RecordBytes() const { return record_bytes_; }
  const std::map<CacheKey, CachedRecord>& Records() const { return records_; }

 private:
  void accept(const DnsRecord& r, std::uint32_t iface, base::SteadyTime now);
  void drop(std::map<CacheKey, CachedRecord>::iterator it);

  std::map<CacheKey, CachedRecord> records_;
  std::size_t record_bytes_ = 0;
  bool query_soon_ = false;
};

// Query messages of at most eight questions, identifier 0, flags clear.
std::vector<base::Bytes> queryMessages(const std::vector<DnsQuestion>& questions);

// A datagram sent to the mDNS group, or to us from an address on the
// receiving interface's own subnets.
bool localMDNSResponse(const IPAddr& source, const std::optional<IPAddr>& destination,
                       std::uint32_t iface, Network& net);

}  // namespace quarn::discovery::internal
