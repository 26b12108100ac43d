/*
 * Browses for services over multicast DNS and keeps a current list of them. One reader thread per
 * socket filters datagrams and pushes them into a bounded queue; a single run thread takes them
 * out, feeds the record cache, sends queries, follows interface changes and publishes the list.
 * The cache and the interface table have no lock, because after start-up only the run thread
 * touches them, while the published list is guarded by a mutex for Snapshot. Stopping the queue
 * ends the run thread, which then closes the sockets and joins the readers.
 */
#include "internal/discovery/browser.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <utility>

#include "internal/discovery/mdns_internal.h"

namespace quarn::discovery {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kQueueCapacity = 64;
constexpr std::size_t kPacketsPerWakeup = 64;
// The extra byte makes an oversized datagram recognizable: it arrives with a size above
// kMaxDatagram instead of looking like one that just fits.
constexpr std::size_t kReadBuffer = internal::kMaxDatagram + 1;
constexpr std::size_t kMaxInterfaces = 32;
constexpr auto kTick = 1s;
constexpr auto kFirstInterval = 1s;
constexpr auto kFirstBackoff = 2s;
constexpr auto kMaxBackoff = 60s;
constexpr auto kReconcileInterval = 10s;
// An extra ask for a new record waits this long after the previous ask.
constexpr auto kSoonGap = 250ms;

}  // namespace

// Named, not file-local: the queue's members hold it, and the queue belongs
// to Browser.
namespace internal {
struct MdnsPacket {
  base::Bytes Data;
  std::uint32_t Iface = 0;
};
}  // namespace internal
using internal::MdnsPacket;

// Datagrams from the readers and ticks of the clock, for the run thread.
class Browser::PacketQueue {
 public:
  struct Wakeup {
    std::vector<MdnsPacket> Packets;
    bool Tick = false;
    bool Stopped = false;
  };

  // Waits while the queue is full; false once stopped.
  bool Push(MdnsPacket p) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || packets_.size() < kQueueCapacity; });
    if (stopped_) return false;
    packets_.push_back(std::move(p));
    // Readers waiting for room and the run thread waiting for work share one condition variable,
    // so everyone is woken and checks its own condition.
    cv_.notify_all();
    return true;
  }

  void Tick() {
    std::lock_guard lock(mu_);
    tick_ = true;
    cv_.notify_all();
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  // Waits for a datagram, a tick or the stop; takes up to `max` datagrams
  // already queued and a pending tick.
  Wakeup Wait(std::size_t max) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || tick_ || !packets_.empty(); });
    Wakeup w;
    // A stop takes precedence over datagrams still queued; they are dropped.
    if (stopped_) {
      w.Stopped = true;
      return w;
    }
    while (!packets_.empty() && w.Packets.size() < max) {
      w.Packets.push_back(std::move(packets_.front()));
      packets_.pop_front();
    }
    // Ticks are a flag, not a count, so several that fall into one slow round are handled as one.
    w.Tick = std::exchange(tick_, false);
    cv_.notify_all();
    return w;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MdnsPacket> packets_;
  bool tick_ = false;
  bool stopped_ = false;
};

struct Browser::RunState {
  internal::RecordCache Cache;
  std::map<std::uint32_t, NetInterface> Interfaces;  // joined, by index
  std::vector<std::unique_ptr<MulticastSocket>> Sockets;
};

Browser::Browser(std::function<void()> on_change, Network& net, base::Clock& clock)
    : net_(net),
      clock_(clock),
      on_change_(std::move(on_change)),
      packets_(std::make_unique<PacketQueue>()),
      state_(std::make_unique<RunState>()) {}

Browser::~Browser() { Close(); }

base::Result<std::unique_ptr<Browser>> Browse(std::function<void()> on_change,
                                              BrowseOptions options) {
  Network& net = options.Net != nullptr ? *options.Net : SystemNetwork();
  base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::RealClock();
  std::unique_ptr<Browser> b(new Browser(std::move(on_change), net, clock));
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    // A family that cannot be opened is simply not browsed.
    if (auto socket = net.Open(family)) b->state_->Sockets.push_back(std::move(*socket));
  }
  if (b->state_->Sockets.empty()) return base::Fail(ErrBind);
  // Runs before any thread exists, so the state needs no lock and the first query already has
  // interfaces to go out on.
  b->reconcile();
  Browser* self = b.get();
  for (auto& socket : b->state_->Sockets) {
    // The plain pointer stays valid because the run thread clears the socket list only after it
    // has joined the readers.
    MulticastSocket* s = socket.get();
    b->readers_.emplace_back([self, s] { self->read(s); });
  }
  b->run_ = std::jthread([self] { self->run(); });
  return b;
}

base::Result<std::vector<Service>> Browser::Snapshot() {
  std::lock_guard lock(mu_);
  if (err_) return base::Fail(*err_);
  return services_;
}

base::Status Browser::Close() {
  packets_->Stop();
  // From on_change the run thread cannot wait for itself; it leaves its
  // loop when on_change returns and the destructor joins it.
  if (run_id_.load() == std::this_thread::get_id()) return base::Ok();
  // A second caller waits here until the first has finished joining, so each returns only after
  // the run thread has ended.
  std::call_once(close_once_, [this] {
    if (run_.joinable()) run_.join();
  });
  return base::Ok();
}

