/*
 * Checks the pin store through its files as well as its results. Most tests pin key A for one
 * host, present key B and follow the resulting change record through refusal, review and
 * replacement. Others write the pin or lock file by hand to reproduce old formats, unfinished
 * writes and abandoned locks. Separate stores on one directory stand for separate programs, since
 * they share nothing but the files.
 */
#include "internal/transport/pins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fingerprint.h"

namespace quarn::transport {
namespace {

using namespace std::chrono_literals;
namespace files = base::files;

// Gives a well-formed fingerprint for a readable seed, so the values pass the store's format
// check.
std::string fp(std::string_view seed) { return Fingerprint(base::AsBytes(seed)); }

// Null for a success and also for a failure of another kind, so a non-null result proves a refusal
// over identity.
const IdentityChangedError* changeOf(const base::Status& st) {
  return st ? nullptr : st.error().As<IdentityChangedError>();
}

// Sets both the access and the modification time; the store judges a lock's age by the latter.
void setAge(const std::filesystem::path& path, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

class PinsTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  std::filesystem::path dir_ = tmp_ / "fingerprints";
  // Five attempts 1 ms apart let a test with a broken pin fail within milliseconds. The directory
  // is declared above because members are initialised in order.
  Pins pins_{dir_, PinLimits{.ReadAttempts = 5, .ReadInterval = 1ms}};
  const std::string key_a_ = fp("key A"), cert_a_ = fp("cert A");
  const std::string key_b_ = fp("key B"), cert_b_ = fp("cert B");

  // Works out the path without PinPath, so that the tests also check how the store names its
  // files.
  std::filesystem::path pinPath() const { return dir_ / (fp("host.example") + ".json"); }
  void writePin(const std::string& text) { std::ofstream(pinPath(), std::ios::trunc) << text; }
};

TEST_F(PinsTest, FirstUsePinsAndLaterKeysMustMatch) {
  ASSERT_TRUE(pins_.Check("  Host.EXAMPLE ", key_a_, cert_a_, false));
  EXPECT_EQ(pins_.PinPath(" HOST.example"), pinPath());
  EXPECT_EQ(*files::Mode(dir_), 0700u);
  EXPECT_EQ(*files::Mode(pinPath()), 0600u);
  // Fixes the whole text, with field order, two-space indent and final newline, because other
  // programs read the same files.
  EXPECT_EQ(*files::ReadFile(pinPath()),
            "{\n  \"Identity\": \"host.example\",\n  \"Fingerprint\": \"" + cert_a_ +
                "\",\n  \"PublicKey\": \"" + key_a_ + "\"\n}\n");

  // A renewed certificate for the same key is accepted.
  EXPECT_TRUE(pins_.Check("host.example", key_a_, cert_b_, false));
  // With a pin in place, review makes no difference: a matching key is accepted without asking.
  EXPECT_TRUE(pins_.Check("host.example", key_a_, cert_b_, true));

  auto st = pins_.Check("host.example", key_b_, cert_b_, false);
  const IdentityChangedError* e = changeOf(st);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Previous, key_a_);
  EXPECT_EQ(e->Received, key_b_);
  EXPECT_EQ(e->ReceivedCertificate, cert_b_);
  EXPECT_FALSE(e->FirstUse);
  EXPECT_EQ(st.error().Message(), "agent fingerprint changed for host.example: pinned " + key_a_ +
                                      ", received " + key_b_);

  EXPECT_EQ(pins_.Check(" \t", key_a_, cert_a_, false).error().Message(), "empty pin identity");
}

TEST_F(PinsTest, ReviewedFirstUseIsPinnedByTrustReplacement) {
  auto st = pins_.Check("Host.example", key_a_, cert_a_, true);
  const IdentityChangedError* e = changeOf(st);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->FirstUse);
  EXPECT_EQ(e->Previous, "");
  EXPECT_EQ(st.error().Message(), "Review the fingerprint for host.example: " + key_a_);
  // The refusal alone must leave no pin behind, or the next connection would pass without the
  // user's consent.
  EXPECT_FALSE(std::filesystem::exists(pinPath()));

