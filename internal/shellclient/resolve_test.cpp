/*
 * Checks how typed text becomes an address and how the LAN look-up chooses among announced
 * computers. The first two tests need no network: one compares Endpoint with a table, the other
 * shows that IP addresses bypass the browser. The look-up tests share a fixture that fills a real
 * browser from a fake network and hands it to internal::resolve. There the look-up runs on its own
 * thread while the test thread moves its fake clock, so seconds of waiting cost little real time.
 * A browser serves one look-up, so each needs a new announce call first.
 */
#include "internal/shellclient/resolve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/discovery/browser.h"
#include "internal/discovery/discovery_test_util.h"
#include "internal/discovery/fake_network.h"
#include "internal/shellclient/shellclient_internal.h"

namespace quarn::shellclient {
namespace {

TEST(ShellEndpointTest, TypedAddresses) {
  struct {
    std::string Typed;
    std::string Address;  // empty: the error below
    std::string Error;
  } cases[] = {
      {"pc1", "pc1:4771", ""},
      {"pc1:22", "pc1:22", ""},
      {"  pc1.local \t", "pc1.local:4771", ""},
      {"192.168.1.5", "192.168.1.5:4771", ""},
      {"192.168.1.5:4772", "192.168.1.5:4772", ""},
      {"fe80::1", "[fe80::1]:4771", ""},
      {"[fe80::1]", "[fe80::1]:4771", ""},
      {"fe80::1%eth0", "[fe80::1%eth0]:4771", ""},
      {"[fe80::1]:22", "[fe80::1]:22", ""},
      {"a:b:c", "", "use [IPv6-address]:port"},
      {"[a:b:c]", "", "use [IPv6-address]:port"},
      {"", "", "enter a computer or address"},
      {" \t\n", "", "enter a computer or address"},
  };
  // For "fe80::1%eth0" the last colon would leave "fe80:" as host, so it does not split; the whole
  // text then parses as an IP address and gets brackets and the port. "a:b:c" fails both steps.
  for (const auto& c : cases) {
    auto address = Endpoint(c.Typed);
    if (c.Address.empty()) {
      ASSERT_FALSE(address) << c.Typed;
      EXPECT_EQ(address.error().Message(), c.Error) << c.Typed;
    } else {
      // The fallback text equals no expected address, so a failed result shows up as a mismatch
      // and the other cases still run.
      EXPECT_EQ(address.value_or("error"), c.Address) << c.Typed;
    }
  }
}

// An IP address is dialled as typed, under the address or the given
// identity, and no LAN browser starts for it.
TEST(ShellResolveTest, AnIPAddressIsItsOwnIdentity) {
  int browsers = 0;
  internal::Environment env;
  env.Browse = [&]() -> base::Result<std::unique_ptr<discovery::Browser>> {
    ++browsers;
    return base::Fail("no browser in this test");
  };
  struct {
    std::string Target;
    std::string Identity;
    internal::Resolved Want;
  } cases[] = {
      {"192.168.1.5", "", {"192.168.1.5:4771", {}, "192.168.1.5:4771"}},
      {"[fe80::1]:22", "", {"[fe80::1]:22", {}, "[fe80::1]:22"}},
      {"192.168.1.5:22", "outside:service:pc1", {"192.168.1.5:22", {}, "outside:service:pc1"}},
  };
  for (const auto& c : cases) {
    auto r = internal::resolve(base::Context::Background(), c.Target, c.Identity, env);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Address, c.Want.Address);
    EXPECT_EQ(r->Endpoints, c.Want.Endpoints);
    EXPECT_EQ(r->Identity, c.Want.Identity);
  }
  // The count is the real check: a browser that fails to start also yields the typed address, so
  // the results above would look the same if the look-up had been tried.
  EXPECT_EQ(browsers, 0);
}

// A fake clock that counts the sleeps begun on it, so that a test moves it
// on exactly once per wait.
class SleepCountingClock : public base::Clock {
 public:
  base::SteadyTime Now() override { return fake_.Now(); }
  base::WallTime Wall() override { return fake_.Wall(); }
  bool SleepUntil(const base::Context& ctx, base::SteadyTime until) override {
    {
      // The lock covers only the count. Held during the sleep below, it would block WaitForSleep
      // and Sleeps on the test's thread, which is the one that has to move the clock.
      std::lock_guard lock(mu_);
      ++sleeps_;
      cv_.notify_all();
    }
    // The end is an absolute time, so an Advance that comes between the count above and this call
    // still brings the clock nearer to it.
    return fake_.SleepUntil(ctx, until);
  }
  base::Timer At(base::SteadyTime when, std::function<void()> fn) override {
    return fake_.At(when, std::move(fn));
  }
  // Waits (real time, at most 100 ms) for a sleep after the first `seen`.
  bool WaitForSleep(int seen) {
    std::unique_lock lock(mu_);
    // The time limit lets the caller look again whether the look-up has ended, since one that ends
    // without sleeping notifies nobody.
    return cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return sleeps_ > seen; });
  }
  int Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  void Advance(std::chrono::nanoseconds d) { fake_.Advance(d); }
  bool WaitForSleepers(int n) { return fake_.WaitForSleepers(n); }

 private:
  base::FakeClock fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never reset; callers remember a count and wait for a higher one.
  int sleeps_ = 0;
};

