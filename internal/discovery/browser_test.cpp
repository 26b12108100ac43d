// The browser's threads, sockets and schedule over a fake network and a fake
// clock: datagrams are delivered by the test, queries read back.
#include "internal/discovery/browser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/discovery/discovery_test_util.h"
#include "internal/discovery/fake_network.h"
#include "internal/discovery/mdns_internal.h"

namespace quarn::discovery {
namespace {

using namespace std::chrono_literals;
using testing::Agent;
using testing::Announcement;
using testing::FakeNetwork;

const IPAddr kAgentIP = *IPAddr::Parse("192.168.1.7");

// The order of the members matters: net_ takes a pointer to clock_, so clock_ is declared first,
// and browser_ comes after both so that it is destroyed before the network and clock it refers to.
class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest() : net_(&clock_) {
    net_.SetInterfaces({FakeNetwork::Eligible(2, "eth0")});
    net_.SetPrefixes(2, {*Prefix::Parse("192.168.1.0/24")});
  }

  // Closes explicitly because mu_ and cv_ are declared after browser_ and so are destroyed before
  // it. Without this, the run thread could still enter on_change and lock a dead mutex.
  ~BrowserTest() override {
    if (browser_) browser_->Close();
  }

  // The ASSERTs in here end only this helper, not the test that called it.
  void start() {
    auto b = Browse(
        [this] {
          std::lock_guard lock(mu_);
          ++changes_;
          cv_.notify_all();
        },
        BrowseOptions{.Net = &net_, .Clock = &clock_});
    ASSERT_TRUE(b) << b.error().Message();
    browser_ = std::move(*b);
    // The run thread has asked once and armed its ticker.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    // The clock has not moved since Browse, so the first ask counts as 0 ms in askTimes.
    start_time_ = clock_.Now();
  }

  // Moves the clock and waits until the run thread handled the tick.
  void advance(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.WaitForTimers(1));
  }
  // Goes in steps of one second rather than one jump, so that an expiry or an ask is seen at the
  // second it falls due.
  void advanceSeconds(int n) {
    for (int i = 0; i < n; ++i) advance(1s);
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto list = browser_->Snapshot();
    for (const auto& s : *list) out.push_back(s.Name);
    return out;
  }

  // Waits (on real time, at most 10 s) until a published list holds `name`.
  bool waitForService(const std::string& name) {
    // names() takes the browser's own lock while this one is held. That cannot deadlock, because
    // the browser calls on_change, which takes this lock, only after letting go of its own.
    std::unique_lock lock(mu_);
    // The predicate runs before the first wait, so a service that is already published is found at
    // once. A later change cannot slip in between check and wait, since on_change needs mu_ before
    // it can notify.
    return cv_.wait_for(lock, 10s, [&] {
      auto n = names();
      return std::find(n.begin(), n.end(), name) != n.end();
    });
  }

  int changeCount() {
    std::lock_guard lock(mu_);
    return changes_;
  }

  // Times (from start) at which a query left through the IPv4 socket.
  std::vector<std::chrono::milliseconds> askTimes() {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& sent : net_.Sent(Family::kIPv4)) {
      auto at = std::chrono::duration_cast<std::chrono::milliseconds>(sent.At - start_time_);
      // One ask may send several messages, one per interface and per eight questions, so
      // neighbours with the same time count once: sends at 0, 0 and 1000 ms give {0, 1000}.
      if (out.empty() || out.back() != at) out.push_back(at);
    }
    return out;
  }

  base::FakeClock clock_;
  FakeNetwork net_;
  std::unique_ptr<Browser> browser_;
  base::SteadyTime start_time_;
  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;
};

std::string instance(const std::string& label) { return label + "._quarnremote._tcp.local."; }

TEST_F(BrowserTest, NoSocketMeansNoBrowser) {
  net_.FailOpen(Family::kIPv4);
  net_.FailOpen(Family::kIPv6);
  // An empty on_change is allowed, so the null callback is not what makes this fail.
  auto b = Browse(nullptr, BrowseOptions{.Net = &net_, .Clock = &clock_});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(),
            "could not bind mDNS UDP 5353; manual connections remain available");
  EXPECT_TRUE(base::Is(b.error(), ErrBind));
}

TEST_F(BrowserTest, OneFamilyIsEnough) {
  net_.FailOpen(Family::kIPv6);
  start();
  EXPECT_TRUE(net_.DeliverResponse(Announcement(Agent{}), 2, kAgentIP));
  EXPECT_TRUE(waitForService(instance("Office")));
}