  // A first-use record goes back through Check without review, which creates the pin.
  ASSERT_TRUE(pins_.TrustReplacement(*e));
  EXPECT_TRUE(pins_.Check("host.example", key_a_, cert_a_, true));
}

TEST_F(PinsTest, CertificatePinIsComparedAndUpgraded) {
  std::filesystem::create_directories(dir_);
  // An old pin has no public key. The lower-case names and the unknown field show that decoding
  // tolerates both.
  const std::string legacy =
      "{\"identity\":\"host.example\",\"fingerprint\":\"" + cert_a_ + "\",\"Unknown\":1}";
  writePin(legacy);
  auto st = pins_.Check("host.example", key_b_, cert_b_, false);
  const IdentityChangedError* e = changeOf(st);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Previous, cert_a_);
  // Against a certificate pin the certificates are compared and reported, while the key travels
  // along in ReceivedKey.
  EXPECT_EQ(e->Received, cert_b_);
  EXPECT_EQ(e->ReceivedKey, key_b_);

  ASSERT_TRUE(pins_.Check("host.example", key_a_, cert_a_, false));
  // The matching certificate made the store rewrite the pin with the key added.
  EXPECT_NE(files::ReadFile(pinPath())->find("\"PublicKey\": \"" + key_a_ + "\""),
            std::string::npos);
  // Certificate B would have been refused before the upgrade; now the key alone counts.
  EXPECT_TRUE(pins_.Check("host.example", key_a_, cert_b_, false));
}

TEST_F(PinsTest, ChangedKeyIsReplacedOnceAfterReview) {
  ASSERT_TRUE(pins_.Check("host.example", key_a_, cert_a_, false));
  auto st = pins_.Check("host.example", key_b_, cert_b_, false);
  ASSERT_NE(changeOf(st), nullptr);
  IdentityChangedError change = *changeOf(st);

  ASSERT_TRUE(pins_.TrustReplacement(change));
  EXPECT_TRUE(pins_.Check("host.example", key_b_, cert_b_, false));
  EXPECT_EQ(*files::Mode(pinPath()), 0600u);
  // Neither the lock nor a temporary file is left beside the pin.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{pinPath().filename().string()});

  // The record still names key A as the previous pin, but the file now holds key B, so an approval
  // works only once.
  auto again = pins_.TrustReplacement(change);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "identity changed again; reconnect and review the new warning");
}

// Six stores try to pin six different keys for one host. One must win, and the others must be told
// of the winner's key.
TEST_F(PinsTest, FirstPinOfRacingStoresWins) {
  // Separate stores share no mutex, as separate programs on one directory.
  constexpr int kStores = 6;
  std::vector<std::unique_ptr<Pins>> stores;
  std::vector<std::string> keys;
  std::vector<base::Status> results(kStores);
  for (int i = 0; i < kStores; ++i) {
    stores.push_back(std::make_unique<Pins>(dir_));
    keys.push_back(fp("key " + std::to_string(i)));
  }
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < kStores; ++i) {
      // Each thread writes only its own slot, and the threads are joined at the end of the block,
      // so the results need no lock.
      racers.emplace_back(
          [&, i] { results[i] = stores[i]->Check("host.example", keys[i], cert_a_, false); });
    }
  }
  int winner = -1;
  for (int i = 0; i < kStores; ++i) {
    if (results[i]) {
      EXPECT_EQ(winner, -1) << "two stores pinned";
      winner = i;
    }
  }
  ASSERT_NE(winner, -1);
  for (int i = 0; i < kStores; ++i) {
    if (i == winner) continue;
    const IdentityChangedError* e = changeOf(results[i]);
    ASSERT_NE(e, nullptr) << results[i].error().Message();
    // A loser reports the key it found in the file, which shows that it compared with the winner's
    // pin and did not overwrite it.
    EXPECT_EQ(e->Previous, keys[winner]);
    EXPECT_EQ(e->Received, keys[i]);
  }
  EXPECT_TRUE(pins_.Check("host.example", keys[winner], cert_b_, false));
}

