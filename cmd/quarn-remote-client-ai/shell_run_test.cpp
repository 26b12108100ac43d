// run and script run against a fake relay and the fake agent's shell
// sessions over TLS on loopback; the keep-alive and the first-output time
// run on a fake clock.
#include "cmd/quarn-remote-client-ai/shell_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/gateway.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"
#include "cmd/quarn-remote-client-ai/scripts.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/shell.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using testing::StillComputer;
using testing::StillComputerOptions;
using transport::testing::FakeAgentChannel;
using transport::testing::FakeStillAgent;
using transport::testing::SendShellOutput;

using ShellAnswer = std::function<void(const proto::Message&, FakeAgentChannel&)>;

proto::ShellExit shellRunExit(std::uint32_t code, std::string reason = "") {
  proto::ShellExit e;
  e.Code = code;
  e.Reason = std::move(reason);
  return e;
}

// Answers with `output` and the exit `code`.
ShellAnswer shellRunAnswer(std::string output, std::uint32_t code) {
  // Unlike a bare exit, this sends ShellReady first, which the client skips. The values are copied
  // because the lambda runs after this function has returned.
  return [output, code](const proto::Message&, FakeAgentChannel& first) {
    (void)first.Send(proto::ShellReady{});
    (void)SendShellOutput(first, output);
    (void)first.Send(shellRunExit(code));
  };
}

// Calls RunShell and RunScript inside the test's own process, with no program or broker between.
// pool_ and profile_.Relays name the same pool, and settings_ hands the fake clock to the session,
// so time moves only when a test advances it.
class ShellRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
    profile_.Relays = pool_;
    settings_.Clock = &clock_;
    // Never a multicast search from a test.
    settings_.Route.LANAddresses = [](const base::Context&, const relay::AgentInfo&) {
      return std::vector<std::string>{};
    };
  }
  void TearDown() override { pool_->Close(); }

  // PC1 listed with this system, its agent answering commands with `answer`.
  StillComputer& computer(std::string os = "Linux", ShellAnswer answer = {},
                          std::int64_t rights = testing::kAllAIRights & ~relay::kAIRightLAN) {
    StillComputerOptions o;
    o.OS = std::move(os);
    o.Rights = rights;
    o.Agent.Shell = std::move(answer);
    // Tests call this in a loop. The old computer goes first, then the pool that was connected to
    // it, and a new pool takes over.
    computer_.reset();
    pool_->Close();
    pool_ = std::make_shared<RelayPool>(base::Context::Background());
    // Must follow the new pool, or the profile would go on using the closed one.
    profile_.Relays = pool_;
    computer_ = std::make_unique<StillComputer>(std::move(o));
    // The search goes through the saved gateways, so without this PC1 could not be found at the
    // new relay.
    computer_->SaveGateway(profile_);
    return *computer_;
  }
  FakeStillAgent& agent() { return computer_->Agent(); }

  Response run(std::string command, const base::Context& ctx = base::Context::Background()) {
    return RunShell(ctx, profile_,
                    Request{.Operation = "run", .Target = "PC1", .Text = std::move(command)},
                    settings_);
  }
  // A script's name or path travels in Local, while run puts its command in Text.
  Response runScript(std::string script, std::map<std::string, std::string> params = {}) {
    Request req{.Operation = "script-run", .Target = "PC1", .Local = std::move(script)};
    req.ScriptParams = std::move(params);
    return RunScript(base::Context::Background(), profile_, req, settings_);
  }
  void writeScript(const std::string& name, const std::string& text) {
    fs::create_directories(profile_.Work / "scripts");
    std::ofstream(profile_.Work / "scripts" / (name + ".qvtscript")) << text;
  }
  std::vector<std::string> logged() {
    std::vector<std::string> results;
    for (const auto& e : Connections(profile_)) results.push_back(e.Result);
    return results;
  }

  // Declared first and so destroyed last, since settings_ points to it and the agent's answers may
  // advance it.
  base::FakeClock clock_;
  testing::PrivateHome home_;
  Profile profile_;
  ShellSettings settings_;
  std::shared_ptr<RelayPool> pool_ = std::make_shared<RelayPool>(base::Context::Background());
  std::unique_ptr<StillComputer> computer_;
};

