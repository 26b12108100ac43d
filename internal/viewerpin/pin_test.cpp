/*
 * Exercises setting, checking, changing and removing the PIN on files in a temporary directory,
 * with the back-off driven by a fake clock instead of real waiting. The fixture lowers the
 * key-derivation rounds and keeps one Checker on that directory and clock, so failures counted by
 * one call carry over to the next within a test. Results are compared by error text, an empty
 * string standing for success. The plain tests for the PIN rules and the parser need neither a
 * file nor a clock.
 */
#include "internal/viewerpin/pin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/testkit/results.h"
#include "internal/testkit/temp_dir.h"
#include "internal/viewerpin/pin_test_util.h"
#include "internal/viewerpin/viewerpin_internal.h"

namespace quarn::viewerpin {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class PinTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns only from the helper: the test is marked as failed but runs on.
  void writeFile(const std::string& text) {
    ASSERT_TRUE(base::files::WriteAtomic(dir_.Path() / kFileName, text));
  }
  void enable(const std::string& pin) {
    ASSERT_EQ(testkit::ErrorOrEmpty(Enable(dir_.Path(), pin, pin)), "");
  }

  // The file stores salt and hash but no round count, so a PIN must be set and checked under the
  // same count. Being the first member, this lowers the count before the others are built and
  // restores it after they are gone.
  PinRounds rounds_{kTestIterations};
  testkit::TempDir dir_;
  base::FakeClock clock_;
  // Must stay below dir_ and clock_, since members are built in the order of their declaration and
  // this one takes both.
  Checker checker_{dir_.Path(), &clock_};
};

TEST(PinRulesTest, ValidAndDelay) {
  // Lengths 3, 4, 32 and 33 sit on both sides of the limits. The Arabic-Indic entry is 8 bytes
  // long, so its length passes and only the ASCII digit rule can refuse it.
  struct {
    std::string Pin;
    bool Valid;
  } pins[] = {{"123", false},
              {"1234", true},
              {std::string(32, '9'), true},
              {std::string(33, '9'), false},
              {"12a4", false},
              {"12 34", false},
              {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4", false},  // Arabic-Indic digits
              {"", false}};
  for (const auto& c : pins) EXPECT_EQ(Valid(c.Pin), c.Valid) << c.Pin;

  // Five failures give 2^4 = 16 s; a sixth would give 32 s and is cut to 30 s. INT_MAX would
  // overflow a wait that was doubled once per failure without a cap, and INT_MIN stands for the
  // counts below zero.
  struct {
    int Failures;
    nanoseconds Want;
  } delays[] = {{INT_MIN, seconds(0)}, {0, seconds(0)},       {1, seconds(1)},  {2, seconds(2)},
                {3, seconds(4)},       {4, seconds(8)},       {5, seconds(16)}, {6, seconds(30)},
                {7, seconds(30)},      {INT_MAX, seconds(30)}};
  for (const auto& c : delays) EXPECT_EQ(Delay(c.Failures), c.Want) << c.Failures;
}

TEST_F(PinTest, EnableWritesSaltAndSlowHashPrivately) {
  // Overrides the fixture's low count until this test ends. The key is derived again below with a
  // literal 600000, so a change of kIterations alone fails here.
  PinRounds real(internal::kIterations);
  // Two missing levels, so that Enable has to create the parent as well as the directory itself.
  fs::path dir = dir_.Path() / "new" / "state";
  ASSERT_EQ(testkit::ErrorOrEmpty(Enable(dir, "0042", "0042")), "");
  EXPECT_TRUE(Enabled(dir));
  EXPECT_EQ(base::files::Mode(dir / kFileName).value(), 0600u);
  EXPECT_EQ(base::files::Mode(dir).value(), 0700u);
  EXPECT_EQ(base::files::Mode(dir.parent_path()).value(), 0700u) << "a parent made here too";
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left";

  auto text = base::files::ReadFile(dir / kFileName);
  ASSERT_TRUE(text);
  auto json = base::json::Parse(*text);
  ASSERT_TRUE(json);
  ASSERT_EQ(json->size(), 2u);
  // Pins the order of the members: were they sorted by name, "hash" would come first.
  EXPECT_EQ(json->begin().key(), "salt");
  auto salt = base::Base64Decode(json->at("salt").get<std::string>());
  auto hash = base::Base64Decode(json->at("hash").get<std::string>());
  ASSERT_TRUE(salt && hash);
  ASSERT_EQ(salt->size(), 16u);
  ASSERT_EQ(hash->size(), 32u);
  // The PIN enters the derivation as its four characters. Leading zeros therefore count: "0042"
  // and "42" are different PINs.
  base::Bytes want(32);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("0042", 4, salt->data(), 16, 600000, EVP_sha256(), 32, want.data()),
            1);
  EXPECT_EQ(*hash, want);
}