TEST_F(BrowserTest, PublishesOnceAtStartAndOnEveryChange) {
  start();
  EXPECT_EQ(changeCount(), 0);
  // The first tick publishes even an empty list, which is the one call promised shortly after
  // start. The second tick finds nothing changed and stays silent.
  advance(1s);
  EXPECT_EQ(changeCount(), 1);
  EXPECT_TRUE(browser_->Snapshot()->empty());
  advance(1s);
  EXPECT_EQ(changeCount(), 1);

  // Received at 2 s, so the records run out at 122 s: the steps below stop at 121 s, where the
  // service is still listed, and then at 122 s.
  net_.DeliverResponse(Announcement(Agent{}), 2, kAgentIP);
  ASSERT_TRUE(waitForService(instance("Office")));
  EXPECT_EQ(changeCount(), 2);
  // A snapshot is the caller's own copy.
  auto snap = *browser_->Snapshot();
  snap[0].IPs.push_back("10.0.0.1");
  EXPECT_EQ(browser_->Snapshot()->at(0).IPs, std::vector<std::string>{"192.168.1.7"});

  // The records expire after their TTL of 120 s.
  advanceSeconds(119);
  EXPECT_EQ(names().size(), 1u);
  advanceSeconds(1);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(changeCount(), 3);
}

TEST_F(BrowserTest, AsksOnABackoffSchedule) {
  start();
  advanceSeconds(185);
  using S = std::chrono::seconds;
  // The gaps double from 1 s to 32 s and then stay at 60 s: 1, 2, 4, 8, 16, 32, 60, 60. Running
  // for 185 s takes in the second 60 s gap, which shows the cap holds.
  std::vector<std::chrono::milliseconds> want = {S(0),  S(1),  S(3),   S(7),  S(15),
                                                 S(31), S(63), S(123), S(183)};
  EXPECT_EQ(askTimes(), want);

  // Each ask is one message per joined interface and socket, sent through
  // that interface.
  auto sent4 = net_.Sent(Family::kIPv4);
  auto sent6 = net_.Sent(Family::kIPv6);
  // Equal sizes also rule out double sends, which askTimes would have merged. Nothing was
  // announced, so the only question is the one for the service type.
  ASSERT_EQ(sent4.size(), want.size());
  ASSERT_EQ(sent6.size(), want.size());
  for (const auto& s : sent4) {
    EXPECT_EQ(s.Iface, 2u);
    EXPECT_EQ(s.MulticastIface, 2u);
    auto m = ParseDnsMessage(s.Data);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Questions.size(), 1u);
    EXPECT_EQ(m->Questions[0].Name.Text(), "_quarnremote._tcp.local.");
    EXPECT_EQ(m->Questions[0].Type, kTypePTR);
    EXPECT_EQ(m->Questions[0].Class, kClassIN);
  }
}

TEST_F(BrowserTest, NewInstanceAsksSoonButNotWithin250ms) {
  start();
  advance(1s);  // asks at 1 s
  // No tick falls due within these 100 ms, so there is no handled tick to wait for. A arrives 100
  // ms after the ask at 1 s, too soon for another one, and its ask is put off to the next tick.
  clock_.Advance(100ms);
  net_.DeliverResponse(Announcement(Agent{.Instance = instance("A")}), 2, kAgentIP);
  ASSERT_TRUE(waitForService(instance("A")));
  advance(900ms);  // the tick at 2 s asks early for A (due at 3 s)
  // B arrives at 2.3 s, 300 ms after the last ask and so past the 250 ms limit. It is asked for at
  // once, without a tick.
  clock_.Advance(300ms);
  net_.DeliverResponse(Announcement(Agent{.Instance = instance("B"), .Host = "b.local."}), 2,
                       kAgentIP);
  ASSERT_TRUE(waitForService(instance("B")));
  EXPECT_EQ(askTimes(), (std::vector<std::chrono::milliseconds>{0ms, 1000ms, 2000ms, 2300ms}));

  // The early ask includes the new names.
  std::set<std::string> asked;
  // With the type, two instances and two hosts there are five questions, which fit in one message,
  // so the last message sent holds both of B's names.
  auto m = ParseDnsMessage(net_.Sent(Family::kIPv4).back().Data);
  ASSERT_TRUE(m);
  for (const auto& q : m->Questions) asked.insert(q.Name.Text());
  EXPECT_TRUE(asked.contains(instance("B")));
  EXPECT_TRUE(asked.contains("b.local."));
}