// The LAN look-up against a browser on a fake network: the test announces
// computers, and the look-up's poll and time limit run on a fake clock.
class ShellLookupTest : public ::testing::Test {
 protected:
  ShellLookupTest() : net_(&browser_clock_) {
    net_.SetInterfaces({discovery::testing::FakeNetwork::Eligible(2, "eth0")});
    // Interface 2 is also the one announce delivers on, and the agents' addresses in these tests
    // lie in this prefix.
    net_.SetPrefixes(2, {*discovery::Prefix::Parse("192.168.1.0/24")});
    env_.Clock = &clock_;
    env_.Browse = [this]() -> base::Result<std::unique_ptr<discovery::Browser>> {
      ++browsers_;
      if (!browser_) return base::Fail("no browser");
      // Ownership passes to the look-up, which closes the browser. Until the next announce,
      // browser_ is null and a further call fails above.
      return std::move(browser_);
    };
  }
  ~ShellLookupTest() override {
    // Only a browser that no look-up took is still here to be closed.
    if (browser_) (void)browser_->Close();
  }

  // A new browser (a look-up closes the one it used) that lists `agents`,
  // each at its own address.
  void announce(const std::vector<discovery::testing::Agent>& agents) {
    // The browser has its own clock, so moving the look-up's clock does not make time pass for the
    // listed entries.
    auto b = discovery::Browse({}, {.Net = &net_, .Clock = &browser_clock_});
    ASSERT_TRUE(b) << b.error().Message();
    browser_ = std::move(*b);
    for (const auto& a : agents) {
      ASSERT_TRUE(net_.DeliverResponse(discovery::testing::Announcement(a), 2,
                                       *discovery::IPAddr::Parse(a.Addresses.front())));
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Delivery alone does not show that an entry is listed, so this polls in real time. With no
    // agents it ends at once.
    while (browser_->Snapshot().value().size() < agents.size()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the browser never listed them";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs the look-up, moving the fake clock on by one poll whenever it
  // waits; `waited` is the fake time it took.
  base::Result<internal::Resolved> resolve(const std::string& target,
                                           const std::string& identity = "",
                                           std::chrono::nanoseconds* waited = nullptr) {
    const base::SteadyTime start = clock_.Now();
    std::atomic<bool> done{false};
    base::Result<internal::Resolved> r = base::Fail("not done");
    base::SteadyTime returned;
    std::jthread lookup([&] {
      r = internal::resolve(base::Context::Background(), target, identity, env_);
      // Read on the look-up's own thread, before done is set, and used only after the join.
      returned = clock_.Now();
      done = true;
    });
    for (int seen = clock_.Sleeps(); !done;) {
      if (!clock_.WaitForSleep(seen)) continue;
      // Read before the clock moves: after Advance the look-up may already be in its next sleep,
      // which a later reading would take as seen.
      seen = clock_.Sleeps();
      // One step equals the look-up's poll interval, so each ends one wait.
      clock_.Advance(std::chrono::milliseconds(50));
    }
    lookup.join();
    if (waited != nullptr) *waited = returned - start;
    return r;
  }

  // Members are destroyed in reverse order, so the browser goes before the network and the clocks,
  // which it or the look-up points to.
  base::FakeClock browser_clock_;
  SleepCountingClock clock_;
  discovery::testing::FakeNetwork net_;
  std::unique_ptr<discovery::Browser> browser_;
  internal::Environment env_;
  int browsers_ = 0;
};

// Agents made with the default texts share one QuarnID, which the ambiguity test relies on.
discovery::testing::Agent lanAgent(std::string instance, std::string host, std::string ip,
                                   std::vector<std::string> txt = {"version=0.70.1", "protocol=48",
                                                                   "quarn-id=abc-def"}) {
  discovery::testing::Agent a;
  a.Instance = std::move(instance);
  a.Host = std::move(host);
  a.Addresses = {std::move(ip)};
  a.Txt = std::move(txt);
  return a;
}

// Instance names as announced: the label and the service's domain.
const std::string kPC1 = "PC1._quarnremote._tcp.local.";

TEST_F(ShellLookupTest, AnnouncedComputersAnswerToTheirNamesAndIdentities) {
  struct {
    std::string Target;
    std::string Identity;
    std::string WantIdentity;
  } cases[] = {
      {"pc1._quarnremote._tcp.local", "", "service:pc1._quarnremote._tcp.local"},  // no dot
      {"ABC-DEF", "", "service:pc1._quarnremote._tcp.local"},                      // QuarnID
      {"PC1-host.local:4771", "", "PC1-host.local:4771"},                          // host and port
      {"ABC-DEF", "service:chosen", "service:chosen"},
      {"elsewhere", "outside:service:pc1._quarnremote._tcp.local",  // kept whole
       "outside:service:pc1._quarnremote._tcp.local"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(announce({lanAgent(kPC1, "pc1-host.local.", "192.168.1.7")}));
    std::chrono::nanoseconds waited{};
    auto r = resolve(c.Target, c.Identity, &waited);
    ASSERT_TRUE(r) << c.Target << ": " << r.error().Message();
    // The first snapshot already holds the entry, so the look-up returns before its first sleep.
    EXPECT_EQ(waited.count(), 0) << c.Target << " was found at once";
    EXPECT_EQ(r->Address, "192.168.1.7:4771") << c.Target;
    EXPECT_EQ(r->Endpoints, std::vector<std::string>{"192.168.1.7:4771"}) << c.Target;
    EXPECT_EQ(r->Identity, c.WantIdentity) << c.Target;
  }
  EXPECT_TRUE(net_.Closed(discovery::Family::kIPv4)) << "the browser is stopped";
}

TEST_F(ShellLookupTest, AmbiguousAndOutdatedComputers) {
  const auto two = [] {
    // One QuarnID announced twice.
    return std::vector{lanAgent(kPC1, "a.local.", "192.168.1.7"),
                       lanAgent("PC2._quarnremote._tcp.local.", "b.local.", "192.168.1.8")};
  };
  ASSERT_NO_FATAL_FAILURE(announce(two()));
  // Both entries carry this QuarnID, so two matches come back and neither is preferred.
  auto r = resolve("abc-def");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ambiguous computer; use its address");
  // Its instance name picks one of them.
  ASSERT_NO_FATAL_FAILURE(announce(two()));
  r = resolve("pc2._quarnremote._tcp.local");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Address, "192.168.1.8:4771");

  ASSERT_NO_FATAL_FAILURE(announce({lanAgent("Old._quarnremote._tcp.local.", "old.local.",
                                             "192.168.1.9", {"version=0.60.0", "protocol=47"})}));
  // This agent announces no QuarnID and is found by host and port, as the text becomes
  // "old.local:4771".
  r = resolve("old.local");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), discovery::UpdateNotice("0.60.0", 47));
}

// A name that no computer answers to is dialled as typed after 3 s: the
// QuarnID and the name are compared as typed, the port exactly.
TEST_F(ShellLookupTest, AnUnknownNameWaitsTheWholeLookUp) {
  struct {
    std::string Target;
    std::string Address;
  } cases[] = {
      {"pc9", "pc9:4771"},
      {" abc-def", "abc-def:4771"},
      {"pc1-host.local:22", "pc1-host.local:22"},
  };
  // In " abc-def" the space is trimmed for the address but not for the comparison with the
  // QuarnID, so nothing matches. Port 22 differs from the announced 4771, so the right host name
  // alone is not enough.
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(announce({lanAgent(kPC1, "pc1-host.local.", "192.168.1.7")}));
    std::chrono::nanoseconds waited{};
    auto r = resolve(c.Target, "", &waited);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Address, c.Address);
    EXPECT_TRUE(r->Endpoints.empty()) << c.Target;
    EXPECT_EQ(r->Identity, c.Address);
    EXPECT_GE(waited, std::chrono::seconds(3)) << c.Target;
    // Sixty steps of 50 ms make 3 s; this bound leaves room for three more.
    EXPECT_LT(waited, std::chrono::milliseconds(3200)) << c.Target;
  }
}

TEST_F(ShellLookupTest, TheEndOfTheRunOrOfTheBrowserEndsTheLookUp) {
  ASSERT_NO_FATAL_FAILURE(announce({}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts as a success, so the failure expected below can only come from the look-up.
  base::Result<internal::Resolved> r = internal::Resolved{};
  std::jthread lookup([&, ctx = ctx] { r = internal::resolve(ctx, "pc9", "", env_); });
  // Cancelling only once the look-up sleeps tests the interrupted wait. Nothing moves the clock
  // here, so the time limit cannot end it instead.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  cancel();
  lookup.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));

  // No browser: the typed name at once.
  r = resolve("pc9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Address, "pc9:4771");
  // The refused start counts too.
  EXPECT_EQ(browsers_, 2);
}

}  // namespace
}  // namespace quarn::shellclient