TEST_F(PinTest, EnableRefusals) {
  struct {
    std::string Pin, Repeat, Want;
  } cases[] = {
      {"123", "123", "Use at least 4 digits for the PIN"},
      {std::string(33, '1'), std::string(33, '1'), "Use at least 4 digits for the PIN"},
      {"12a4", "12a4", "Use at least 4 digits for the PIN"},
      {"1234", "1235", "The two PINs do not match"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testkit::ErrorOrEmpty(Enable(dir_.Path(), c.Pin, c.Repeat)), c.Want) << c.Pin;
    EXPECT_FALSE(Enabled(dir_.Path()));
  }
  // The content is no PIN file and the two PINs differ, yet the answer is that the PIN is on: the
  // existing file is reported ahead of the mismatch.
  writeFile("anything");
  EXPECT_EQ(testkit::ErrorOrEmpty(Enable(dir_.Path(), "1234", "9999")), "The PIN is already on");
}

TEST_F(PinTest, NoFileMeansOff) {
  EXPECT_FALSE(Enabled(dir_.Path()));
  // A check without a file is no wrong guess, so it brings no wait.
  auto [wait, st] = checker_.Check("1234");
  EXPECT_EQ(testkit::ErrorOrEmpty(st), "The PIN is off");
  EXPECT_EQ(wait, seconds(0));
  EXPECT_EQ(testkit::ErrorOrEmpty(checker_.Disable("1234")), "The PIN is off");
  EXPECT_EQ(testkit::ErrorOrEmpty(checker_.Change("1234", "5678", "5678")), "The PIN is off");

  // The name itself decides, not what it points to: a dangling link is set.
  fs::create_symlink(dir_.Path() / "gone", dir_.Path() / kFileName);
  EXPECT_TRUE(Enabled(dir_.Path()));
  // A missing directory reads as no PIN, not as an error.
  EXPECT_FALSE(Enabled(dir_.Path() / "missing"));
}

TEST_F(PinTest, BackOffDoublesToThirtySecondsAndResetsOnTheRightPin) {
  enable("2468");
  // In the round with 4 s, the clock moves 1 s, the right PIN is refused with 3 s left, and the
  // other 3 s bring the wait to zero. If the refused try were counted, the next round would see 16
  // s instead of 8 s.
  for (auto want : {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30)}) {
    auto [wait, st] = checker_.Check("1111");
    EXPECT_EQ(testkit::ErrorOrEmpty(st), "Wrong PIN");
    EXPECT_EQ(wait, want);
    EXPECT_EQ(checker_.Wait(), want);
    // Even the right PIN is refused unread while the wait runs, and the
    // count stays as it was (the next wait follows the table).
    clock_.Advance(want / 4);
    auto during = checker_.Check("2468");
    EXPECT_EQ(testkit::ErrorOrEmpty(during.second), "Wrong PIN");
    EXPECT_EQ(during.first, want - want / 4);
    clock_.Advance(want - want / 4);
    EXPECT_EQ(checker_.Wait(), seconds(0));
  }
  EXPECT_EQ(testkit::ErrorOrEmpty(checker_.Check("1111").second), "Wrong PIN");  // 30 s again
  clock_.Advance(seconds(10));
  auto [wait, st] = checker_.Check("2468");  // right, but the back-off still runs
  EXPECT_EQ(testkit::ErrorOrEmpty(st), "Wrong PIN");
  EXPECT_EQ(wait, seconds(20));

  // The back-off ends exactly at its time: 10 s and 20 s make up the full 30 s, and the check is
  // allowed without a further tick.
  clock_.Advance(seconds(20));
  auto right = checker_.Check("2468");
  EXPECT_EQ(testkit::ErrorOrEmpty(right.second), "");
  EXPECT_EQ(right.first, seconds(0));
  // One second instead of 30 shows that the right PIN cleared the count.
  EXPECT_EQ(checker_.Check("1111").first, seconds(1));
}

// Several prompts (the settings of each window) may check at once: each
// guess must meet the back-off of the one before, not slip in beside it.
TEST_F(PinTest, ChecksAtOnceTryOnePinPerWait) {
  // Enough rounds that the derivations overlap when nothing orders them.
  PinRounds slow(100000);
  enable("2468");
  constexpr int kPrompts = 6;
  std::vector<nanoseconds> waits(kPrompts);
  std::latch start(kPrompts);
  {
    // The threads join when this vector is destroyed at the end of the block, so the waits are
    // complete before they are read below.
    std::vector<std::jthread> prompts;
    for (int i = 0; i < kPrompts; ++i) {
      prompts.emplace_back([&, i] {
        // Holds each thread until all six have arrived, so that the checks start together.
        start.arrive_and_wait();
        auto [wait, st] = checker_.Check("1111");
        EXPECT_EQ(testkit::ErrorOrEmpty(st), "Wrong PIN");
        // Each thread writes only its own element, so the vector needs no lock.
        waits[i] = wait;
      });
    }
  }
  // One guess was tried; the others were refused unread during its wait.
  for (nanoseconds w : waits) EXPECT_EQ(w, seconds(1));
  // The clock stood still until now, which is why the refused checks also saw the full second. The
  // next wait is 2 s because one failure was counted; with all six counted it would be the seventh
  // and give 30 s.
  clock_.Advance(seconds(1));
  EXPECT_EQ(checker_.Check("1111").first, seconds(2));
}

