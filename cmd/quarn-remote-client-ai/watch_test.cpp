/*
 * Checks log following at three depths: the reader alone on a temporary file, Watch in a thread on
 * a fake clock, and the built program as a child process ended by SIGINT. The first two control
 * exactly when data arrives or time passes; the program tests wait for output or for the file
 * instead of sleeping for a fixed time.
 */
#include "cmd/quarn-remote-client-ai/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "internal/base/files.h"

namespace quarn::remote_client_ai {
namespace {

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next read. Append mode makes the file when it is missing.
void appendText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

TEST(ActionLogReaderTest, PrintsLinesOnlyOnceTheirLineFeedArrives) {
  for (bool json : {false, true}) {
    testkit::TempDir dir;
    const fs::path log = dir / "actions.log";
    appendText(log, "one\ntw");
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ActionLogReader reader(base::files::Fd(fd), json);
    std::ostringstream out;
    ASSERT_TRUE(reader.Pump(out));
    EXPECT_EQ(out.str(), json ? "{\"action\":\"one\"}\n" : "one\n");
    out.str("");
    ASSERT_TRUE(reader.Pump(out));
    EXPECT_EQ(out.str(), "");
    // Completes the held "tw" to two "quoted" and leaves "thr" waiting; the quotes show that JSON
    // output escapes them.
    appendText(log, "o \"quoted\"\nthr");
    ASSERT_TRUE(reader.Pump(out));
    EXPECT_EQ(out.str(), json ? "{\"action\":\"two \\\"quoted\\\"\"}\n" : "two \"quoted\"\n");
  }
  testkit::TempDir dir;
  appendText(dir / "actions.log", "line\n");
  std::ostringstream closed;
  // A stream that is already bad drops the write, so the failure has to be noticed by Pump's check
  // after the flush.
  closed.setstate(std::ios::badbit);
  ActionLogReader reader(
      base::files::Fd(::open((dir / "actions.log").c_str(), O_RDONLY | O_CLOEXEC)), false);
  EXPECT_FALSE(reader.Pump(closed));
}

TEST(WatchTest, ReadsEveryTickUntilTheContextEnds) {
  testing::PrivateHome home;
  auto profile = OpenProfile("default");
  ASSERT_TRUE(profile);
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::ostringstream out;
  base::Status result = base::Fail("not ended");
  std::jthread watcher([&] { result = Watch(*profile, ctx, false, out, clock); });
  // Once Watch sleeps it has opened the log and finished its first read, so the mode check below
  // can't run before the file exists.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(*base::files::Mode(profile->Work / "actions.log"), 0600u);
  // Nothing advances the fake clock, so only the cancellation can end the sleep, and Watch counts
  // that as success.
  cancel();
  watcher.join();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(out.str(), "");
}

// The built program follows the log until Ctrl-C.
TEST(WatchTest, TheProgramFollowsTheLogUntilInterrupted) {
  testing::PrivateHome home;
  const testing::Env env = {{"HOME", home.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  ASSERT_TRUE(OpenProfile("default"));
  const fs::path log = home.WorkDir() / "actions.log";
  const std::string lines[] = {"10:00:00 default \u00b7 - \u00b7 shot \u00b7 error",
                               "10:00:01 default \u00b7 - \u00b7 status \u00b7 disconnected"};
  appendText(log, lines[0] + "\n");
  testing::Child text({"watch"}, env);
  // Seeing the first line shows that the log is already being followed, so the second one arrives
  // as an append.
  ASSERT_TRUE(text.ReadUntil([&](const testing::Exit& e) { return e.Out == lines[0] + "\n"; }))
      << text.Seen().Out << text.Seen().Err;
  appendText(log, lines[1] + "\n");
  ASSERT_TRUE(text.ReadUntil([&](const testing::Exit& e) {
    return e.Out == lines[0] + "\n" + lines[1] + "\n";
  })) << text.Seen().Out;
  text.Signal(SIGINT);
  testing::Exit end = text.Wait();
  EXPECT_EQ(end.Status, 0);
  EXPECT_EQ(end.Err, "");

  // A new run starts at the head of the log and prints both old lines.
  testing::Child json({"watch", "--json"}, env);
  const std::string both = "{\"action\":\"" + lines[0] + "\"}\n{\"action\":\"" + lines[1] + "\"}\n";
  ASSERT_TRUE(json.ReadUntil([&](const testing::Exit& e) { return e.Out == both; }))
      << json.Seen().Out << json.Seen().Err;
  json.Signal(SIGINT);
  EXPECT_EQ(json.Wait().Status, 0);
}

TEST(WatchTest, TheProgramMakesAMissingLog) {
  testing::PrivateHome home;
  const testing::Env env = {{"HOME", home.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  testing::Child child({"watch"}, env);
  const fs::path log = home.WorkDir() / "actions.log";
  // The program is waiting once the log exists; nothing is printed.
  ASSERT_TRUE(child.ReadUntil([&](const testing::Exit&) { return fs::exists(log); },
                              std::chrono::seconds(60)));
  EXPECT_EQ(*base::files::Mode(log), 0600u);
  child.Signal(SIGINT);
  testing::Exit end = child.Wait();
  EXPECT_EQ(end.Status, 0);
  EXPECT_EQ(end.Out, "");
  EXPECT_EQ(fs::file_size(log), 0u);
}

}  // namespace
}  // namespace quarn::remote_client_ai
