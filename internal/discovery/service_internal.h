// Address rules and release comparison shared by the browser and Service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/discovery/ip.h"
#include "internal/discovery/service.h"

namespace quarn::discovery::internal {

// Worth dialling: not loopback, unspecified or multicast, and for IPv4 not
// link-local. IPv6 link-local addresses are usable (with a zone). An
// IPv4-mapped IPv6 address is judged as its IPv4 address.
bool usableIP(const IPAddr& ip);

// Stable sort, highest rank first: 10 + the longest prefix that contains the
// address, else 1 for IPv4 and 0 for IPv6; a text that is not an address
// ranks -1.
void orderIPs(std::vector<std::string>& ips, const std::vector<Prefix>& prefixes);

struct ReleaseParts {
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
};
// "1.2.3" or "1.2.3+anything"; exactly three decimal parts.
std::optional<ReleaseParts> releaseParts(std::string_view text);
// 1, -1 or 0; nullopt unless both are releases.
std::optional<int> compareReleases(std::string_view a, std::string_view b);
Newer direction(std::string_view release, std::uint8_t protocol, std::string_view local_release);

}  // namespace quarn::discovery::internal
