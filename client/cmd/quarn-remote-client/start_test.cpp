/*
 * Runs Main inside the test process with every outside effect of Process replaced by a capture in
 * the fixture: streams, log, shell launches, start sequence and GUI loop. Each test passes
 * arguments to run(), then checks the exit status and what was captured. The captures outlive a
 * single run(), so tests that call it repeatedly clear what they compare. Fields written on the
 * start task are read after Main has returned.
 */
#include "client/cmd/quarn-remote-client/start.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "client/cmd/quarn-remote-client/signpost.h"
#include "client/cmd/quarn-remote-client/start_test_util.h"
#include "internal/base/log.h"
#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_client {
namespace {

using Args = std::vector<std::string>;

// Overlapping matches count too, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Main with captured streams, log, start sequence, shell launches and GUI.
class MainTest : public ::testing::Test {
 protected:
  // The sink takes a lock because a line may come from the start task as well as from the test's
  // own thread.
  MainTest() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  // The sink holds `this`, so it has to go before the fields it writes to are destroyed.
  ~MainTest() override { base::SetLogSink(nullptr); }

  int run(const Args& args, bool terminal = false) {
    Process p;
    p.Args = {"prog"};
    p.Args.insert(p.Args.end(), args.begin(), args.end());
    p.Out = [this](std::string_view t) { out_ += t; };
    p.Err = [this](std::string_view t) { err_ += t; };
    p.ErrIsTerminal = terminal;
    // Flags become words, so that one launch compares as a plain list of strings: `shell --admin
    // h` is recorded as {"h", "", "", "", "admin", "", ""}.
    p.Launch = [this](std::string_view address, std::string_view identity, bool no_tls,
                      std::string_view state_dir, bool admin, std::string_view ticket,
                      std::string_view relay) {
      launches_.push_back({std::string(address), std::string(identity), no_tls ? "tls-off" : "",
                           std::string(state_dir), admin ? "admin" : "", std::string(ticket),
                           std::string(relay)});
      return launch_result_;
    };
    p.Run = [this](const LinuxOptions& o) {
      ran_ = o;
      run_thread_ = std::this_thread::get_id();
      return run_result_;
    };
    // Blocks like a real GUI loop; a Main that failed to signal `stop` would hang the test here.
    p.Gui = [this](const base::Context& stop) {
      gui_thread_ = std::this_thread::get_id();
      stop.Wait();
    };
    return Main(p);
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::mutex mu_;
  std::string log_;
  std::string out_, err_;
  std::vector<Args> launches_;
  base::Status launch_result_ = base::Ok();
  base::Status run_result_ = base::Ok();
  std::optional<LinuxOptions> ran_;
  std::thread::id run_thread_, gui_thread_;
};

// "H264" in capitals is an invalid codec value, so exit status 0 and an empty log show that it was
// not looked at.
TEST_F(MainTest, VersionComesBeforeValidation) {
  EXPECT_EQ(run({"--version", "--codec", "H264"}), 0);
  EXPECT_EQ(out_, buildinfo::Summary() + "\n");
  EXPECT_FALSE(ran_);
  EXPECT_EQ(log(), "");
}

// The cases also cover the spellings of an option: two dashes or one, and the value after a space
// or after "=".
TEST_F(MainTest, InvalidValuesExitTwoWithADatedLine) {
  struct Case {
    Args Argv;
    std::string Line;
  } cases[] = {
      {{"--codec", "H264"}, "--codec must be h264, hevc or av1"},
      {{"--bitrate=max"}, "--bitrate must be high, medium or low"},
      {{"-quality", "best", "--codec=hevc"}, "--quality must be fast or hq"},
  };
  for (const auto& c : cases) {
    // DatedLine accepts exactly one line, so a line left from the previous case would fail the
    // check.
    log_.clear();
    EXPECT_EQ(run(c.Argv), 2) << c.Line;
    EXPECT_TRUE(testing::DatedLine(log(), c.Line)) << log();
    EXPECT_FALSE(ran_);
  }
}

TEST_F(MainTest, RefusedOptionExitsTwoWithTheUsage) {
  EXPECT_EQ(run({"--nope"}), 2);
  // rfind with position 0 tests for a prefix. The message names the option with one dash although
  // two were typed.
  EXPECT_EQ(err_.rfind(std::string("flag provided but not defined: -nope\n") +
                           std::string(kSignpost) + "\n\nUsage of prog:\n",
                       0),
            0u)
      << err_;
  EXPECT_NE(err_.find("  -address string\n    \tConnect to IPv4, IPv6 or hostname[:port]\n"),
            std::string::npos);
  // An option that lacks its value is refused in the same way as an unknown one.
  EXPECT_EQ(run({"--seconds"}), 2);
  EXPECT_FALSE(ran_);
}

// A terminal gets the signpost on a normal start and the usage text contains it as well, so the
// count guards against printing both.
TEST_F(MainTest, HelpShowsTheSignpostOnceEvenOnATerminal) {
  for (std::string arg : {"-h", "-help", "--help"}) {
    err_.clear();
    EXPECT_EQ(run({"--admin", arg}, true), 0);
    EXPECT_EQ(err_.rfind(std::string(kSignpost) + "\n\nUsage of prog:\n", 0), 0u) << err_;
    EXPECT_EQ(count(err_, kSignpost), 1u);
  }
  EXPECT_FALSE(ran_);
}

TEST_F(MainTest, SignpostOnlyOnATerminal) {
  EXPECT_EQ(run({}, true), 0);
  EXPECT_EQ(err_, std::string(kSignpost) + "\n");
  err_.clear();
  EXPECT_EQ(run({}, false), 0);
  EXPECT_EQ(err_, "");
}

TEST_F(MainTest, StartTaskGetsTheOptionsBesideTheMainThread) {
  EXPECT_EQ(run({"--address", "pc", "--seconds", "3", "--debug-no-tls"}), 0);
  ASSERT_TRUE(ran_);
  EXPECT_EQ(ran_->Address, "pc");
  EXPECT_EQ(ran_->Seconds, 3);
  EXPECT_TRUE(ran_->NoTLS);
  EXPECT_EQ(gui_thread_, std::this_thread::get_id());
  EXPECT_NE(run_thread_, gui_thread_);

  run_result_ = base::Fail("enter a computer hostname or IP");
  // The failure comes from run_result_, not from the blank address: the fake start sequence does
  // not inspect its options.
  EXPECT_EQ(run({"--address", "  "}), 1);
  EXPECT_TRUE(testing::DatedLine(log(), "enter a computer hostname or IP")) << log();
}

// Parsing stops at "host", so the bad codec is not refused, and the word itself does not become
// the address.
TEST_F(MainTest, PositionalArgumentEndsTheOptions) {
  EXPECT_EQ(run({"host", "--codec", "bad"}), 0);
  ASSERT_TRUE(ran_);
  EXPECT_EQ(*ran_, LinuxOptions{});
}

// Each case expects exit status 0, even for refused options. An option after the computer name
// counts as a second name and leads to the usage line, and a name with spaces and a semicolon
// reaches Launch as one unchanged argument.
TEST_F(MainTest, ShellSubcommand) {
  const std::string usage =
      "Usage: quarn-remote-client shell [--debug-no-tls] [--admin] <computer>";
  struct Case {
    Args Argv;
    std::vector<Args> Launches;
    bool UsageLogged;
    std::string Err;
  } cases[] = {
      {{"shell"}, {}, true, ""},
      {{"shell", "a", "b"}, {}, true, ""},
      {{"shell", "host", "--admin"}, {}, true, ""},
      {{"shell", "--nope", "h"},
       {},
       false,
       "flag provided but not defined: -nope\nUsage of shell:\n"},
      {{"shell", "-h"}, {}, false, "Usage of shell:\n"},
      {{"shell", "--admin", "h"}, {{"h", "", "", "", "admin", "", ""}}, false, ""},
      {{"shell", "--debug-no-tls", "my host; rm"},
       {{"my host; rm", "", "tls-off", "", "", "", ""}},
       false,
       ""},
  };
  for (const auto& c : cases) {
    log_.clear();
    err_.clear();
    launches_.clear();
    EXPECT_EQ(run(c.Argv), 0) << c.Argv.size();
    EXPECT_EQ(launches_, c.Launches);
    EXPECT_TRUE(c.UsageLogged ? testing::DatedLine(log(), usage) : log().empty()) << log();
    EXPECT_EQ(err_.rfind(c.Err, 0), 0u) << err_;
    // Every string starts with the empty prefix, so the check above proves nothing for these cases
    // and the text is compared in full.
    if (c.Err.empty()) {
      EXPECT_EQ(err_, "");
    }
  }
  EXPECT_FALSE(ran_);

  launch_result_ =
      base::Fail("no supported terminal was found; run quarn-remote-shell in a terminal");
  log_.clear();
  EXPECT_EQ(run({"shell", "h"}), 0);
  EXPECT_TRUE(testing::DatedLine(
      log(), "no supported terminal was found; run quarn-remote-shell in a terminal"));
}

}  // namespace
}  // namespace quarn::remote_client