// Stops before the closing "#>" so that a test can add max or param lines; each test writes the
// "#>" itself.
std::string shellRunHeader(const std::string& context = "user") {
  return "<#qvtscript 1\ndoes: tidies up\nsystem: any\ncontext: " + context +
         "\nchanges: nothing\n";
}
const std::string kTidyHeader = shellRunHeader();
// Three different bodies, so the text that reaches the agent tells which section was chosen.
const std::string kTidyBodies =
    "#qvtscript windows\nWin-Body\n#qvtscript mac\nmac-body\n#qvtscript linux\nlinux-body\n";

// Each case fails at a step before the dial: no section for the system, a system that is unknown
// or unsupported, a context the system lacks, a missing parameter or a missing right.
TEST_F(ShellRunTest, RefusalsComeBeforeAnyConnectionToTheAgent) {
  struct Case {
    std::string OS, Script, Error;
    std::map<std::string, std::string> Params = {};
    std::int64_t Rights = testing::kAllAIRights & ~relay::kAIRightLAN;
  } cases[] = {
      {"Ubuntu Linux", "quarn-matrix", "quarn-matrix has no Linux section for PC1"},
      {"Android", "quarn-matrix", "PC1 runs Android; scripts run on Windows, macOS and Linux"},
      {"", "quarn-matrix",
       "PC1 has not told the relay which system it runs; scripts need Windows, macOS or Linux"},
      {"Linux", "admin", "admin requires admin context, which Linux does not support"},
      {"Windows 11 Pro", "tidy", "tidy needs --param count=VALUE"},
      {"Windows 11 Pro",
       "quarn-matrix",
       "this AI account does not have Shell access",
       {},
       testing::kAllAIRights & ~relay::kAIRightShell},
      {"Windows 11 Pro",
       "run",
       "this AI account does not have Shell access",
       {},
       testing::kAllAIRights & ~relay::kAIRightShell},
  };
  writeScript("admin", shellRunHeader("admin") + "#>\n" + kTidyBodies);
  // The parameter has no default, and the case passes none, so building the message fails.
  writeScript("tidy", kTidyHeader + "param count: int (1..50). How many.\n#>\n" + kTidyBodies);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.OS + " " + c.Script);
    computer(c.OS, shellRunAnswer("", 0), c.Rights);
    // "run" here is no script name but selects the plain command, which must be stopped by the
    // same rights check.
    Response r = c.Script == "run" ? run("true") : runScript(c.Script, c.Params);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Error, c.Error);
    // The computer had been found by then, so even a refusal names it and its gateway.
    EXPECT_EQ(r.Computer, "PC1");
    EXPECT_EQ(r.Gateway, GatewayAddress(testing::GatewayAt(computer_->Relay())));
    EXPECT_EQ(agent().Agent().Connections(), 0);
    EXPECT_TRUE(logged().empty());
  }
}

TEST_F(ShellRunTest, AScriptThatCannotBeFoundOrParsedIsRefusedBeforeTheSearch) {
  computer("Windows 11 Pro", shellRunAnswer("", 0));
  // Cut off before "#>", and placed where it hides the built-in script of the same name.
  writeScript("quarn-matrix", "<#qvtscript 1\n");
  Response broken = runScript("quarn-matrix");
  EXPECT_EQ(broken.Error, "quarn-matrix.qvtscript: the header ends with a line \"#>\"");
  // Empty because the script is read before the search; the missing viewer hello below shows that
  // the relay was not even contacted.
  EXPECT_EQ(broken.Computer, "");
  Response missing = runScript("nothing-here");
  EXPECT_EQ(missing.Error, "no script nothing-here: not a file, not in " +
                               (profile_.Work / "scripts").string() +
                               ", not built in (see script list)");
  EXPECT_EQ(testing::HelloCount(computer_->Relay(), "viewer"), 0);
}

