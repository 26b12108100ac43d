/*
 * Stores an address of either family in one 16-byte array with a flag telling which it is, and
 * converts it to and from text. An IPv4 address fills the first four bytes and leaves the rest
 * zero, which lets the defaulted comparison work on the whole array. The zone takes part in that
 * comparison but not in prefix matching. Prefix::Parse builds on IPAddr::Parse, and
 * Prefix::Contains compares the raw bytes.
 */
#include "internal/discovery/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quarn::discovery {

IPAddr IPAddr::V4(const std::array<std::uint8_t, 4>& b) {
  IPAddr ip;
  std::copy(b.begin(), b.end(), ip.bytes_.begin());
  return ip;
}

IPAddr IPAddr::V6(const std::array<std::uint8_t, 16>& b, std::string zone) {
  IPAddr ip;
  ip.is4_ = false;
  ip.bytes_ = b;
  ip.zone_ = std::move(zone);
  return ip;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  std::string zone;
  std::string_view host = text;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    host = text.substr(0, pct);
    // A bare trailing "%" is refused rather than read as an address without a zone.
    if (zone.empty()) return std::nullopt;
  }
  // An address is short; a zone (an interface name) may be longer.
  if (host.empty() || host.size() > 64) return std::nullopt;
  std::string s(host);
  if (zone.empty()) {
    std::array<std::uint8_t, 4> b4{};
    if (inet_pton(AF_INET, s.c_str(), b4.data()) == 1) return V4(b4);
  }
  if (s.find(':') == std::string::npos) return std::nullopt;
  std::array<std::uint8_t, 16> b6{};
  if (inet_pton(AF_INET6, s.c_str(), b6.data()) != 1) return std::nullopt;
  return V6(b6, std::move(zone));
}

bool IPAddr::Is4In6() const {
  if (is4_) return false;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes_.data(), kMapped, sizeof kMapped) == 0;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  // The last four bytes hold the IPv4 address; a zone on the mapped address is lost.
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IPAddr IPAddr::WithZone(std::string zone) const {
  IPAddr ip = *this;
  // On an IPv4 address the zone is silently ignored.
  if (!is4_) ip.zone_ = std::move(zone);
  return ip;
}

bool IPAddr::IsLoopback() const {
  if (is4_) return bytes_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kOne;
}

bool IPAddr::IsUnspecified() const {
  return std::all_of(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(Size()),
                     [](std::uint8_t b) { return b == 0; });
}

bool IPAddr::IsMulticast() const {
  if (is4_) return (bytes_[0] & 0xF0) == 0xE0;
  return bytes_[0] == 0xFF;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (is4_) return bytes_[0] == 169 && bytes_[1] == 254;
  // Ten bits are fixed: all of the first byte and the top two of the second, so fe80 to febf match
  // and fec0 does not.
  return bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

std::string IPAddr::String() const {
  if (is4_) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  std::string s;
  if (Is4In6()) {
    s = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    // The longest run of two or more zero groups becomes "::" (the first of
    // equal runs), as RFC 5952 writes it.
    std::array<unsigned, 8> groups{};
    for (int i = 0; i < 8; ++i) groups[i] = (unsigned{bytes_[2 * i]} << 8) | bytes_[2 * i + 1];
    int best = -1;
    // Starting at 1 means a run must have at least two zero groups to win, and the strict
    // comparison below keeps the first of equal runs.
    int best_len = 1;
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        s += "::";
        // Together with the loop's own increment this skips the run. For 2001:db8::1 the run
        // starts at group 2 with length 5, so i becomes 6, then 7, and "1" follows "::" without
        // another colon.
        i += best_len - 1;
        continue;
      }
      if (!s.empty() && s.back() != ':') s += ':';
      s += fmt::format("{:x}", groups[i]);
    }
  }
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (ip.Is4() != Address.Is4() || Bits < 0 || static_cast<std::size_t>(Bits) > ip.Size() * 8) {
    return false;
  }
  int full = Bits / 8;
  if (std::memcmp(ip.Data(), Address.Data(), static_cast<std::size_t>(full)) != 0) return false;
  int rest = Bits % 8;
  // Returning here also keeps a full-length IPv6 prefix from reading byte 16, one past the array.
  if (rest == 0) return true;
  // For Bits = 20, full is 2 and rest is 4, so the mask is 0xF0 and the top half of the third byte
  // is compared.
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (ip.Data()[full] & mask) == (Address.Data()[full] & mask);
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::Parse(text.substr(0, slash));
  // A prefix takes no zone. Host bits are kept as written, since Contains masks them out.
  if (!addr || !addr->Zone().empty()) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars stops at the first character it can't use, so the end check refuses "24x"; it also
  // accepts a minus sign, hence the test for negative values.
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0 ||
      static_cast<std::size_t>(bits) > addr->Size() * 8) {
    return std::nullopt;
  }
  return Prefix{*addr, bits};
}

}  // namespace quarn::discovery
