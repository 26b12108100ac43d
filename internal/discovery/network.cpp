/*
 * Implements the network interface on Linux with getifaddrs and UDP sockets bound to the mDNS
 * port. System lists interfaces and their prefixes from a fresh snapshot per call, and its Open
 * configures a descriptor, pairs it with an eventfd and hands both to a SystemSocket. A caller
 * then joins the group on each wanted interface, picks the outgoing one and sends, while Receive
 * blocks in poll on both descriptors. Close signals the eventfd to end that wait; the descriptors
 * themselves stay open until the destructor runs.
 */
#include "internal/discovery/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

namespace quarn::discovery {

namespace {

// Must be an int: its address goes to setsockopt and its bytes into a control message. mDNS
// messages are sent with a hop limit of 255.
constexpr int kHops = 255;

// Reads errno at the time of the call, so it has to run before any other call that could change
// it.
base::Error sysError(std::string_view op) { return base::ErrnoError(op, "", errno); }

// Treats whatever is not AF_INET as IPv6, so callers check the family first. The scope id of an
// IPv6 address is not carried over into a zone.
IPAddr fromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IPAddr::V4(b);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  return IPAddr::V6(b);
}

int maskBits(const sockaddr* mask) {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// Owns one getifaddrs list and frees it on destruction. Names and addresses in the list are valid
// only while this object lives, so callers copy what they keep. Copying is disabled because two
// owners would free the list twice.
class IfAddrs {
 public:
  IfAddrs() {
    if (getifaddrs(&list_) != 0) list_ = nullptr;
  }
  ~IfAddrs() {
    if (list_ != nullptr) freeifaddrs(list_);
  }
  IfAddrs(const IfAddrs&) = delete;
  IfAddrs& operator=(const IfAddrs&) = delete;
  bool Ok() const { return list_ != nullptr; }
  const ifaddrs* begin() const { return list_; }

 private:
  ifaddrs* list_ = nullptr;
};

// Owns both descriptors from construction on. Its closed flag is atomic so that one thread can
// call Close while another waits in Receive; the destructor, which closes the descriptors, must
// not run until that Receive has returned.
class SystemSocket : public MulticastSocket {
 public:
  SystemSocket(Family family, int fd, int wake) : family_(family), fd_(fd), wake_(wake) {}
  ~SystemSocket() override {
    ::close(fd_);
    ::close(wake_);
  }

  Family SocketFamily() const override { return family_; }

  base::Status Join(const NetInterface& iface) override { return membership(iface, true); }
  base::Status Leave(const NetInterface& iface) override { return membership(iface, false); }

  base::Status SetMulticastInterface(const NetInterface& iface) override {
    int rc = 0;
    if (family_ == Family::kIPv4) {
      // IPv4 takes the interface index inside an ip_mreqn, while IPv6 below takes a plain int.
      ip_mreqn req{};
      req.imr_ifindex = static_cast<int>(iface.Index);
      rc = setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
    } else {
      int index = static_cast<int>(iface.Index);
      rc = setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    }
    if (rc != 0) return base::Fail(sysError("setsockopt multicast interface"));
    return base::Ok();
  }

  base::Status SendToGroup(base::ByteView data, std::uint32_t iface_index) override {
    msghdr msg{};
    // iovec has no const form; sendmsg just reads the bytes.
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Both addresses are declared outside the branches because msg points at one of them until
    // sendmsg returns.
    sockaddr_in to4{};
    sockaddr_in6 to6{};
    // Room for two control messages, each with its header and padding. It is zeroed because
    // CMSG_NXTHDR may look at the length field of the header it steps to.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))] = {};
    // The IPv4 branch does not use iface_index: the datagram leaves by the interface last chosen
    // with SetMulticastInterface, so that call has to come first.
    if (family_ == Family::kIPv4) {
      to4.sin_family = AF_INET;
      to4.sin_port = htons(kMDNSPort);
      inet_pton(AF_INET, "224.0.0.251", &to4.sin_addr);
      msg.msg_name = &to4;
      msg.msg_namelen = sizeof to4;
    } else {
      to6.sin6_family = AF_INET6;
      to6.sin6_port = htons(kMDNSPort);
      inet_pton(AF_INET6, "ff02::fb", &to6.sin6_addr);
      // A link-local group needs a scope to say which link is meant; the packet info below names
      // the same interface.
      to6.sin6_scope_id = iface_index;
      msg.msg_name = &to6;
      msg.msg_namelen = sizeof to6;
      msg.msg_control = control;
      // The length must be set before CMSG_FIRSTHDR, which returns null when the buffer is too
      // short for a header.
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      info.ipi6_ifindex = iface_index;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      // Steps by the first message's cmsg_len, so that field has to be filled in already.
      c = CMSG_NXTHDR(&msg, c);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_HOPLIMIT;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &kHops, sizeof kHops);
    }
    if (sendmsg(fd_, &msg, MSG_NOSIGNAL) < 0) return base::Fail(sysError("sendmsg"));
    return base::Ok();
  }

  base::Result<Datagram> Receive(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (closed_.load()) return base::Fail(base::ErrClosed);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Waits without a timeout, so a quiet network costs nothing and Close has to write to the
      // eventfd to end the wait.
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(sysError("poll"));
      }
      // Checked before the socket, so closing wins over a datagram that is ready too. The eventfd
      // is never read and stays readable, and the flag stays set, so later calls also return
      // ErrClosed.
      if (closed_.load() || (fds[1].revents & POLLIN) != 0) return base::Fail(base::ErrClosed);
      // Errors count as ready as well: recvmsg then reports the pending socket error and clears
      // it, where ignoring it would make poll return at once again.
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      sockaddr_storage from{};
      alignas(cmsghdr) char control[256];
      iovec iov{buffer.data(), buffer.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // Readiness is no promise, since the kernel may still drop a datagram with a bad checksum.
      // Without MSG_DONTWAIT the call could then block where the eventfd can't wake it; instead
      // EAGAIN leads back to poll.
      ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return base::Fail(sysError("recvmsg"));
      }
      Datagram d;
      d.Size = std::min(static_cast<std::size_t>(n), buffer.size());
      if (from.ss_family == AF_INET) {
        d.Source = fromSockaddr(reinterpret_cast<const sockaddr*>(&from));
        d.SourcePort = ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
      } else if (from.ss_family == AF_INET6) {
        d.Source = fromSockaddr(reinterpret_cast<const sockaddr*>(&from));
        d.SourcePort = ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port);
      }
      // The destination and interface come from the packet info that Open asked for. If none
      // arrives, both fields of the result keep their defaults.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          // Copied out rather than cast, because CMSG_DATA need not be aligned for the structure.
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          std::array<std::uint8_t, 4> b{};
          // ipi_addr is the destination in the packet's header, so it shows the group address for
          // multicast; ipi_spec_dst would give a local address.
          std::memcpy(b.data(), &info.ipi_addr, 4);
          d.Destination = IPAddr::V4(b);
          // The kernel's index is signed here; clamping keeps a negative value from turning into a
          // huge unsigned one.
          d.Interface = static_cast<std::uint32_t>(std::max(info.ipi_ifindex, 0));
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          std::array<std::uint8_t, 16> b{};
          std::memcpy(b.data(), &info.ipi6_addr, 16);
          d.Destination = IPAddr::V6(b);
          d.Interface = info.ipi6_ifindex;
        }
      }
      return d;
    }
  }

  void Close() override {
    // Set before the write, so a reader woken by the eventfd finds the flag already true.
    closed_.store(true);
    // An eventfd write takes an eight-byte integer, hence the fixed type.
    std::uint64_t one = 1;
    // The counter cannot overflow from a few closes; a failed write only
    // leaves the reader to notice the flag at its next wake-up.
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

 private:
  // Joins or leaves the mDNS group on a single interface, chosen by index so that it needs no IPv4
  // address lookup. Membership belongs to the descriptor, so the kernel drops whatever is still
  // joined when the destructor closes it.
  base::Status membership(const NetInterface& iface, bool join) {
    int rc = 0;
    if (family_ == Family::kIPv4) {
      ip_mreqn req{};
      inet_pton(AF_INET, "224.0.0.251", &req.imr_multiaddr);
      req.imr_ifindex = static_cast<int>(iface.Index);
      rc = setsockopt(fd_, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &req,
                      sizeof req);
    } else {
      ipv6_mreq req{};
      inet_pton(AF_INET6, "ff02::fb", &req.ipv6mr_multiaddr);
      req.ipv6mr_interface = iface.Index;
      rc = setsockopt(fd_, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &req,
                      sizeof req);
    }
    if (rc != 0) return base::Fail(sysError(join ? "join group" : "leave group"));
    return base::Ok();
  }

  const Family family_;
  const int fd_;
  const int wake_;
  std::atomic<bool> closed_{false};
};