TEST_F(ShellRunTest, TheAgentGetsTheBodyOfItsSystemWithParametersAndLimit) {
  // A limit of 1.5 s reaches the agent as 1: MaxSeconds holds whole seconds and the fraction is
  // dropped.
  writeScript("tidy",
              kTidyHeader + "max: 1.5s\nparam count: int (1..50). How many.\n#>\n" + kTidyBodies);
  writeScript("long", kTidyHeader + "max: 24h\n#>\n" + kTidyBodies);
  struct Case {
    std::string OS, Script, System, Body;
    std::uint32_t Max;
  } cases[] = {
      {"Windows 11 Pro", "tidy", "windows", "$count = 7\nWin-Body", 1},
      {"macOS", "tidy", "mac", "count=7\nmac-body", 1},
      {"Ubuntu Linux", "tidy", "linux", "count=7\nlinux-body\n", 1},
      {"Windows", "long", "windows", "Win-Body", 86400},
  };
  // The expected bodies show two rules. The parameter becomes a first line in the system's own
  // form, "$count = 7" or "count=7". The line feed before the next section line is not part of a
  // body, so only Linux, the last section, keeps its final one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.OS);
    computer(c.OS, shellRunAnswer("done\n", 0));
    Response r =
        runScript(c.Script, c.Script == "tidy" ? std::map<std::string, std::string>{{"count", "7"}}
                                               : std::map<std::string, std::string>{});
    EXPECT_EQ(r.Status, "ok") << r.Error;
    EXPECT_EQ(r.Output, "done\n");
    // The computer is new in each round, so its record starts empty and holds just this script.
    ASSERT_EQ(agent().ScriptExecs().size(), 1u);
    const proto::ScriptExec got = agent().ScriptExecs()[0];
    EXPECT_EQ(got.System, c.System);
    EXPECT_EQ(got.Context, "user");
    EXPECT_EQ(got.Name, c.Script);
    EXPECT_EQ(got.Body, c.Body);
    EXPECT_EQ(got.MaxSeconds, c.Max);
    // A script goes out as its own kind of message and not as a shell command line.
    EXPECT_TRUE(agent().ShellExecs().empty());
  }
}

TEST_F(ShellRunTest, AScriptTheMessageCheckRefusesFailsAfterTheDial) {
  computer("Windows 11 Pro", shellRunAnswer("", 0));
  writeScript("con", kTidyHeader + "#>\n" + kTidyBodies);
  std::ostringstream list;
  ASSERT_TRUE(ListScripts(profile_, list));
  // Parsing and listing accept the name, so the refusal below comes from the message's own check
  // when it is sent.
  EXPECT_NE(list.str().find("(yours) con"), std::string::npos) << list.str();
  Response r = runScript("con");
  EXPECT_EQ(r.Error, "proto: invalid script");
  EXPECT_EQ(r.Code, 1);
  // The dial had worked by then, so the log has an entry and it says "ok".
  EXPECT_EQ(logged(), std::vector<std::string>{"ok"});
}