TEST_F(PinTest, ChangeChecksTheNewPinBeforeCountingTheCurrentOne) {
  enable("1234");
  // The current PIN is wrong here too, but the fault in the new one is reported first and costs no
  // attempt.
  EXPECT_EQ(testkit::ErrorOrEmpty(checker_.Change("0000", "12", "12")),
            "Use at least 4 digits for the PIN");
  EXPECT_EQ(testkit::ErrorOrEmpty(checker_.Change("0000", "5678", "5679")),
            "The two PINs do not match");
  EXPECT_EQ(checker_.Wait(), seconds(0)) << "no failure counted";

  // With an acceptable new PIN the current one is really tried, and a wrong one starts the same
  // back-off as Check.
  EXPECT_EQ(testkit::ErrorOrEmpty(checker_.Change("0000", "5678", "5678")), "Wrong PIN");
  EXPECT_EQ(checker_.Wait(), seconds(1));
  clock_.Advance(seconds(1));
  ASSERT_EQ(testkit::ErrorOrEmpty(checker_.Change("1234", "5678", "5678")), "");

  Checker other(dir_.Path(), &clock_);  // a fresh process sees the new file
  EXPECT_EQ(testkit::ErrorOrEmpty(other.Check("5678").second), "");
  EXPECT_EQ(testkit::ErrorOrEmpty(other.Disable("5678")), "");
  EXPECT_FALSE(Enabled(dir_.Path()));
}

TEST_F(PinTest, DamagedFilesStopEveryOperation) {
  std::string salt15 = base::Base64Encode(base::Bytes(15, 1));
  std::string salt16 = base::Base64Encode(base::Bytes(16, 1));
  std::string hash31 = base::Base64Encode(base::Bytes(31, 2));
  std::string hash32 = base::Base64Encode(base::Bytes(32, 2));
  // Most entries spoil a good file in one way: a salt or hash one byte short, a missing member,
  // text after the object, bad Base64 or a number for the salt. The first is one byte over the
  // size limit.
  std::string damaged[] = {
      std::string(4097, ' '),
      "{\"salt\":\"" + salt15 + "\",\"hash\":\"" + hash32 + "\"}",
      "{\"salt\":\"" + salt16 + "\",\"hash\":\"" + hash31 + "\"}",
      "{\"salt\":\"" + salt16 + "\"}",
      "{\"salt\":\"" + salt16 + "\",\"hash\":\"" + hash32 + "\"} x",
      "{\"salt\":\"" + salt16 + "\",\"hash\":\"not base64!\"}",
      "{\"salt\":16,\"hash\":\"" + hash32 + "\"}",
      "[]",
      "null",
      "",
  };
  for (const auto& text : damaged) {
    writeFile(text);
    const std::string want = "The PIN file is damaged; delete it to turn the PIN off";
    EXPECT_EQ(testkit::ErrorOrEmpty(checker_.Check("1234").second), want) << text;
    EXPECT_EQ(testkit::ErrorOrEmpty(checker_.Change("1234", "5678", "5678")), want) << text;
    EXPECT_EQ(testkit::ErrorOrEmpty(checker_.Disable("1234")), want) << text;
    // Enable goes by the file's presence, so a damaged file also blocks a new PIN until it is
    // deleted.
    EXPECT_EQ(testkit::ErrorOrEmpty(Enable(dir_.Path(), "1234", "1234")), "The PIN is already on");
    // Damage must not count as a wrong PIN. A back-off started here would make the next check
    // answer "Wrong PIN" without reaching the file.
    EXPECT_EQ(checker_.Wait(), seconds(0));
  }
}

TEST(PinParseTest, AcceptsTheFileUpToItsSizeLimit) {
  // Member names match in any of these letter cases, and an unknown member is ignored.
  std::string text = "{\"Salt\":\"" + base::Base64Encode(base::Bytes(16, 7)) + "\",\"HASH\":\"" +
                     base::Base64Encode(base::Bytes(32, 9)) + "\",\"extra\":1}";
  // Spaces after the object are valid JSON, so the text stays well-formed at 4096 bytes and the
  // one added below is refused for size alone.
  text.resize(4096, ' ');
  auto s = internal::parse(text);
  ASSERT_TRUE(s) << s.error().Message();
  // The last byte of each array shows that the full 16 and 32 bytes were copied.
  EXPECT_EQ(s->Salt[15], 7);
  EXPECT_EQ(s->Hash[31], 9);
  text.push_back(' ');
  EXPECT_FALSE(internal::parse(text));
}

TEST_F(PinTest, UnreadableFileKeepsTheSystemError) {
  // A directory under the file's name counts as a set PIN but cannot be read. The caller then gets
  // the system's reason, not the advice to delete a damaged file.
  fs::create_directory(dir_.Path() / kFileName);
  EXPECT_TRUE(Enabled(dir_.Path()));
  std::string err = testkit::ErrorOrEmpty(checker_.Check("1234").second);
  EXPECT_NE(err.find("is a directory"), std::string::npos) << err;
}

}  // namespace
}  // namespace quarn::viewerpin
