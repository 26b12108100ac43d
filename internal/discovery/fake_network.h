// A network for browser tests: an interface table the test edits, sockets
// whose datagrams the test delivers and whose sends, joins and closing it
// reads back. Nothing reaches a real interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "internal/base/clock.h"
#include "internal/discovery/network.h"

namespace quarn::discovery::testing {

struct SentDatagram {
  base::Bytes Data{};
  std::uint32_t Iface = 0;           // the scope given to SendToGroup
  std::uint32_t MulticastIface = 0;  // the interface chosen before it
  base::SteadyTime At{};             // on the network's clock
};

class FakeNetwork : public Network {
 public:
  // Sends are stamped with `clock` when given.
  explicit FakeNetwork(base::Clock* clock = nullptr) : clock_(clock) {}
  ~FakeNetwork() override;

  // Network.
  std::vector<NetInterface> Interfaces() override;
  std::optional<std::vector<Prefix>> InterfacePrefixes(std::uint32_t index) override;
  base::Result<std::unique_ptr<MulticastSocket>> Open(Family family) override;

  // The table Interfaces returns; prefixes per interface (unset: unreadable).
  void SetInterfaces(std::vector<NetInterface> interfaces);
  void SetPrefixes(std::uint32_t index, std::vector<Prefix> prefixes);
  // Open of this family fails from now on.
  void FailOpen(Family family);
  // Joins on this interface fail from now on.
  void FailJoin(Family family, std::uint32_t index);

  // Queues a datagram for the family's socket; false when none is open.
  bool Deliver(Family family, base::ByteView data, Datagram meta);
  // A response sent to the group from `source`:5353 on interface `iface`.
  bool DeliverResponse(base::ByteView data, std::uint32_t iface, const IPAddr& source);

  // What the family's last socket did; false/empty when none was opened.
  bool Opened(Family family);
  bool Closed(Family family);
  std::vector<SentDatagram> Sent(Family family);
  std::set<std::uint32_t> Joined(Family family);

  // An interface that the browser takes: up, multicast, with an address.
  static NetInterface Eligible(std::uint32_t index, std::string name);

 private:
  struct SocketState;
  class Socket;

  std::shared_ptr<SocketState> socket(Family family);

  base::Clock* const clock_;
  std::mutex mu_;
  std::vector<NetInterface> interfaces_;
  std::map<std::uint32_t, std::vector<Prefix>> prefixes_;
  std::set<Family> fail_open_;
  std::set<std::pair<Family, std::uint32_t>> fail_join_;
  std::map<Family, std::shared_ptr<SocketState>> sockets_;
};

}  // namespace quarn::discovery::testing