std::vector<NetInterface> Browser::eligibleInterfaces() {
  std::vector<NetInterface> out;
  for (auto& iface : net_.Interfaces()) {
    // The limit counts only interfaces that passed the filter, so skipped ones use up no place.
    if (out.size() >= kMaxInterfaces) break;
    if (iface.Up && !iface.Loopback && iface.Multicast && !iface.HardwareAddr.empty()) {
      out.push_back(std::move(iface));
    }
  }
  return out;
}

void Browser::reconcile() {
  auto& st = *state_;
  std::vector<NetInterface> eligible = eligibleInterfaces();
  for (auto it = st.Interfaces.begin(); it != st.Interfaces.end();) {
    auto now = std::find_if(eligible.begin(), eligible.end(),
                            [&](const NetInterface& e) { return e.Index == it->first; });
    // An index can be reused for another interface. If the name differs, the old entry is left and
    // its records dropped, and the loop below joins the new one.
    if (now != eligible.end() && now->Name == it->second.Name) {
      ++it;
      continue;
    }
    for (auto& s : st.Sockets) (void)s->Leave(it->second);
    st.Cache.DropInterface(it->first);
    it = st.Interfaces.erase(it);
  }
  for (const auto& iface : eligible) {
    if (st.Interfaces.contains(iface.Index)) continue;
    bool joined = false;
    // Join stands before "|| joined" so that every socket tries; the other way round, the first
    // success would skip the rest.
    for (auto& s : st.Sockets) joined = s->Join(iface).has_value() || joined;
    // An interface no socket could join is tried again at the next round.
    if (joined) st.Interfaces.emplace(iface.Index, iface);
  }
}

void Browser::read(MulticastSocket* socket) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  for (;;) {
    auto d = socket->Receive(buffer);
    // Closing the socket makes the pending receive fail, which is how the run thread ends this
    // loop.
    if (!d) return;
    if (d->SourcePort != kMDNSPort || d->Size > internal::kMaxDatagram) continue;
    if (!internal::localMDNSResponse(d->Source, d->Destination, d->Interface, net_)) continue;
    MdnsPacket p{base::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(d->Size)),
                 d->Interface};
    if (!packets_->Push(std::move(p))) return;
  }
}

void Browser::query() {
  auto& st = *state_;
  for (const auto& message : internal::queryMessages(st.Cache.Questions())) {
    for (const auto& [index, iface] : st.Interfaces) {
      for (auto& s : st.Sockets) {
        if (!s->SetMulticastInterface(iface)) continue;
        // Lost queries are asked again on the schedule.
        (void)s->SendToGroup(message, index);
      }
    }
  }
}

void Browser::run() {
  run_id_.store(std::this_thread::get_id());
  auto& st = *state_;
  base::SteadyTime now = clock_.Now();
  query();
  base::SteadyTime last_ask = now;
  base::SteadyTime next_ask = now + kFirstInterval;
  std::chrono::nanoseconds backoff = kFirstBackoff;
  base::SteadyTime next_reconcile = now + kReconcileInterval;
  base::SteadyTime next_tick = now + kTick;
  PacketQueue* packets = packets_.get();
  base::Timer ticker = clock_.At(next_tick, [packets] { packets->Tick(); });

  for (;;) {
    PacketQueue::Wakeup w = packets_->Wait(kPacketsPerWakeup);
    if (w.Stopped) break;
    for (const auto& p : w.Packets) st.Cache.Accept(p.Data, p.Iface, clock_.Now());
    if (w.Tick) {
      base::SteadyTime t = clock_.Now();
      st.Cache.DropExpired(t);
      if (t >= next_reconcile) {
        reconcile();
        next_reconcile = t + kReconcileInterval;
      }
    }
    now = clock_.Now();
    // Without early asks the gaps are about 1, 2, 4, 8, 16 and 32 seconds, then 60 each time. An
    // early ask for a new record also restarts the wait and doubles the next gap.
    if (now >= next_ask || (st.Cache.QuerySoon() && now - last_ask >= kSoonGap)) {
      query();
      st.Cache.ClearQuerySoon();
      next_ask = now + backoff;
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
      last_ask = now;
    }
    publish(now);
    if (w.Tick) {
      // A ticker drops the ticks it could not deliver.
      while (next_tick <= now) next_tick += kTick;
      // The timer fires once, so each handled tick arms the next one.
      ticker = clock_.At(next_tick, [packets] { packets->Tick(); });
    }
  }

  ticker.Stop();
  // The order matters: closing wakes readers blocked in Receive, joining waits until they no
  // longer use their socket, and only then are the sockets destroyed.
  for (auto& s : st.Sockets) s->Close();
  for (auto& r : readers_) {
    if (r.joinable()) r.join();
  }
  st.Sockets.clear();
}

void Browser::publish(base::SteadyTime now) {
  auto& st = *state_;
  std::vector<Service> list = st.Cache.Services(now, [&](std::uint32_t iface) {
    std::vector<Prefix> prefixes;
    if (st.Interfaces.contains(iface)) {
      if (auto p = net_.InterfacePrefixes(iface)) prefixes = std::move(*p);
    }
    return prefixes;
  });
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // The first round counts as a change even if the list is empty, so the callback learns that a
    // result exists.
    changed = !published_ || list != services_;
    services_ = std::move(list);
    published_ = true;
  }
  // Called after the mutex is released, so the callback may call Snapshot without blocking itself.
  if (changed && on_change_) on_change_();
}

}  // namespace quarn::discovery
