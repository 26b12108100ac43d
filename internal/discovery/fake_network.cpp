/*
 * Simulates a multicast network in memory. Open creates a state object shared by the returned
 * socket and the sockets_ map: the code under test records its sends and joins there through the
 * socket, while the test queues datagrams and reads the record through the network's own methods.
 * mu_ guards the network's tables and each state's Mu guards one socket's data; the two are never
 * held together, so they cannot deadlock. Open must come before Deliver, which otherwise has no
 * state to fill and returns false.
 */
#include "internal/discovery/fake_network.h"

#include <algorithm>
#include <utility>

namespace quarn::discovery::testing {

// Outlives the socket when the network's map still refers to it, so a test can read what was sent
// and whether it was closed after the socket is destroyed.
struct FakeNetwork::SocketState {
  std::mutex Mu;
  std::condition_variable Cv;
  std::deque<std::pair<base::Bytes, Datagram>> Inbox;
  std::vector<SentDatagram> Sent;
  std::set<std::uint32_t> Joined;
  std::uint32_t MulticastIface = 0;
  bool Closed = false;
};

class FakeNetwork::Socket : public MulticastSocket {
 public:
  Socket(FakeNetwork* net, Family family, std::shared_ptr<SocketState> state)
      : net_(net), family_(family), state_(std::move(state)) {}
  ~Socket() override { Close(); }

  Family SocketFamily() const override { return family_; }

  base::Status Join(const NetInterface& iface) override {
    {
      // Scoped so that mu_ is released before the state's lock is taken; a refused join leaves
      // Joined as it was.
      std::lock_guard lock(net_->mu_);
      if (net_->fail_join_.contains({family_, iface.Index})) return base::Fail("join refused");
    }
    std::lock_guard lock(state_->Mu);
    state_->Joined.insert(iface.Index);
    return base::Ok();
  }

  base::Status Leave(const NetInterface& iface) override {
    std::lock_guard lock(state_->Mu);
    state_->Joined.erase(iface.Index);
    return base::Ok();
  }

  base::Status SetMulticastInterface(const NetInterface& iface) override {
    std::lock_guard lock(state_->Mu);
    state_->MulticastIface = iface.Index;
    return base::Ok();
  }

  base::Status SendToGroup(base::ByteView data, std::uint32_t iface_index) override {
    // Without a clock each send carries the default time point. The clock is read before the
    // state's lock is taken.
    base::SteadyTime at = net_->clock_ != nullptr ? net_->clock_->Now() : base::SteadyTime{};
    std::lock_guard lock(state_->Mu);
    if (state_->Closed) return base::Fail(base::ErrClosed);
    // Copies the bytes, so the caller may reuse its buffer, and keeps the requested scope beside
    // the interface set earlier, letting a test compare the two.
    state_->Sent.push_back(SentDatagram{base::Bytes(data.begin(), data.end()), iface_index,
                                        state_->MulticastIface, at});
    return base::Ok();
  }

  base::Result<Datagram> Receive(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(state_->Mu);
    // Blocks until Deliver queues a datagram or Close sets the flag; the predicate also absorbs
    // spurious wake-ups.
    state_->Cv.wait(lock, [&] { return state_->Closed || !state_->Inbox.empty(); });
    // Closing wins over queued data: datagrams still in the inbox are not handed out once Closed
    // is set.
    if (state_->Closed) return base::Fail(base::ErrClosed);
    auto [data, meta] = std::move(state_->Inbox.front());
    state_->Inbox.pop_front();
    // As the kernel does, a datagram longer than the buffer is cut.
    meta.Size = std::min(data.size(), buffer.size());
    std::copy_n(data.begin(), meta.Size, buffer.begin());
    return meta;
  }

  void Close() override {
    std::lock_guard lock(state_->Mu);
    state_->Closed = true;
    state_->Cv.notify_all();
  }