class System : public Network {
 public:
  std::vector<NetInterface> Interfaces() override {
    IfAddrs addrs;
    if (!addrs.Ok()) return {};
    std::map<std::uint32_t, NetInterface> by_index;
    for (const ifaddrs* a = addrs.begin(); a != nullptr; a = a->ifa_next) {
      // AF_PACKET entries describe the link itself, with its index and hardware address, so an
      // interface without an IP address is listed too. Entries for IP addresses are skipped here
      // and read by InterfacePrefixes.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      if (ll->sll_ifindex <= 0) continue;
      NetInterface iface;
      iface.Index = static_cast<std::uint32_t>(ll->sll_ifindex);
      iface.Name = a->ifa_name;
      iface.Up = (a->ifa_flags & IFF_UP) != 0;
      iface.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      iface.Multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
      // The reported length may exceed the eight bytes of sll_addr, so it is capped before
      // copying.
      std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
      iface.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
      // An all-zero address is no address (tunnels report one).
      if (std::all_of(iface.HardwareAddr.begin(), iface.HardwareAddr.end(),
                      [](std::uint8_t b) { return b == 0; })) {
        iface.HardwareAddr.clear();
      }
      // Keyed by index, so the result comes out in index order and a repeated index keeps its
      // first entry.
      by_index.emplace(iface.Index, std::move(iface));
    }
    std::vector<NetInterface> out;
    for (auto& [index, iface] : by_index) out.push_back(std::move(iface));
    return out;
  }

