/*
 * Turns an address as typed or stored into one normal text, so that two spellings of the same host
 * and port compare equal. Address trims the text, lets splitHostPort separate the port and
 * canonicalIP rewrite an IP host, and lower-cases a host that is not an IP address.
 * SuccessfulAddress uses that text only for comparing; the list keeps the entries' own spelling.
 */
#include "internal/windowstate/address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quarn::windowstate {

namespace {

struct HostPort {
  std::string_view Host;
  std::string_view Port;
};

// Splits "host:port" and "[host]:port"; a missing port, a bare IPv6 address
// or stray brackets do not split.
std::optional<HostPort> splitHostPort(std::string_view s) {
  std::size_t i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  // A colon was found, so s is not empty and front() is valid.
  if (s.front() == '[') {
    std::size_t end = s.find(']');
    // The closing bracket must stand right before the last colon. In "[fe80::1]" that colon is at
    // 6 and the bracket at 8, so nothing splits and Address takes the default port.
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    // Without this test "fe80::1" would split into host "fe80:" and port "1".
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (s.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{host, s.substr(i + 1)};
}

// The canonical text of an IP address, or nothing when `s` is not one. An
// IPv4-mapped IPv6 address is written as IPv4.
std::optional<std::string> canonicalIP(std::string_view s) {
  std::string text(s);
  // inet_pton stops at the first NUL, so an address followed by a NUL and more text would
  // otherwise pass as that address.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  if (::inet_pton(AF_INET, text.c_str(), b.data()) == 1) {
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::nullopt;
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), b.begin())) {
    return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  std::array<unsigned, 8> g{};
  for (int n = 0; n < 8; ++n) g[n] = (b[2 * n] << 8) | b[2 * n + 1];
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int best = -1, best_len = 0;
  for (int n = 0; n < 8;) {
    if (g[n] != 0) {
      ++n;
      continue;
    }
    int m = n;
    while (m < 8 && g[m] == 0) ++m;
    // For 2001:db8:0:1:0:0:0:1 the run at group 2 has length 1 and is passed over; the run at 4
    // has length 3 and wins. The strict comparison keeps the first of equal runs.
    if (m - n > best_len && m - n >= 2) {
      best = n;
      best_len = m - n;
    }
    n = m;
  }
  std::string out;
  for (int n = 0; n < 8; ++n) {
    if (n == best) {
      out += "::";
      // The loop's own ++n steps over the last group of the run.
      n += best_len - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", g[n]);
  }
  return out;
}

}  // namespace

std::string Address(std::string_view text) {
  std::string_view t = base::text::TrimSpace(text);
  std::string_view host, port;
  if (auto hp = splitHostPort(t)) {
    host = hp->Host;
    port = hp->Port;
  } else {
    host = t;
    if (host.starts_with('[')) host.remove_prefix(1);
    if (host.ends_with(']')) host.remove_suffix(1);
    port = kDefaultPort;
  }
  std::string h;
  if (auto ip = canonicalIP(host)) {
    h = std::move(*ip);
  } else {
    h = base::text::ToLower(host);
    if (h.ends_with('.')) h.pop_back();
  }
  // A colon left in the host would blur where the port begins, hence the brackets.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

std::vector<std::string> SuccessfulAddress(const std::vector<std::string>& list,
                                           std::string_view address, bool ok) {
  std::string_view trimmed = base::text::TrimSpace(address);
  if (!ok || trimmed.empty()) return list;
  std::vector<std::string> out{std::string(trimmed)};
  const std::string normal = Address(trimmed);
  for (const std::string& old : list) {
    // The new address already fills one place, so at most four old entries follow it.
    if (out.size() >= kMaxRecentAddresses) break;
    if (Address(old) != normal) out.push_back(old);
  }
  return out;
}

}  // namespace quarn::windowstate