TEST_F(ShellRunTest, RunReturnsTheOutputAndTheRemoteCode) {
  struct Case {
    std::string Output;
    std::uint32_t Code;
    std::string Status;
  } cases[] = {
      {"line 1\n\x01\xff raw\r\n", 3, "exit"},
      {"", 0, "ok"},
      {"", 0xC0000005, "exit"},
      {"x", 256, "exit"},
  };
  for (const auto& c : cases) {
    computer("Linux", shellRunAnswer(c.Output, c.Code));
    Response r = run("exit 3");
    EXPECT_EQ(r.Status, c.Status);
    // The code is unsigned and widened to 64 bits, so 0xC0000005 stays 3221225477 and does not
    // turn negative.
    EXPECT_EQ(r.Code, std::int64_t{c.Code});
    EXPECT_EQ(r.Output, c.Output);
    // The fake clock stands still, so the first output comes after 0 ms and is reported as 1.
    // Without output the value stays 0.
    EXPECT_EQ(r.FirstOutputMS, c.Output.empty() ? 0 : 1);
    EXPECT_EQ(r.Computer, "PC1");
    EXPECT_EQ(r.AIName, "ops/night");
    ASSERT_EQ(agent().ShellExecs().size(), 1u);
    EXPECT_EQ(agent().ShellExecs()[0].Command, "exit 3");
  }
  // The profile outlives the four computers, so the log gathers one entry from each round,
  // whatever code the command returned.
  EXPECT_EQ(logged(), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
}

TEST_F(ShellRunTest, FirstOutputTimeCountsFromTheStart) {
  computer("Linux", [this](const proto::Message&, FakeAgentChannel& first) {
    // Advanced on the agent's side after the command has arrived and before the output goes out,
    // so the start was taken 250 ms earlier.
    clock_.Advance(250ms);
    (void)SendShellOutput(first, "a");
    (void)first.Send(shellRunExit(0));
  });
  Response r = run("echo");
  EXPECT_EQ(r.Output, "a");
  EXPECT_EQ(r.FirstOutputMS, 250);
}

TEST_F(ShellRunTest, OutputStopsAtSixteenMiB) {
  // The limit itself is allowed, and one byte more is not.
  for (std::size_t size : {kMaxShellOutput, kMaxShellOutput + 1}) {
    computer("Linux", shellRunAnswer(std::string(size, 'o'), 0));
    Response r = run("yes");
    if (size == kMaxShellOutput) {
      EXPECT_EQ(r.Status, "ok");
      EXPECT_EQ(r.Output.size(), size);
    } else {
      EXPECT_EQ(r.Status, "error");
      EXPECT_EQ(r.Code, 1);
      EXPECT_EQ(r.Error, kShellOutputTooLarge);
      // The output already collected is dropped along with the piece that went over.
      EXPECT_TRUE(r.Output.empty());
    }
  }
  EXPECT_EQ(logged(), (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(ShellRunTest, RefusalsEndsAndStrangeRepliesKeepTheOutputSoFar) {
  struct Case {
    std::string Name;
    ShellAnswer Answer;
    std::string Status, Error;
    std::int64_t Code;
    std::string Output;
  } cases[] = {
      {"status",
       [](const proto::Message&, FakeAgentChannel& first) {
         (void)SendShellOutput(first, "partial");
         (void)first.Send(transport::testing::FakeAgentOpening::Answer(7, "shell refused"));
       },
       "error", "shell refused", 1, "partial"},
      {"closed",
       [](const proto::Message&, FakeAgentChannel& first) {
         (void)SendShellOutput(first, "partial");
         // Closes without an exit, so the client cannot know how the command ended and reports a
         // disconnect instead of a code.
         first.Close();
       },
       "disconnected", std::string(kShellEndedEarly), kExitDisconnected, "partial"},
      {"unexpected",
       [](const proto::Message&, FakeAgentChannel& first) {
         (void)SendShellOutput(first, "partial");
         // A kind that collectShell does not handle in a reply. This case returns an error without
         // the partial output, unlike the two before it.
         proto::ShellInput in;
         in.Data = base::Blob::Copy(base::ByteView(reinterpret_cast<const std::uint8_t*>("x"), 1));
         (void)first.Send(in);
       },
       "error", "unexpected Shell reply *proto.ShellInput", 1, ""},
      {"exit reason",
       [](const proto::Message&, FakeAgentChannel& first) {
         (void)first.Send(shellRunExit(2, "killed"));
       },
       "exit", "killed", 2, ""},
  };
  // In the last case the reason lands in Error while the status stays "exit" and the code stays 2,
  // so a text in Error does not by itself mean status "error".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    computer("Linux", c.Answer);
    Response r = run("work");
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Error, c.Error);
    EXPECT_EQ(r.Code, c.Code);
    EXPECT_EQ(r.Output, c.Output);
    EXPECT_EQ(logged().back(), "ok");
    // The agent may notice the end a little after run has returned, so the test waits for it and
    // does not check once.
    EXPECT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.ShellsEnded() == 1; }));
  }
}

