// The platform under the browser: the interface table and UDP sockets on
// port 5353 joined to the mDNS groups. The system implementation uses the
// kernel; tests use a fake with their own interface table and datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/discovery/ip.h"

namespace quarn::discovery {

inline constexpr std::uint16_t kMDNSPort = 5353;

struct NetInterface {
  std::uint32_t Index = 0;
  std::string Name{};
  bool Up = false;
  bool Loopback = false;
  bool Multicast = false;
  base::Bytes HardwareAddr{};

  bool operator==(const NetInterface&) const = default;
};

enum class Family { kIPv4, kIPv6 };

struct Datagram {
  std::size_t Size = 0;  // bytes placed in the buffer; a longer datagram is cut
  IPAddr Source{};
  std::uint16_t SourcePort = 0;
  // The destination address of the IP header; absent when the system did
  // not report it.
  std::optional<IPAddr> Destination{};
  std::uint32_t Interface = 0;  // receiving interface; 0 when not reported
};

// One UDP socket bound to the wildcard address and port 5353 of one family.
// Receive runs on one reader thread while the others call the rest; Close
// may come from any thread.
class MulticastSocket {
 public:
  virtual ~MulticastSocket() = default;
  virtual Family SocketFamily() const = 0;
  // Joins or leaves 224.0.0.251 (IPv4) or ff02::fb (IPv6) on an interface.
  virtual base::Status Join(const NetInterface& iface) = 0;
  virtual base::Status Leave(const NetInterface& iface) = 0;
  // Chooses the interface that SendToGroup sends through.
  virtual base::Status SetMulticastInterface(const NetInterface& iface) = 0;
  // Sends to the group at port 5353; the IPv6 socket scopes the datagram to
  // `iface_index` with hop limit 255.
  virtual base::Status SendToGroup(base::ByteView data, std::uint32_t iface_index) = 0;
  // Blocks for the next datagram; an error once closed.
  virtual base::Result<Datagram> Receive(std::span<std::uint8_t> buffer) = 0;
  // Ends a blocked and every later Receive. The descriptor itself is released
  // when the object ends, once no thread uses it.
  virtual void Close() = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // Every interface in the order the system lists them; empty when they
  // cannot be read. Safe from any thread.
  virtual std::vector<NetInterface> Interfaces() = 0;
  // The address prefixes of an interface; nullopt when they cannot be read.
  // Safe from any thread.
  virtual std::optional<std::vector<Prefix>> InterfacePrefixes(std::uint32_t index) = 0;
  // Opens and binds the socket of one family, with the address reuse options
  // set first (and IPv6 only on the IPv6 socket).
  virtual base::Result<std::unique_ptr<MulticastSocket>> Open(Family family) = 0;
};

// The kernel's interfaces and sockets.
Network& SystemNetwork();

}  // namespace quarn::discovery
