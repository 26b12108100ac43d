/*
 * Pins down the exact text of action lines and connection listings, and which damaged or surplus
 * connection records the reader drops. Requests come from the real command parser and pass with a
 * fixed time through ActionLine and Record. Connections are written with LogConnection, or
 * straight into the file, and read back through PrintConnections, LastLAN and Connections. The
 * LogsTest cases share a fixture that opens a profile before each test, while ConnectionLogTest
 * works on strings alone and needs no profile.
 */
#include "cmd/quarn-remote-client-ai/logs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "internal/base/files.h"

namespace quarn::remote_client_ai {
namespace {

using std::chrono::seconds;

// 2026-12-13 19:05:09 UTC.
const base::WallTime kLogTime{seconds(1797188709)};
// ShortID takes a 64-digit fingerprint, so the length matters; this one shortens to "aaa-aaa".
const std::string kFingerprint(64, 'a');

// Going through Parse keeps each case in the form a user would type. The check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value, so a refused
// command marks the test failed but still yields a Request.
Request requestFor(std::vector<std::string> args) {
  Invocation inv;
  EXPECT_TRUE(Parse(args, inv));
  return inv.Request;
}

class LogsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs on an unopened profile.
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
  }
  // A log that cannot be read gives an empty string, so this does not tell a missing file from an
  // empty one.
  std::string actionLog() const {
    auto text = base::files::ReadFile(profile_.Work / "actions.log");
    return text ? *text : "";
  }

  // Constructed with the fixture, before SetUp calls OpenProfile, and kept until after the test
  // body.
  testing::PrivateHome home_;
  Profile profile_;
};