TEST_F(PinsTest, ReplacementLockIsStaleAfterSixtySeconds) {
  ASSERT_TRUE(pins_.Check("host.example", key_a_, cert_a_, false));
  // The record is copied out because the status it comes from is gone after this statement.
  IdentityChangedError change = *changeOf(pins_.Check("host.example", key_b_, cert_b_, false));
  std::string lock = pinPath().string() + ".lock";

  // An empty file is enough, since only the lock's existence and age matter.
  std::ofstream(lock).close();
  // 10 seconds is well under the limit of 60, so the lock counts as held.
  setAge(lock, 10s);
  auto busy = pins_.TrustReplacement(change);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "another identity update may be in progress: open " + lock + ": file exists");
  EXPECT_TRUE(base::IsExist(busy.error()));
  EXPECT_TRUE(std::filesystem::exists(lock));
  // The failed replacement changed nothing, so key B is still refused.
  EXPECT_FALSE(pins_.Check("host.example", key_b_, cert_b_, false));

  // Just over the 60-second limit, so the lock is removed and the replacement goes ahead.
  setAge(lock, 61s);
  ASSERT_TRUE(pins_.TrustReplacement(change));
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_TRUE(pins_.Check("host.example", key_b_, cert_b_, false));
}

// Each case breaks one rule of a change record, such as equal fingerprints, a name not normalised,
// or FirstUse disagreeing with Previous. The case ending in zz keeps the length of 64 but is not
// hexadecimal, and the one with 00 added is 66 long.
TEST_F(PinsTest, TrustReplacementRefusesInconsistentRecords) {
  const std::string k = key_a_, c = cert_a_, k2 = key_b_;
  struct Case {
    IdentityChangedError Change;
    const char* Want;
  } cases[] = {
      {{"host.example", k, k, k, c, false}, "invalid identity replacement"},
      {{"Host.example", k, k2, k2, c, false}, "invalid identity replacement"},
      {{" host.example", k, k2, k2, c, false}, "invalid identity replacement"},
      {{"", k, k2, k2, c, false}, "invalid identity replacement"},
      {{"host.example", k, k2, k2, c, true}, "invalid identity replacement"},
      {{"host.example", "", k2, k2, c, false}, "invalid identity replacement"},
      {{"host.example", k, "abc", "abc", c, false}, "invalid fingerprint"},
      {{"host.example", k.substr(2) + "zz", k2, k2, c, false}, "invalid fingerprint"},
      {{"host.example", "", k + "00", k, c, true}, "invalid fingerprint"},
      {{"host.example", "", k2, k, c, true}, "invalid first-use fingerprint"},
  };
  for (const Case& tc : cases) {
    auto st = pins_.TrustReplacement(tc.Change);
    ASSERT_FALSE(st) << tc.Change.Identity << " " << tc.Want;
    EXPECT_EQ(st.error().Message(), tc.Want) << tc.Change.Identity;
  }
  // Every refusal came before the store touched the disk, so not even the directory was made.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(PinsTest, TruncatedPinIsReReadThenRefused) {
  std::filesystem::create_directories(dir_);
  // The file exists, so Check cannot create it and has to compare, and each of its five reads
  // fails to decode.
  writePin("{\"Identity\":\"host.exa");
  auto st = pins_.Check("host.example", key_a_, cert_a_, false);
  ASSERT_FALSE(st);
  // A search limited to position 0 tests for a prefix, which leaves the decoder's own wording
  // open.
  EXPECT_EQ(st.error().Message().rfind("invalid fingerprint store " + pinPath().string() + ": ", 0),
            0u)
      << st.error().Message();

  // A writer that finishes while the check re-reads is waited for.
  Pins patient(dir_, PinLimits{.ReadAttempts = 3000, .ReadInterval = 10ms});
  std::jthread writer([&] {
    // The delay lets the check meet the truncated file first. The patient store would wait about
    // 30 seconds, which leaves ample room on a slow machine.
    std::this_thread::sleep_for(20ms);
    // This pin has no certificate fingerprint, and the key alone is enough for a match.
    ASSERT_TRUE(files::WriteAtomic(
        pinPath(), "{\"Identity\":\"host.example\",\"PublicKey\":\"" + key_a_ + "\"}"));
  });
  EXPECT_TRUE(patient.Check("host.example", key_a_, cert_a_, false));
}

}  // namespace
}  // namespace quarn::transport
