// The browser on the kernel's sockets, end to end: a query leaves through one
// end of a veth pair and an agent answers from the other. Each end lives in
// a network namespace of its own, made by the test for one thread, so
// nothing is sent on the machine's real interfaces. Needs root.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/discovery/browser.h"
#include "internal/discovery/discovery_test_util.h"

namespace quarn::discovery {
namespace {

using namespace std::chrono_literals;

// The same text is announced by the agent and searched for by the viewer. It keeps its trailing
// dot because a LAN entry's Name is stored as received.
const std::string kAgentInstance = "Agent._quarnremote._tcp.local.";

// The command runs in a child of the calling thread and so in that thread's network namespace.
// Only exit status 0 counts as success.
bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Answers every query for the service type on `iface` with an
// announcement, until `stop`. Runs in the agent's namespace.
void answerQueries(const std::string& iface, std::atomic<bool>& stop, std::atomic<int>& queries) {
  // An early return here leaves the query count at zero, which the test's checks then report.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kMDNSPort);
  // One structure serves both the join and the choice of outgoing interface; the index in it ties
  // each of them to `iface`.
  ip_mreqn group{};
  inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
  group.imr_ifindex = static_cast<int>(if_nametoindex(iface.c_str()));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group) != 0) {
    close(fd);
    return;
  }
  base::Bytes answer = testing::Announcement(testing::Agent{
      .Instance = kAgentInstance, .Host = "agent.local.", .Addresses = {"10.77.0.2"}});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMDNSPort);
  to.sin_addr = group.imr_multiaddr;
  std::vector<std::uint8_t> buf(9000);
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit lets the loop notice `stop` even when no datagram arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    auto m = ParseDnsMessage(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
    // Datagrams sent to the group also loop back to this socket, so its own announcements turn up
    // here and are passed over as responses. Looking at the first question alone is enough because
    // RecordCache::Questions puts the service type first.
    if (!m || m->Response() || m->Questions.empty() ||
        m->Questions[0].Name.Text() != "_quarnremote._tcp.local.") {
      continue;
    }
    ++queries;
    sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
}

// Written by the viewer thread and read by the test body after the join, so it needs no lock.
struct Outcome {
  std::string Skip;  // why the test could not run
  std::string Failure;
  std::optional<Service> Found;
  std::uint32_t IfaceIndex = 0;
  bool ListedInterface = false;
  bool ListedPrefix = false;
};

TEST(SystemNetworkTest, FindsAnAgentAcrossAVethPair) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  if (!sh("ip -V")) GTEST_SKIP() << "needs ip from iproute2";

  // The three promises set the order of the two threads: the agent publishes its thread id, the
  // viewer moves one end of the pair there, and the agent then configures that end and reports it
  // ready.
  std::promise<pid_t> agent_tid;
  std::promise<bool> moved;
  std::promise<bool> agent_ready;
  std::atomic<bool> stop{false};
  std::atomic<int> queries{0};

  // unshare gives only the calling thread a new namespace; threads it starts
  // and commands it runs share that namespace.
  std::thread agent([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      // Thread ids are positive, so a negative value carries the error number through the same
      // promise.
      agent_tid.set_value(-errno);
      return;
    }
    // The thread id is needed here, not the process id: the main thread stays in the original
    // namespace, and `ip link set netns` looks the namespace up by this number.
    agent_tid.set_value(gettid());
    if (!moved.get_future().get()) return;
    bool ok = sh("ip addr add 10.77.0.2/24 dev qz1 && ip link set qz1 up");
    agent_ready.set_value(ok);
    if (ok) answerQueries("qz1", stop, queries);
  });

  Outcome out;
  std::thread viewer([&] {
    auto tid_future = agent_tid.get_future();
    if (unshare(CLONE_NEWNET) != 0) {
      out.Skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
      tid_future.wait();
      // The agent may already be waiting on this promise; without a value its thread would never
      // end and the join below would hang.
      moved.set_value(false);
      return;
    }
    pid_t tid = tid_future.get();
    if (tid < 0) {
      out.Skip = std::string("cannot make a network namespace: ") + std::strerror(-tid);
      // Nothing has to be set for the agent here, since its thread returned right after reporting
      // the error.
      return;
    }
    bool ok = sh("ip link add qz0 type veth peer name qz1") &&
              sh("ip link set qz1 netns " + std::to_string(tid)) &&
              sh("ip addr add 10.77.0.1/24 dev qz0 && ip link set qz0 up");
    moved.set_value(ok);
    if (!ok) {
      out.Skip = "cannot make a veth pair between two namespaces";
      return;
    }
    if (!agent_ready.get_future().get()) {
      out.Failure = "the agent's end could not be set up";
      return;
    }
    out.IfaceIndex = if_nametoindex("qz0");
    for (const auto& iface : SystemNetwork().Interfaces()) {
      if (iface.Name == "qz0" && iface.Index == out.IfaceIndex && iface.Up && iface.Multicast &&
          iface.HardwareAddr.size() == 6) {
        out.ListedInterface = true;
      }
    }
    if (auto prefixes = SystemNetwork().InterfacePrefixes(out.IfaceIndex)) {
      for (const auto& p : *prefixes) {
        if (p == *Prefix::Parse("10.77.0.1/24")) out.ListedPrefix = true;
      }
    }

    // The mutex and the condition variable are declared before the browser so that they outlive
    // it, as its callback uses both.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_ptr<Browser> browser;
    auto b = Browse([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    if (!b) {
      out.Failure = b.error().Message();
      return;
    }
    browser = std::move(*b);
    std::unique_lock lock(mu);
    // The predicate runs once before any waiting, so an agent found before this point is not
    // missed. The wait releases the mutex, which lets the callback in.
    cv.wait_for(lock, 10s, [&] {
      auto list = browser->Snapshot();
      for (const auto& s : *list) {
        if (s.Name == kAgentInstance) out.Found = s;
      }
      return out.Found.has_value();
    });
    // The callback takes this mutex, so holding it across Close could deadlock if Close waits for
    // a running callback.
    lock.unlock();
    browser->Close();
  });

  // The viewer is joined first because the agent has to keep answering until the search is over;
  // only then is it told to stop.
  viewer.join();
  stop = true;
  agent.join();
  // The skip and assert macros return only from the function they stand in, so they are used here
  // and not in the threads.
  if (!out.Skip.empty()) GTEST_SKIP() << out.Skip;
  ASSERT_TRUE(out.Failure.empty()) << out.Failure;
  EXPECT_TRUE(out.ListedInterface);
  EXPECT_TRUE(out.ListedPrefix);
  EXPECT_GE(queries.load(), 1);
  ASSERT_TRUE(out.Found) << "no announcement arrived";
  EXPECT_EQ(out.Found->InterfaceIndex, out.IfaceIndex);
  EXPECT_EQ(out.Found->IPs, std::vector<std::string>{"10.77.0.2"});
  EXPECT_EQ(out.Found->Endpoints(), std::vector<std::string>{"10.77.0.2:4771"});
  EXPECT_EQ(out.Found->Hostname, "agent.local");
}

}  // namespace
}  // namespace quarn::discovery