TEST_F(BrowserTest, IgnoresForeignAndOffLinkDatagrams) {
  start();
  // Each datagram carries its own instance name, so one that was wrongly accepted would show up by
  // name in the final list.
  auto deliver = [&](const std::string& label, Datagram meta) {
    net_.Deliver(Family::kIPv4, Announcement(Agent{.Instance = instance(label)}), meta);
  };
  const auto group = IPAddr::Parse("224.0.0.251");
  const auto self = IPAddr::Parse("192.168.1.20");
  deliver("WrongPort", {0, kAgentIP, 5354, group, 2});
  deliver("OffLink", {0, *IPAddr::Parse("10.9.9.9"), 5353, self, 2});
  deliver("OtherGroup", {0, kAgentIP, 5353, IPAddr::Parse("224.0.0.252"), 2});
  deliver("NoInterface", {0, kAgentIP, 5353, self, 0});
  deliver("NoDestination", {0, kAgentIP, 5353, std::nullopt, 2});
  base::Bytes big = Announcement(Agent{.Instance = instance("Big")});
  // 9001 bytes is one more than the largest datagram accepted; 20000 is far beyond it.
  big.resize(9001, 0);
  net_.Deliver(Family::kIPv4, big, {0, kAgentIP, 5353, group, 2});
  big.resize(20000, 0);
  net_.Deliver(Family::kIPv4, big, {0, kAgentIP, 5353, group, 2});
  deliver("Unicast", {0, *IPAddr::Parse("::ffff:192.168.1.9"), 5353, self, 2});
  // Delivered last through the same socket, so once it is published the datagrams before it have
  // been dealt with too.
  deliver("Good", {0, kAgentIP, 5353, group, 2});
  ASSERT_TRUE(waitForService(instance("Good")));
  EXPECT_EQ(names(), (std::vector<std::string>{instance("Good"), instance("Unicast")}));
}

TEST_F(BrowserTest, FollowsTheInterfaceTable) {
  // Each of the next four interfaces fails in just one property: down, loopback, no multicast, or
  // no hardware address.
  NetInterface down = FakeNetwork::Eligible(3, "down0");
  down.Up = false;
  NetInterface loop = FakeNetwork::Eligible(1, "lo");
  loop.Loopback = true;
  NetInterface mute = FakeNetwork::Eligible(4, "mute0");
  mute.Multicast = false;
  NetInterface tunnel = FakeNetwork::Eligible(5, "tun0");
  tunnel.HardwareAddr.clear();
  net_.SetInterfaces({loop, FakeNetwork::Eligible(2, "eth0"), down, mute, tunnel,
                      FakeNetwork::Eligible(6, "wlan0"), FakeNetwork::Eligible(7, "usb0")});
  // wlan0 joins on IPv6 only; usb0 joins nowhere and is tried again later.
  net_.FailJoin(Family::kIPv4, 6);
  net_.FailJoin(Family::kIPv4, 7);
  net_.FailJoin(Family::kIPv6, 7);
  start();
  EXPECT_EQ(net_.Joined(Family::kIPv4), (std::set<std::uint32_t>{2}));
  EXPECT_EQ(net_.Joined(Family::kIPv6), (std::set<std::uint32_t>{2, 6}));
  // Asks go out on both joined interfaces through both sockets.
  std::set<std::uint32_t> scopes;
  // Interface 6 failed to join on IPv4, yet the IPv4 socket still asks there: joining on one
  // family is enough.
  for (const auto& s : net_.Sent(Family::kIPv4)) scopes.insert(s.Iface);
  EXPECT_EQ(scopes, (std::set<std::uint32_t>{2, 6}));

  net_.DeliverResponse(Announcement(Agent{}), 2, kAgentIP);
  ASSERT_TRUE(waitForService(instance("Office")));

  // eth0 goes away and wlan0 is renamed; the table is read again after 10 s.
  net_.SetInterfaces({FakeNetwork::Eligible(6, "wlan1"), FakeNetwork::Eligible(8, "eth1")});
  advanceSeconds(9);
  EXPECT_EQ(names().size(), 1u);
  advance(1s);
  // The service was heard on interface 2 and goes with it, long before its TTL of 120 s is over.
  EXPECT_TRUE(names().empty());
  // Index 6 under a new name is joined afresh, and its IPv4 join fails again, so only IPv6 has it.
  EXPECT_EQ(net_.Joined(Family::kIPv4), (std::set<std::uint32_t>{8}));
  EXPECT_EQ(net_.Joined(Family::kIPv6), (std::set<std::uint32_t>{6, 8}));
}