// With neither an AI name nor a computer in the response, the line shows the profile name
// "default" and "-". Commands that carry a frame put it last, after the coordinates, although it
// comes first on the command line: click 17 412 230 becomes "click 412,230 (frame 17)".
TEST_F(LogsTest, ActionLinesNameTheActionAndStayOneLine) {
  Response error = ErrorResult("there is no running AI session");
  Response disconnected{.Status = "disconnected"};
  // Holds what could break or forge a line: a tab, a line feed, the right-to-left override U+202E
  // and the middle dot that separates the fields. They are removed, not replaced, so "Vor · nik"
  // keeps both of its blanks and becomes "Vor  nik".
  Response odd{.Status = "ok", .Computer = "PC\t1\nx\u202e\u00b7y", .AIName = "Vor \u00b7 nik"};
  struct Case {
    Request Req;
    Response R;
    std::string Line;
  } cases[] = {
      {requestFor({"shot"}), error, "19:05:09 default \u00b7 - \u00b7 shot \u00b7 error"},
      {requestFor({"ask", "1", "10", "10", "hi"}), disconnected,
       "19:05:09 default \u00b7 - \u00b7 ask 10,10 (frame 1) \u00b7 disconnected"},
      {requestFor({"click", "17", "412", "230"}), error,
       "19:05:09 default \u00b7 - \u00b7 click 412,230 (frame 17) \u00b7 error"},
      {requestFor({"click", "17", "412", "230", "--button", "right"}), error,
       "19:05:09 default \u00b7 - \u00b7 click right 412,230 (frame 17) \u00b7 error"},
      {requestFor({"scroll", "17", "412", "230", "down", "3"}), error,
       "19:05:09 default \u00b7 - \u00b7 scroll down 3 412,230 (frame 17) \u00b7 error"},
      {requestFor({"point", "3", "80", "40"}), error,
       "19:05:09 default \u00b7 - \u00b7 point 80,40 (frame 3) \u00b7 error"},
      {requestFor({"type", "3", "secret words"}), error,
       "19:05:09 default \u00b7 - \u00b7 type \u00b7 error"},
      {requestFor({"status"}), odd, "19:05:09 Vor  nik \u00b7 PC1xy \u00b7 status \u00b7 ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ActionLine(profile_, c.Req, c.R, kLogTime), c.Line);
  }
  // Texts the AI typed never reach the log; the status is written as it is.
  Request clicked = requestFor({"click", "1", "2", "3"});
  // Set after parsing, to show that ActionLine cleans the button text itself rather than relying
  // on Parse. The line feed, the line separator U+2028 and the soft hyphen U+00AD go, leaving
  // "leftx".
  clicked.Action.Button = "left\n\u2028\u00adx";
  EXPECT_EQ(ActionLine(profile_, clicked, disconnected, kLogTime),
            "19:05:09 default \u00b7 - \u00b7 click leftx 2,3 (frame 1) \u00b7 disconnected");
}

TEST_F(LogsTest, RecordAppendsOneLineOrSaysTheLogIsUnavailable) {
  const Request shot = requestFor({"shot"});
  const Response error = ErrorResult("x");
  EXPECT_EQ(Record(profile_, shot, error, kLogTime),
            "19:05:09 default \u00b7 - \u00b7 shot \u00b7 error");
  // One second later, so the two lines differ and the file shows both their order and that the
  // second write appended.
  EXPECT_EQ(Record(profile_, shot, error, kLogTime + seconds(1)),
            "19:05:10 default \u00b7 - \u00b7 shot \u00b7 error");
  EXPECT_EQ(actionLog(),
            "19:05:09 default \u00b7 - \u00b7 shot \u00b7 error\n"
            "19:05:10 default \u00b7 - \u00b7 shot \u00b7 error\n");
  // Readable and writable by the owner alone.
  EXPECT_EQ(*base::files::Mode(profile_.Work / "actions.log"), 0600u);

  // A directory in the log's place makes opening it for writing fail whoever runs the test, which
  // removing permissions would not do for root. The file has to go first, since the directory
  // takes its name.
  fs::remove(profile_.Work / "actions.log");
  fs::create_directory(profile_.Work / "actions.log");
  EXPECT_EQ(Record(profile_, shot, error, kLogTime),
            "19:05:09 default \u00b7 - \u00b7 shot \u00b7 error (action log unavailable)");
  auto st = LogLine(profile_, "x");
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(st.error().Message().rfind("open action log: open ", 0), 0u) << st.error().Message();
}

TEST_F(LogsTest, ConnectionsPrintNewestFirst) {
  std::ostringstream empty;
  PrintConnections(profile_, empty);
  EXPECT_EQ(empty.str(), "no connections yet\n");

  const std::int64_t start = 1797188700;  // 2026-12-13 19:05:00 UTC
  // 3725 seconds are 1h2m5s, which takes 19:05:00 to 20:07:05, listed as 20:07.
  LogConnection(profile_, {.Start = start,
                           .End = start + 3725,
                           .Computer = "PC1",
                           .ID = ShortID(kFingerprint),
                           .Via = "lan",
                           .Address = "192.168.1.20:4771",
                           .Result = "ok"});
  // Tabs and line ends would split the record, so each such character becomes one blank: the CR LF
  // in the result turns into two. The ID is left out to show the empty brackets.
  LogConnection(profile_, {.Start = start + 4000,
                           .End = start + 4045,
                           .Computer = "Tab\tand\nline",
                           .Via = "relay",
                           .Result = "agent refused (3): busy\r\nretry"});
  // An end before the start, as after a clock set back, is listed with a negative length, here
  // -10s. The empty route, address and result still leave their column padding in the expected
  // line.
  LogConnection(profile_, {.Start = start + 5000, .End = start + 4990, .Computer = "Back"});
  EXPECT_EQ(*base::files::Mode(profile_.Work / "connections"), 0600u);
  std::ostringstream out;
  PrintConnections(profile_, out);
  EXPECT_EQ(out.str(),
            "2026-12-13 20:28 -> 20:28     -10s  Back ()              "
            "                               \n"
            "2026-12-13 20:11 -> 20:12      45s  Tab and line ()      relay "
            "                         agent refused (3): busy  retry\n"
            "2026-12-13 19:05 -> 20:07   1h2m5s  PC1 (aaa-aaa)        lan   "
            "192.168.1.20:4771        ok\n");
}

// Each record after b:1 fails one condition: another computer's ID, a relay route, a result other
// than "ok", an empty address. The search has to pass over all four and still prefer b:1 to the
// older a:1.
TEST_F(LogsTest, LastLANTakesTheNewestSuccessfulLANAddress) {
  const std::string id = ShortID(kFingerprint);
  LogConnection(profile_,
                {.Start = 1, .End = 2, .ID = id, .Via = "lan", .Address = "a:1", .Result = "ok"});
  LogConnection(profile_,
                {.Start = 3, .End = 4, .ID = id, .Via = "lan", .Address = "b:1", .Result = "ok"});
  LogConnection(
      profile_,
      {.Start = 5, .End = 6, .ID = "bbb-bbb", .Via = "lan", .Address = "c:1", .Result = "ok"});
  LogConnection(profile_, {.Start = 7, .End = 8, .ID = id, .Via = "relay", .Result = "ok"});
  LogConnection(
      profile_,
      {.Start = 9, .End = 10, .ID = id, .Via = "lan", .Address = "d:1", .Result = "timeout"});
  LogConnection(profile_, {.Start = 11, .End = 12, .ID = id, .Via = "lan", .Result = "ok"});
  EXPECT_EQ(LastLAN(profile_, kFingerprint), "b:1");
  EXPECT_EQ(LastLAN(profile_, std::string(64, 'c')), "");
  EXPECT_EQ(ShortID("abcdef"), "");
}

// A log past its read limit is read from its end: the newest records list
// and give the LAN address, and the cut record at the start is dropped.
TEST_F(LogsTest, ALogPastItsLimitIsReadFromItsEnd) {
  const std::string id = ShortID(kFingerprint);
  LogConnection(profile_,
                {.Start = 1, .End = 2, .ID = id, .Via = "lan", .Address = "old:1", .Result = "ok"});
  {
    std::ofstream log(profile_.Work / kConnectionLog, std::ios::app | std::ios::binary);
    const std::string filler = "3\t4\tFiller\t\trelay\t\t" + std::string(1000, 'f') + "\n";
    // Each filler line has 1020 bytes. 8388608 / 1020 is 8224, and the loop runs once more, so
    // 8225 lines make 8389500 bytes: the filler alone exceeds the limit and pushes the old:1
    // record out of the part that is read.
    for (std::size_t n = 0; n <= kMaxConnectionLog / filler.size(); ++n) log << filler;
  }
  LogConnection(profile_,
                {.Start = 5, .End = 6, .ID = id, .Via = "lan", .Address = "new:1", .Result = "ok"});
  EXPECT_EQ(LastLAN(profile_, kFingerprint), "new:1");
  const auto entries = Connections(profile_);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Address, "new:1");
  EXPECT_EQ(entries.front().Computer, "Filler");
  // A full run of 1000 shows that the first record listed is a whole one, not the rest of the line
  // the limit cut through.
  EXPECT_EQ(entries.front().Result, std::string(1000, 'f'));

  // Cut just where a record begins: that record is whole, and stays.
  const std::string first = "5\t6\tFirst\t\tlan\tfirst:1\tok\n";
  const std::string last = "7\t8\tLast\t\tlan\tlast:1\tok\n";
  const std::string prefix = "3\t4\tFiller\t\trelay\t\t";
  std::string window = first;
  // Fills the window to exactly the limit. A 1000-byte line is added only while at least 2000
  // bytes are left, so the final line gets between 1000 and 1999 bytes and the subtraction for its
  // run of 'f' cannot wrap below zero. Here 8388558 bytes are to be filled, and the final line
  // takes 1558.
  while (window.size() + last.size() < kMaxConnectionLog) {
    const std::size_t left = kMaxConnectionLog - window.size() - last.size();
    const std::size_t line = left >= 2000 ? 1000 : left;
    window += prefix + std::string(line - prefix.size() - 1, 'f') + "\n";
  }
  window += last;
  ASSERT_EQ(window.size(), kMaxConnectionLog);
  // The Cut record lies just ahead of the window, so the last 8 MiB begin at the first byte of
  // First.
  ASSERT_TRUE(base::files::WriteAtomic(profile_.Work / kConnectionLog,
                                       "1\t2\tCut\t\tlan\tcut:1\tok\n" + window));
  const auto cut = Connections(profile_);
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut.front().Computer, "First");
  EXPECT_EQ(cut.back().Computer, "Last");
}