 private:
  // Not owned: Join and SendToGroup use it, so the network must outlive a socket on which they are
  // called. Close needs the shared state alone.
  FakeNetwork* const net_;
  const Family family_;
  const std::shared_ptr<SocketState> state_;
};

FakeNetwork::~FakeNetwork() = default;

std::vector<NetInterface> FakeNetwork::Interfaces() {
  std::lock_guard lock(mu_);
  return interfaces_;
}

std::optional<std::vector<Prefix>> FakeNetwork::InterfacePrefixes(std::uint32_t index) {
  std::lock_guard lock(mu_);
  auto it = prefixes_.find(index);
  // An index without an entry gives nullopt, which differs from an entry set to an empty list.
  if (it == prefixes_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::unique_ptr<MulticastSocket>> FakeNetwork::Open(Family family) {
  std::lock_guard lock(mu_);
  if (fail_open_.contains(family)) return base::Fail("address already in use");
  auto state = std::make_shared<SocketState>();
  // A second Open of the same family replaces the entry. The earlier socket keeps working on its
  // own state, but Deliver and the read-back methods now reach the new one.
  sockets_[family] = state;
  return std::unique_ptr<MulticastSocket>(new Socket(this, family, state));
}

void FakeNetwork::SetInterfaces(std::vector<NetInterface> interfaces) {
  std::lock_guard lock(mu_);
  interfaces_ = std::move(interfaces);
}

void FakeNetwork::SetPrefixes(std::uint32_t index, std::vector<Prefix> prefixes) {
  std::lock_guard lock(mu_);
  prefixes_[index] = std::move(prefixes);
}

void FakeNetwork::FailOpen(Family family) {
  std::lock_guard lock(mu_);
  fail_open_.insert(family);
}

void FakeNetwork::FailJoin(Family family, std::uint32_t index) {
  std::lock_guard lock(mu_);
  fail_join_.insert({family, index});
}

// Returns shared ownership, so callers can lock the state after mu_ is released even if another
// Open replaces the map entry meanwhile.
std::shared_ptr<FakeNetwork::SocketState> FakeNetwork::socket(Family family) {
  std::lock_guard lock(mu_);
  auto it = sockets_.find(family);
  return it == sockets_.end() ? nullptr : it->second;
}

bool FakeNetwork::Deliver(Family family, base::ByteView data, Datagram meta) {
  auto s = socket(family);
  if (!s) return false;
  std::lock_guard lock(s->Mu);
  if (s->Closed) return false;
  s->Inbox.emplace_back(base::Bytes(data.begin(), data.end()), std::move(meta));
  s->Cv.notify_all();
  return true;
}

bool FakeNetwork::DeliverResponse(base::ByteView data, std::uint32_t iface, const IPAddr& source) {
  Datagram meta;
  meta.Source = source;
  meta.SourcePort = kMDNSPort;
  meta.Interface = iface;
  // The source address picks both the group and the socket. An IPv4-mapped IPv6 source counts as
  // IPv6 here.
  if (source.Is4()) {
    meta.Destination = IPAddr::Parse("224.0.0.251");
    return Deliver(Family::kIPv4, data, meta);
  }
  meta.Destination = IPAddr::Parse("ff02::fb");
  return Deliver(Family::kIPv6, data, meta);
}

bool FakeNetwork::Opened(Family family) { return socket(family) != nullptr; }

bool FakeNetwork::Closed(Family family) {
  auto s = socket(family);
  if (!s) return false;
  std::lock_guard lock(s->Mu);
  return s->Closed;
}

std::vector<SentDatagram> FakeNetwork::Sent(Family family) {
  auto s = socket(family);
  if (!s) return {};
  std::lock_guard lock(s->Mu);
  return s->Sent;
}

std::set<std::uint32_t> FakeNetwork::Joined(Family family) {
  auto s = socket(family);
  if (!s) return {};
  std::lock_guard lock(s->Mu);
  return s->Joined;
}

NetInterface FakeNetwork::Eligible(std::uint32_t index, std::string name) {
  // The index's low byte ends the hardware address, so indexes 2 and 258 would get the same one.
  return NetInterface{index, std::move(name),
                      true,  false,
                      true,  base::Bytes{0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(index)}};
}

}  // namespace quarn::discovery::testing
