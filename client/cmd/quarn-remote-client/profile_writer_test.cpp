// The profile writer over a real SQLite store, the address a profile
// reports, and relay reports laid over stored profiles.
#include "client/cmd/quarn-remote-client/profile_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

// Receive keeps a profile only under an identity with the "key:" prefix; the debug-address
// identity used below lacks it and is ignored.
const std::string kWriterKey = "key:" + std::string(64, 'c');

// All addresses go into one network in the order given, so a test controls which one ProfileIP
// meets first. OS is "desk" here, which lets the overlay test tell a stored profile from a
// reported one.
profile::Profile writerProfile(std::string cpu, std::vector<std::string> ips) {
  profile::Profile p;
  p.OS = "desk";
  p.CPU = std::move(cpu);
  p.Networks.push_back(profile::Network{.IPs = std::move(ips)});
  return p;
}

TEST(ProfileIPTest, PrefersIPv4ThenGlobalIPv6) {
  struct Case {
    std::vector<std::string> IPs;
    std::string Want;
  };
  // Row one puts the IPv6 address first, yet IPv4 wins. Row two skips the link-local address and
  // cuts "%eth0" from the next. Row four shows that text which is no address is passed over and
  // does not end the search.
  const Case cases[] = {
      {{"2001:db8::1", "192.0.2.5"}, "192.0.2.5"},
      {{"fe80::1%2", "2001:db8::7%eth0"}, "2001:db8::7"},
      {{"fe80::1%2"}, ""},
      {{"not-an-address", "10.0.0.1"}, "10.0.0.1"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProfileIP(writerProfile("x", c.IPs)), c.Want) << c.Want;
  }
}

struct ProfileWriterFixture : ::testing::Test {
  testkit::TempDir Dir = testkit::TempDir::InMemory();
  // Declared after Dir, so it is destroyed before it: members go in reverse order.
  std::shared_ptr<preferences::WindowStore> Settings = std::shared_ptr<preferences::WindowStore>(
      preferences::NewWindowStore(Dir.Path() / "computers.sqlite3").value());
  // Atomic because the writer's thread increments it while the test's thread polls it in Until.
  std::atomic<int> Invalidated{0};

  // Polls until `done` holds, for at most a minute.
  static bool Until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Profiles are stored under the key but looked up by alias, so the identity is bound to
  // kWriterKey first. A missing entry in the result then means that nothing was stored for the
  // key.
  std::map<std::string, computers::ProfileRecord> Stored(const std::string& identity) {
    EXPECT_TRUE(Settings->Database()->BindProfileAliases(kWriterKey, {identity}));
    return Settings->Database()->ProfilesForAliases({identity}).value();
  }
};

TEST_F(ProfileWriterFixture, BurstCollapsesToNewestAndCloseWritesIt) {
  ProfileWriter writer(Settings->Database(), Settings, [this] { ++Invalidated; });
  writer.Receive(kWriterKey, writerProfile("first", {"192.0.2.1"}));
  // No thread runs yet, so this replaces the pending "first" under the same key. One record is
  // left to store, hence a revision of 1 and not 2.
  writer.Receive(kWriterKey, writerProfile("second", {"192.0.2.2"}));
  writer.Receive("debug-address:192.0.2.9:7000", writerProfile("debug", {"192.0.2.9"}));
  // The address is known from Receive on, before anything has reached the database.
  EXPECT_EQ(writer.IP(kWriterKey), "192.0.2.2");
  EXPECT_EQ(writer.IP("debug-address:192.0.2.9:7000"), "");
  writer.Start();
  writer.Close();
  EXPECT_EQ(writer.Revision(), 1u);
  EXPECT_EQ(Invalidated.load(), 1);
  const auto got = Stored("service:desk");
  ASSERT_EQ(got.count("service:desk"), 1u);
  EXPECT_EQ(got.at("service:desk").Profile.CPU, "second");
  EXPECT_EQ(got.at("service:desk").Key, kWriterKey);
}

TEST_F(ProfileWriterFixture, ARunningWriterStoresWhatArrivesWithoutWaitingForClose) {
  ProfileWriter writer(Settings->Database(), Settings, [this] { ++Invalidated; });
  writer.Start();
  writer.Receive(kWriterKey, writerProfile("live", {"192.0.2.4"}));
  // This must hold before Close is called: Close writes what is pending, and would hide a thread
  // that Receive failed to wake.
  ASSERT_TRUE(Until([&] { return writer.Revision() == 1 && Invalidated.load() == 1; }));
  const auto got = Stored("service:desk");
  ASSERT_EQ(got.count("service:desk"), 1u);
  EXPECT_EQ(got.at("service:desk").Profile.CPU, "live");
  writer.Close();  // nothing left to write
  EXPECT_EQ(writer.Revision(), 1u);
  EXPECT_EQ(Invalidated.load(), 1);
}