TEST_F(BrowserTest, JoinsAtMost32Interfaces) {
  std::vector<NetInterface> table;
  std::set<std::uint32_t> first32;
  // The indexes rise in table order, so the first 32 entries are also the 32 lowest indexes.
  for (std::uint32_t i = 1; i <= 40; ++i) {
    table.push_back(FakeNetwork::Eligible(i, "eth" + std::to_string(i)));
    if (i <= 32) first32.insert(i);
  }
  net_.SetInterfaces(table);
  start();
  EXPECT_EQ(net_.Joined(Family::kIPv4), first32);
  EXPECT_EQ(net_.Joined(Family::kIPv6), first32);
}

TEST_F(BrowserTest, CloseStopsEverythingOnce) {
  start();
  EXPECT_TRUE(browser_->Close());
  EXPECT_TRUE(browser_->Close());
  EXPECT_TRUE(net_.Closed(Family::kIPv4));
  EXPECT_TRUE(net_.Closed(Family::kIPv6));
  // The run thread's ticker must be gone as well, or it would outlive its owner in the clock.
  EXPECT_EQ(clock_.Timers(), 0);
  EXPECT_FALSE(net_.DeliverResponse(Announcement(Agent{}), 2, kAgentIP));
  EXPECT_TRUE(browser_->Snapshot());
}

TEST_F(BrowserTest, EveryCloseReturnsOnceTheThreadsAreGone) {
  // on_change holds the run thread while two callers close.
  bool in_change = false;
  bool release = false;
  int closing = 0;
  auto b = Browse(
      [&] {
        std::unique_lock lock(mu_);
        in_change = true;
        cv_.notify_all();
        // Waiting releases mu_, so the closers can count themselves while the run thread is held
        // here.
        cv_.wait(lock, [&] { return release; });
      },
      BrowseOptions{.Net = &net_, .Clock = &clock_});
  ASSERT_TRUE(b);
  browser_ = std::move(*b);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Not advance(), which waits for the tick to be handled: that cannot finish while on_change is
  // blocked.
  clock_.Advance(1s);
  std::unique_lock lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return in_change; }));
  lock.unlock();

  // Needs no lock: each closer writes only its own element, and the test reads them after joining
  // both.
  bool closed_when_returned[2] = {};
  std::vector<std::thread> closers;
  for (int i = 0; i < 2; ++i) {
    closers.emplace_back([&, i] {
      {
        std::lock_guard l(mu_);
        // Counted before the call, because Close cannot return until release is set.
        ++closing;
        cv_.notify_all();
      }
      browser_->Close();
      closed_when_returned[i] = net_.Closed(Family::kIPv4) && net_.Closed(Family::kIPv6);
    });
  }
  lock.lock();
  ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return closing == 2; }));
  release = true;
  cv_.notify_all();
  lock.unlock();
  for (auto& t : closers) t.join();
  EXPECT_TRUE(closed_when_returned[0]);
  EXPECT_TRUE(closed_when_returned[1]);
}

TEST_F(BrowserTest, OnChangeMayReadTheListAndClose) {
  std::vector<std::size_t> seen;
  auto b = Browse(
      [&] {
        auto list = browser_->Snapshot();
        // The first call comes with the tick at 1 s, when browser_ is already assigned. Close runs
        // on the run thread here, so it must not wait for that thread and only tells the threads
        // to stop.
        if (list->size() == 1) browser_->Close();
        std::lock_guard lock(mu_);
        seen.push_back(list->size());
        cv_.notify_all();
      },
      BrowseOptions{.Net = &net_, .Clock = &clock_});
  ASSERT_TRUE(b);
  browser_ = std::move(*b);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  advance(1s);
  net_.DeliverResponse(Announcement(Agent{}), 2, kAgentIP);
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return seen.size() == 2; }));
  }
  // Closed from its own thread, the browser finishes when it is destroyed.
  browser_.reset();
  EXPECT_TRUE(net_.Closed(Family::kIPv4));
  EXPECT_TRUE(net_.Closed(Family::kIPv6));
  // Read without mu_, since destroying the browser has joined the run thread that wrote it.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace quarn::discovery
