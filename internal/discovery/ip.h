// IP addresses as the discovery code handles them: IPv4 or IPv6 with an
// optional zone, their canonical text, and network prefixes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::discovery {

class IPAddr {
 public:
  // The unspecified IPv4 address.
  IPAddr() = default;
  static IPAddr V4(const std::array<std::uint8_t, 4>& b);
  static IPAddr V6(const std::array<std::uint8_t, 16>& b, std::string zone = {});
  // Dotted IPv4 (no leading zeros) or IPv6, which may end in "%" and a zone.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool Is4() const { return is4_; }
  bool Is6() const { return !is4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 one; the address itself else.
  IPAddr Unmap() const;
  // Four bytes for IPv4, sixteen for IPv6.
  const std::uint8_t* Data() const { return bytes_.data(); }
  std::size_t Size() const { return is4_ ? 4 : 16; }
  const std::string& Zone() const { return zone_; }
  IPAddr WithZone(std::string zone) const;

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsMulticast() const;
  // 169.254.0.0/16 or fe80::/10.
  bool IsLinkLocalUnicast() const;

  // "192.0.2.1", "2001:db8::1", "fe80::1%2", "::ffff:192.0.2.1".
  std::string String() const;

  bool operator==(const IPAddr&) const = default;

 private:
  bool is4_ = true;
  std::array<std::uint8_t, 16> bytes_{};
  std::string zone_;
};

struct Prefix {
  IPAddr Address{};
  int Bits = 0;

  // Same family and the first Bits bits equal; zones are ignored.
  bool Contains(const IPAddr& ip) const;
  // "192.168.1.0/24"; refuses lengths beyond the family's bits.
  static std::optional<Prefix> Parse(std::string_view text);

  bool operator==(const Prefix&) const = default;
};

}  // namespace quarn::discovery