// The last record has no line feed and still counts. The number with twenty nines does not fit 64
// bits, so its line is dropped rather than clamped. That leaves the first line, Neg and the last
// line.
TEST(ConnectionLogTest, ReadsOnlyWholeRecords) {
  const std::string good = "1\t2\tPC\tabc-def\tlan\th:1\tok";
  const std::string data = good + "\n" + "x\t2\tPC\t\t\t\tok\n" +  // a time that is no number
                           "1\t2\tPC\t\t\tok\n" +                  // six fields
                           "1\t2\tPC\t\t\t\tok\textra\n" +         // eight
                           "-5\t+7\tNeg\t\t\t\tok\r\n" +           // signs, a CR LF ending
                           "99999999999999999999\t1\tBig\t\t\t\tok\n" + good;
  auto entries = ParseConnections(data);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Address, "h:1");
  EXPECT_EQ(entries[1].Start, -5);
  EXPECT_EQ(entries[1].End, 7);
  EXPECT_EQ(entries[1].Result, "ok");
  EXPECT_EQ(entries[2].Computer, "PC");

  // A line over 64 KiB is skipped; what comes before and after counts.
  const std::string long_line = "1\t2\t" + std::string(65536, 'x') + "\t\t\t\tok";
  EXPECT_EQ(ParseConnections(good + "\n" + long_line + "\n" + good).size(), 2u);
  // 4 bytes of times and tabs, 65526 of name, 4 tabs and "ok" make 65536: a line exactly at the
  // limit is kept.
  const std::string fits = "1\t2\t" + std::string(65536 - 10, 'x') + "\t\t\t\tok";
  ASSERT_EQ(fits.size(), 65536u);
  EXPECT_EQ(ParseConnections(fits + "\n" + good).size(), 2u);

  // Times from a damaged file print, their length saturating.
  const std::string far = "-9223372036854775808\t9223372036854775807\tFar\t\t\t\tok";
  auto extreme = ParseConnections(far);
  ASSERT_EQ(extreme.size(), 1u);
  // End minus Start does not fit 64 bits. The length printed is the largest 64-bit count of
  // nanoseconds, 9223372036.854775807 seconds.
  EXPECT_NE(FormatConnections(extreme).find(" 2562047h47m16.854775807s  Far ()"), std::string::npos)
      << FormatConnections(extreme);
}

}  // namespace
}  // namespace quarn::remote_client_ai