// The destructor closes a second time, possibly while the application is
// going away: what a late session reader hands over then is dropped.
TEST_F(ProfileWriterFixture, AProfileReceivedAfterCloseIsNeitherStoredNorRedrawn) {
  // The second round has no thread at all, so Close must also return when there is nothing to
  // join.
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "started" : "never started");
    // The fixture lives through both rounds, unlike the writer, whose revision starts at 0 each
    // time.
    Invalidated = 0;
    ProfileWriter writer(Settings->Database(), Settings, [this] { ++Invalidated; });
    if (started) writer.Start();
    writer.Close();
    writer.Receive(kWriterKey, writerProfile("late", {"192.0.2.8"}));
    // Had Receive kept the late profile, this second Close would be the one to write it.
    writer.Close();
    EXPECT_EQ(writer.Revision(), 0u);
    EXPECT_EQ(Invalidated.load(), 0);
    EXPECT_EQ(Stored("service:desk").count("service:desk"), 0u);
  }
}

TEST_F(ProfileWriterFixture, LinkLocalOnlyKeepsEarlierAddressAndFailedSaveKeepsRevision) {
  // Calling an empty std::function throws, so the writer has to get through this run without
  // calling it.
  ProfileWriter writer(Settings->Database(), Settings, {});
  writer.Receive(kWriterKey, writerProfile("a", {"192.0.2.1"}));
  // ProfileIP gives an empty string for this profile, which must not replace the address already
  // known.
  writer.Receive(kWriterKey, writerProfile("b", {"fe80::1%3"}));
  EXPECT_EQ(writer.IP(kWriterKey), "192.0.2.1");
  // The writer shares this store, so its later save meets a closed database.
  ASSERT_TRUE(Settings->Database()->Close());
  writer.Receive(kWriterKey, writerProfile("c", {"192.0.2.3"}));
  ::testing::internal::CaptureStderr();
  // The capture is already on when the thread starts, and Close waits for the thread to end, so
  // the log read afterwards is complete.
  writer.Start();
  writer.Close();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(writer.Revision(), 0u);  // logged, not counted, not retried
  EXPECT_NE(log.find("[PROFILE] save: computer database is closed"), std::string::npos) << log;
  EXPECT_NE(log.find("[SETTINGS] recent address: "), std::string::npos) << log;
}

TEST(WithReportsTest, ReportsFillAndOverlayStoredProfiles) {
  const computers::Time stored_at{std::chrono::seconds(1'700'000'000)};
  const computers::Time now{std::chrono::seconds(1'800'000'000)};
  discovery::Service known;
  known.Name = "relay:known";
  known.Report = writerProfile("", {});
  known.Report->OS = "reported";
  known.ReportedAt = stored_at + std::chrono::hours(1);
  // ReportedAt stays at its zero default, so the result takes `now` as its time.
  discovery::Service fresh;
  fresh.Name = "relay:fresh";
  fresh.Report = writerProfile("", {});
  // Copied once known is complete, so it carries the same "reported" profile. Only the name and
  // the time differ: an hour before stored_at instead of an hour after, which leaves the stored
  // profile in place.
  discovery::Service older = known;
  older.Name = "relay:older";
  older.ReportedAt = stored_at - std::chrono::hours(1);

  std::map<std::string, computers::ProfileRecord> saved;
  // The map is keyed by store identity, here "service:" followed by the service's name.
  saved["service:relay:known"] = {writerProfile("Ryzen", {}), stored_at, kWriterKey};
  saved["service:relay:older"] = {writerProfile("Xeon", {}), stored_at, kWriterKey};

  const auto out = WithReports(saved, {known, fresh, older}, now);
  EXPECT_EQ(saved.at("service:relay:known").Profile.OS, "desk");  // saved itself is kept

  EXPECT_EQ(out.at("service:relay:known").Key, kWriterKey);
  EXPECT_EQ(out.at("service:relay:known").Profile.OS, "reported");
  EXPECT_EQ(out.at("service:relay:known").Received, known.ReportedAt);
  EXPECT_EQ(out.at("service:relay:fresh").Key, "relay");
  EXPECT_EQ(out.at("service:relay:fresh").Received, now);  // a zero report time counts as now
  EXPECT_EQ(out.at("service:relay:older").Profile.OS, "desk");
  EXPECT_EQ(out.at("service:relay:older").Received, stored_at);
}

TEST(ProfileSignatureTest, SeparatesTheLastIdentityFromTheRevision) {
  discovery::Service pc1;
  pc1.Name = "pc1";
  discovery::Service pc;
  pc.Name = "pc";
  // Without the zero byte between them, "pc1" with revision 2 and "pc" with revision 12 would both
  // end in "pc12" and compare equal.
  EXPECT_NE(ProfileSignature({pc1}, 2), ProfileSignature({pc}, 12));
  // The same two services in another order count as a different page.
  EXPECT_NE(ProfileSignature({pc1, pc}, 0), ProfileSignature({pc, pc1}, 0));
}

}  // namespace
}  // namespace quarn::remote_client