  // Resolves the index to a name, because the address entries carry no index. Returns nullopt when
  // the interface is gone or the list can't be read, and an empty vector when it simply has no IP
  // addresses.
  std::optional<std::vector<Prefix>> InterfacePrefixes(std::uint32_t index) override {
    char name_buf[IF_NAMESIZE] = {};
    if (if_indextoname(index, name_buf) == nullptr) return std::nullopt;
    std::string_view name(name_buf);
    IfAddrs addrs;
    if (!addrs.Ok()) return std::nullopt;
    std::vector<Prefix> out;
    for (const ifaddrs* a = addrs.begin(); a != nullptr; a = a->ifa_next) {
      // An entry may lack an address or a netmask, and both are dereferenced below.
      if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
      int family = a->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      // IPv4 aliases are listed as "eth0:1".
      std::string_view label(a->ifa_name);
      // "eth0:1" is cut to "eth0"; without a colon find returns npos and the whole label is
      // compared.
      if (label.substr(0, label.find(':')) != name) continue;
      out.push_back(Prefix{fromSockaddr(a->ifa_addr), maskBits(a->ifa_netmask)});
    }
    return out;
  }

  base::Result<std::unique_ptr<MulticastSocket>> Open(Family family) override {
    int domain = family == Family::kIPv4 ? AF_INET : AF_INET6;
    int fd = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(sysError("socket"));
    auto fail = [&](std::string_view op) {
      // The error is built before close, which could overwrite errno.
      base::Error err = sysError(op);
      ::close(fd);
      return base::Fail(err);
    };
    int one = 1;
    // Both reuse options must be set before bind. They let the port be shared with other mDNS
    // programs on the host that set them too.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      return fail("setsockopt SO_REUSEADDR");
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      return fail("setsockopt SO_REUSEPORT");
    }
    int rc = 0;
    if (family == Family::kIPv4) {
      // Zero-initialised, so the address is the wildcard, which lets datagrams sent to the group
      // as well as to the host arrive.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kMDNSPort);
      rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } else {
      // Keeps the IPv6 socket from also taking IPv4 traffic on the port, which has a socket of its
      // own; it has to be set before bind.
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        return fail("setsockopt IPV6_V6ONLY");
      }
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(kMDNSPort);
      rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) return fail("bind");
    // Best effort: without them datagrams lack their destination and
    // interface, and queries may not leave the link.
    if (family == Family::kIPv4) {
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &kHops, sizeof kHops);
    } else {
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &kHops, sizeof kHops);
    }
    // Non-blocking, so the write in Close can't stall. If creating it fails, the lambda still
    // closes the socket, as no SystemSocket owns it yet.
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail("eventfd");
    return std::unique_ptr<MulticastSocket>(new SystemSocket(family, fd, wake));
  }
};

}  // namespace

Network& SystemNetwork() {
  // Created on first use, which the language makes thread-safe. System has no fields, so callers
  // share no mutable state through it.
  static System system;
  return system;
}

}  // namespace quarn::discovery