TEST_F(ShellRunTest, TheGatewaysRelayEndingEndsALongCommand) {
  std::promise<void> output_sent;
  computer("Linux", [&](const proto::Message&, FakeAgentChannel& first) {
    (void)SendShellOutput(first, "working\n");
    output_sent.set_value();
  });
  // run blocks until the session ends, so it needs a thread of its own while the test drives the
  // clock and the relay.
  auto result = std::async(std::launch::async, [this] { return run("sleep 3600"); });
  // Without this wait the relay could be dropped before the output is sent, and the output check
  // at the end would fail.
  output_sent.get_future().wait();
  // Keep-alives go out meanwhile, with ID and time 0.
  EXPECT_TRUE(agent().WaitUntil([this](const FakeStillAgent& a) {
    for (const auto& r : a.Received()) {
      if (r.Kind == proto::Ping::kType && r.ZeroPing) return true;
    }
    // Advances on each try and not once: the ping thread works out its first due time when it
    // starts, and a single step taken before that would not reach it.
    clock_.Advance(kShellKeepAlive);
    return false;
  }));
  // Ends the relay connection only. The ping thread wakes, closes the session, and the blocked
  // read returns with the output so far.
  ASSERT_TRUE(computer_->Relay().DropControl());
  Response r = result.get();
  EXPECT_EQ(r.Status, "disconnected");
  EXPECT_EQ(r.Code, kExitDisconnected);
  EXPECT_EQ(r.Error, kShellEndedEarly);
  EXPECT_EQ(r.Output, "working\n");
  EXPECT_EQ(logged(), std::vector<std::string>{"ok"});
}

TEST_F(ShellRunTest, TheClientGoingAwayEndsTheSession) {
  std::promise<void> started;
  // The agent stays silent, so the cancel below is the only thing that can end the command.
  computer("Linux", [&](const proto::Message&, FakeAgentChannel&) { started.set_value(); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // ctx is copied into the lambda, so the running command holds its own handle to it.
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return run("sleep 3600", ctx); });
  // Makes sure the command has reached the agent, so that the cancel hits a running session and
  // not the search or the dial.
  started.get_future().wait();
  cancel();
  Response r = result.get();
  EXPECT_EQ(r.Status, "disconnected");
  EXPECT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.ShellsEnded() == 1; }));
}

TEST_F(ShellRunTest, AnInvalidCommandIsRefusedWhenSent) {
  computer("Linux", shellRunAnswer("", 0));
  // The length keeps the zero byte inside the command; without it the string would end after "a".
  // The check on sending refuses it, after a dial that worked.
  Response r = run(std::string("a\0b", 3));
  EXPECT_EQ(r.Error, "proto: invalid shell command");
  EXPECT_EQ(logged(), std::vector<std::string>{"ok"});
}

TEST_F(ShellRunTest, AFailedDialIsLoggedWithItsError) {
  StillComputerOptions o;
  // Refuses shell sessions only and lets other kinds through. The test sets up the computer itself
  // because computer() has no way to pass this on.
  o.Agent.Agent.Refuse = [](const proto::Hello& h) -> std::optional<proto::Status> {
    if (h.Kind != proto::SessionKind::kShell) return std::nullopt;
    return transport::testing::FakeAgentOpening::Answer(1, "no shells today");
  };
  computer_ = std::make_unique<StillComputer>(std::move(o));
  computer_->SaveGateway(profile_);
  Response r = run("true");
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Code, 1);
  // The exact wording is left open; the log check below then requires the same text in both
  // places.
  EXPECT_NE(r.Error, "");
  EXPECT_EQ(r.Computer, "PC1");
  EXPECT_EQ(logged(), std::vector<std::string>{r.Error});
}

// Hello and Recording are the first and last names of the table, so a name left out in between
// would shift Recording and show here. 200 lies past the end and gets the general name.
TEST(ShellReplyTypeTest, NamesTheRecord) {
  EXPECT_EQ(ShellReplyType(proto::ShellInput::kType), "*proto.ShellInput");
  EXPECT_EQ(ShellReplyType(proto::kinds::kRecording), "*proto.Recording");
  EXPECT_EQ(ShellReplyType(200), "*proto.Message");
  EXPECT_EQ(ShellReplyType(proto::Hello::kType), "*proto.Hello");
}

}  // namespace
}  // namespace quarn::remote_client_ai
