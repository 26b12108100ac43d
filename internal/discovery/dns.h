// The DNS messages of multicast DNS service discovery: a small codec for the
// record types the browser reads (PTR, SRV, TXT, A, AAAA) with name
// compression and the class bits of mDNS. Other record types pass through
// as raw bodies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::discovery {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kTypeANY = 255;

inline constexpr std::uint16_t kClassIN = 1;
// The top bit of a record's class asks receivers to flush older copies; the
// top bit of a question's class asks for a unicast answer.
inline constexpr std::uint16_t kCacheFlushBit = 0x8000;
inline constexpr std::uint16_t kUnicastResponseBit = 0x8000;

// Header flag of a response.
inline constexpr std::uint16_t kFlagResponse = 0x8000;

// Longest name on the wire, length bytes and final zero included.
inline constexpr std::size_t kMaxNameWireLength = 255;
inline constexpr std::size_t kMaxLabelLength = 63;

// A domain name as its labels; labels are bytes (mDNS names are UTF-8) and
// may hold any character, dots included.
struct DnsName {
  std::vector<std::string> Labels{};

  // The labels joined by "." with a trailing "."; "." for the root.
  std::string Text() const;
  // Bytes on the wire without compression.
  std::size_t WireLength() const;
  // Splits a dotted text (one trailing dot optional); labels cannot hold a
  // dot this way. Refuses empty labels and lengths beyond the wire limits.
  static base::Result<DnsName> FromText(std::string_view text);

  bool operator==(const DnsName&) const = default;
};

struct PtrData {
  DnsName Target{};
  bool operator==(const PtrData&) const = default;
};

struct SrvData {
  std::uint16_t Priority = 0;
  std::uint16_t Weight = 0;
  std::uint16_t Port = 0;
  DnsName Target{};
  bool operator==(const SrvData&) const = default;
};

struct TxtData {
  std::vector<std::string> Strings{};  // each at most 255 bytes
  bool operator==(const TxtData&) const = default;
};

struct AData {
  std::array<std::uint8_t, 4> Address{};
  bool operator==(const AData&) const = default;
};

struct AaaaData {
  std::array<std::uint8_t, 16> Address{};
  bool operator==(const AaaaData&) const = default;
};

// The body of a type this codec does not read, as it stood on the wire.
struct RawData {
  base::Bytes Data{};
  bool operator==(const RawData&) const = default;
};

using RecordData = std::variant<RawData, PtrData, SrvData, TxtData, AData, AaaaData>;

struct DnsQuestion {
  DnsName Name{};
  std::uint16_t Type = 0;
  std::uint16_t Class = kClassIN;  // with the unicast-response bit
  bool operator==(const DnsQuestion&) const = default;
};

struct DnsRecord {
  DnsName Name{};
  std::uint16_t Type = 0;
  std::uint16_t Class = kClassIN;  // with the cache-flush bit
  std::uint32_t TTL = 0;           // seconds
  // Parsed: the typed body for PTR, SRV, TXT, A and AAAA, RawData else.
  RecordData Data{};

  bool CacheFlush() const { return (Class & kCacheFlushBit) != 0; }
  bool operator==(const DnsRecord&) const = default;
};

struct DnsMessage {
  std::uint16_t ID = 0;
  std::uint16_t Flags = 0;
  std::vector<DnsQuestion> Questions{};
  std::vector<DnsRecord> Answers{};
  std::vector<DnsRecord> Authorities{};
  std::vector<DnsRecord> Additionals{};

  bool Response() const { return (Flags & kFlagResponse) != 0; }
  bool operator==(const DnsMessage&) const = default;
};

// Reads a whole message. Refuses a message cut short, a name that loops,
// runs past the message or grows beyond 255 bytes, a label type other than
// plain and pointer, and a known record type whose body does not fill its
// length exactly. Bytes after the last counted record are ignored.
base::Result<DnsMessage> ParseDnsMessage(base::ByteView data);

// Writes a message, compressing names (owner names and the targets of PTR
// and SRV). Refuses what cannot be written: empty or long labels, long names,
// long TXT strings, a body beyond 65535 bytes, more than 65535 entries in a
// section, and a typed body under another record type. A RawData body is
// written as it is under any type.
base::Result<base::Bytes> EncodeDnsMessage(const DnsMessage& m);

}  // namespace quarn::discovery
