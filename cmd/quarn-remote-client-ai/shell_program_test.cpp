// run and script run as a user runs them: the built program, its broker, a
// fake relay and the fake agent's shell sessions over TLS on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "cmd/quarn-remote-client-ai/shell_run.h"
#include "internal/proto/shell.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using testing::Exit;
using testing::StillComputer;
using testing::StillComputerOptions;
using transport::testing::FakeAgentChannel;
using transport::testing::SendShellOutput;

using ShellProgramAnswer = std::function<void(const proto::Message&, FakeAgentChannel&)>;

// Makes an agent that sends the output and then the exit code, with no ShellReady before them; the
// client must accept that. The lambda keeps copies because it runs later, once a command reaches
// the agent.
ShellProgramAnswer shellProgramExit(std::string output, std::uint32_t code) {
  return [output, code](const proto::Message&, FakeAgentChannel& first) {
    (void)SendShellOutput(first, output);
    proto::ShellExit e;
    e.Code = code;
    (void)first.Send(e);
  };
}

class ShellProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
  }
  // The broker goes on running after the command that started it, so it is stopped here, while the
  // private home and the fake computer still exist.
  void TearDown() override { testing::StopProfileBroker(profile_); }

  // PC1, listed as running `os`.
  void computer(std::string os = "Linux") {
    StillComputerOptions o;
    o.OS = std::move(os);
    // Gives the agent a post-it that starts out empty at version 0.
    o.Agent.Postit = proto::PostitState{};
    // Every append is kept as the whole note, or refused with refuse_.
    o.Agent.PostitAnswer = [this](const proto::PostitEdit& edit,
                                  const transport::testing::FakeStillAgentOptions::Sender& send) {
      proto::PostitState answer;
      // Reply carries the edit's ID back, which ties the answer to its edit. Version is 1 whatever
      // came before, so tests cannot read a count of edits from it.
      answer.Reply = edit.ID;
      answer.Version = 1;
      answer.Text = edit.Text;
      std::lock_guard lock(mu_);
      answer.Error = refuse_;
      send(answer);
    };
    o.Agent.Shell = [this](const proto::Message& m, FakeAgentChannel& first) {
      ShellProgramAnswer f;
      {
        // The answer is copied under the lock and called after it is released, so a slow answer
        // does not hold up a test that sets the next one.
        std::lock_guard lock(mu_);
        f = answer_;
      }
      if (f) f(m, first);
    };
    computer_ = std::make_unique<StillComputer>(std::move(o));
    // The program is a separate process and learns of the fake relay from the saved profile, so
    // this has to happen before the first command.
    computer_->SaveGateway(profile_);
  }
  void answer(ShellProgramAnswer f) {
    std::lock_guard lock(mu_);
    answer_ = std::move(f);
  }
  testing::Env env() const {
    return {{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  }
  // `dir` is the directory the program starts in, which matters for relative script paths.
  Exit run(const std::vector<std::string>& args, const std::string& dir = "") {
    return testing::RunProgram(args, env(), "", dir);
  }
  void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // The results of the connection log, which records how connecting went and not how the command
  // ended.
  std::vector<std::string> logged() {
    std::vector<std::string> results;
    for (const auto& e : Connections(profile_)) results.push_back(e.Result);
    return results;
  }

  testing::PrivateHome home_;
  Profile profile_;
  std::unique_ptr<StillComputer> computer_;
  // Guards answer_ and refuse_: the test sets them while the agent's callbacks may be reading
  // them.
  std::mutex mu_;
  ShellProgramAnswer answer_;
  // Sent as the error of each post-it answer; empty means the edit is accepted.
  std::string refuse_;
};

// The "first output after N ms" line on standard error, or empty.
std::string shellProgramFirstOutput(const Exit& e) {
  const auto at = e.Err.find("first output after ");
  if (at == std::string::npos) return "";
  // The count runs one past the line feed, so the returned line keeps it and callers can check for
  // " ms\n" at the end.
  return e.Err.substr(at, e.Err.find('\n', at) + 1 - at);
}

TEST_F(ShellProgramTest, RunPrintsTheOutputUnchangedAndExitsWithTheRemoteCode) {
  computer();
  // A tab, a control byte and a missing final line feed would each show if the program tidied the
  // output.
  const std::string output = "line 1\n\tno final line feed \x01";
  answer(shellProgramExit(output, 3));
  Exit text = run({"run", "PC1", "exit 3"});
  EXPECT_EQ(text.Status, 3) << text.Err;
  EXPECT_EQ(text.Out, output);
  const std::string first = shellProgramFirstOutput(text);
  EXPECT_TRUE(first.ends_with(" ms\n")) << text.Err;
  // stoll stops at the blank before "ms". The number is at least 1 because shellMillisSince raises
  // 0 to 1.
  EXPECT_GT(std::stoll(first.substr(std::string_view("first output after ").size())), 0)
      << text.Err;

  Exit json = run({"--json", "run", "PC1", "exit 3"});
  EXPECT_EQ(json.Status, 3);
  EXPECT_EQ(json.Out.find("{\"status\":\"exit\",\"exit_code\":3,\"computer\":\"PC1\",\"output\":"),
            0u)
      << json.Out;
  EXPECT_NE(json.Out.find("\"first_output_ms\":"), std::string::npos);
  // With --json the time is a field of the object, so the line on standard error is left out.
  EXPECT_EQ(shellProgramFirstOutput(json), "");

  // A command without output has neither an output field nor a first-output time, in both forms.
  answer(shellProgramExit("", 0));
  Exit quiet = run({"--json", "run", "PC1", "true"});
  EXPECT_EQ(quiet.Status, 0);
  EXPECT_EQ(quiet.Out, "{\"status\":\"ok\",\"exit_code\":0,\"computer\":\"PC1\"}\n");
  Exit quiet_text = run({"run", "PC1", "true"});
  EXPECT_EQ(quiet_text.Out, "");
  EXPECT_EQ(shellProgramFirstOutput(quiet_text), "");
}

// A process status has room for only 8 bits here. 0xC0000005 ends in the byte 5 and exits with 5,
// but 256, 512 and 0xC0000100 end in the byte 0, which a caller would read as success, so they
// exit with 1. JSON keeps the full number, such as 3221225477 for 0xC0000005.
TEST_F(ShellProgramTest, LargeCodesKeepTheirValueAndNeverReadAsSuccess) {
  computer();
  struct Case {
    std::uint32_t Code;
    int Status;
  } cases[] = {{256, 1}, {512, 1}, {0xC0000100, 1}, {0xC0000005, 5}, {255, 255}};
  for (const auto& c : cases) {
    answer(shellProgramExit("", c.Code));
    Exit e = run({"--json", "run", "PC1", "fail"});
    EXPECT_EQ(e.Status, c.Status) << c.Code;
    // The comma closes the number, so 256 cannot match the start of a longer one.
    EXPECT_NE(e.Out.find("\"exit_code\":" + std::to_string(c.Code) + ","), std::string::npos)
        << e.Out;
  }
  answer(shellProgramExit("", 256));
  EXPECT_EQ(run({"run", "PC1", "fail"}).Status, 1);
}

TEST_F(ShellProgramTest, SixteenMiBOfOutputArriveWholeAndMoreIsRefused) {
  computer();
  answer(shellProgramExit(std::string(kMaxShellOutput, 'o'), 0));
  Exit whole = run({"run", "PC1", "yes"});
  EXPECT_EQ(whole.Status, 0) << whole.Err;
  EXPECT_EQ(whole.Out.size(), kMaxShellOutput);

  // One byte over the limit loses all of the output, not just the excess: standard output stays
  // empty and the status is 1.
  answer(shellProgramExit(std::string(kMaxShellOutput + 1, 'o'), 0));
  Exit over = run({"run", "PC1", "yes"});
  EXPECT_EQ(over.Status, 1);
  EXPECT_EQ(over.Out, "");
  EXPECT_NE(over.Err.find("Shell output exceeded 16 MiB\n"), std::string::npos) << over.Err;
  // Both sessions were dialled, so both are logged as "ok", the refused output included.
  EXPECT_EQ(logged(), (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(ShellProgramTest, RefusalsAndLostSessionsKeepTheOutputSoFar) {
  computer();
  answer([](const proto::Message&, FakeAgentChannel& first) {
    (void)SendShellOutput(first, "so far\n");
    (void)first.Send(transport::testing::FakeAgentOpening::Answer(5, "not allowed here"));
  });
  Exit refused = run({"run", "PC1", "work"});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_EQ(refused.Out, "so far\n");
  EXPECT_NE(refused.Err.find("not allowed here\n"), std::string::npos) << refused.Err;

  // A channel that closes before any exit code is a lost session, with status 4 to tell it from a
  // refusal's 1.
  answer([](const proto::Message&, FakeAgentChannel& first) {
    (void)SendShellOutput(first, "so far\n");
    first.Close();
  });
  Exit lost = run({"--json", "run", "PC1", "work"});
  EXPECT_EQ(lost.Status, 4);
  EXPECT_EQ(lost.Out.find("{\"status\":\"disconnected\",\"exit_code\":4,\"error\":\"Shell ended "
                          "before returning an exit code.\",\"computer\":\"PC1\",\"output\":"
                          "\"so far\\n\""),
            0u)
      << lost.Out;
}

TEST_F(ShellProgramTest, ScriptRunRefusesWithoutConnectingAndReportsBrokenScripts) {
  computer("Ubuntu Linux");
  answer(shellProgramExit("", 0));
  Exit linux_run = run({"script", "run", "PC1", "quarn-matrix"});
  EXPECT_EQ(linux_run.Status, 1);
  EXPECT_NE(linux_run.Err.find("quarn-matrix has no Linux section for PC1\n"), std::string::npos)
      << linux_run.Err;
  // The missing section is found while the message is built, which comes before the dial, so the
  // agent sees no connection and the log stays empty.
  EXPECT_EQ(computer_->Agent().Agent().Connections(), 0);
  EXPECT_TRUE(logged().empty());

  // The user's copy is looked up before the built-in script, so a broken copy is reported and the
  // built-in one does not step in.
  writeFile(profile_.Work / "scripts" / "quarn-matrix.qvtscript", "not a script\n");
  Exit broken = run({"script", "run", "PC1", "quarn-matrix"});
  EXPECT_EQ(broken.Status, 1);
  EXPECT_NE(broken.Err.find("quarn-matrix.qvtscript: the first line must be \"<#qvtscript 1\"\n"),
            std::string::npos)
      << broken.Err;
}

// Has no section lines, so whatever a test adds after "#>" is the whole body for Linux.
const std::string kShellProgramTidy =
    "<#qvtscript 1\ndoes: tidies up\nsystem: linux\ncontext: user\nchanges: nothing\n#>\n";

TEST_F(ShellProgramTest, TheBrokerReadsOnlyAbsolutePathsAsFiles) {
  computer("Linux");
  answer(shellProgramExit("done\n", 0));
  testkit::TempDir broker_dir, client_dir;
  // The broker starts in a directory that holds a script file named tidy.
  writeFile(broker_dir.Path() / "tidy", kShellProgramTidy + "echo from-the-broker-dir\n");
  writeFile(profile_.Work / "scripts" / "tidy.qvtscript", kShellProgramTidy + "echo yours\n");
  writeFile(client_dir.Path() / "tidy", kShellProgramTidy + "echo from-the-client-dir\n");
  // The first command starts the broker, which then has broker_dir as its working directory. The
  // later commands come from other directories but go through this same broker.
  ASSERT_EQ(run({"run", "PC1", "true"}, broker_dir.Path().string()).Status, 0);

  testkit::TempDir elsewhere;
  Exit by_name = run({"script", "run", "PC1", "tidy"}, elsewhere.Path().string());
  EXPECT_EQ(by_name.Status, 0) << by_name.Err;
  // The client's own directory has the file, so its text must be sent and not the one beside the
  // broker.
  Exit by_path = run({"script", "run", "PC1", "./tidy"}, client_dir.Path().string());
  EXPECT_EQ(by_path.Status, 0) << by_path.Err;
  // No such file exists where the client runs. The user's script of that name is used, and the
  // broker's directory must not be searched.
  Exit relative_name = run({"script", "run", "PC1", "./tidy"}, elsewhere.Path().string());
  EXPECT_EQ(relative_name.Status, 0) << relative_name.Err;

  const auto scripts = computer_->Agent().ScriptExecs();
  // The plain run above is not counted, since it sends a ShellExec and not a ScriptExec.
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0].Body, "echo yours\n");
  EXPECT_EQ(scripts[1].Body, "echo from-the-client-dir\n");
  EXPECT_EQ(scripts[2].Body, "echo yours\n");
}

TEST_F(ShellProgramTest, AScriptsPostitLinesAreLeftOnThePostit) {
  computer("Linux");
  writeFile(profile_.Work / "scripts" / "tidy.qvtscript", kShellProgramTidy + "echo\n");
  // Only "Temp cleaned" qualifies. The second postit line is blank after its prefix, " postit: x"
  // starts with a space and "Postit: y" has a capital. Code 3 shows that a failing script still
  // leaves its note.
  answer(
      shellProgramExit("cleaning\r\npostit: Temp cleaned\npostit:   \n postit: x\nPostit: y\n", 3));
  // No desktop is open: the client connects one for the note.
  Exit text = run({"script", "run", "PC1", "tidy"});
  EXPECT_EQ(text.Status, 3) << text.Err;
  EXPECT_NE(text.Err.find("left on the post-it: Temp cleaned\n"), std::string::npos) << text.Err;
  auto edits = computer_->Agent().PostitEdits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].Op, "append");
  EXPECT_EQ(edits[0].Text, "Temp cleaned");

  answer(shellProgramExit("postit: one\npostit: two\n", 0));
  Exit json = run({"--json", "script", "run", "PC1", "tidy"});
  EXPECT_EQ(json.Status, 0) << json.Err;
  EXPECT_EQ(json.Err.find("left on the post-it"), std::string::npos) << json.Err;
  // Several lines become one edit joined by line feeds; the text form below shows the same note
  // with " / " between them.
  EXPECT_NE(json.Out.find("\"postit\":{\"text\":\"one\\ntwo\",\"version\":1,"), std::string::npos)
      << json.Out;
  Exit two_lines = run({"script", "run", "PC1", "tidy"});
  EXPECT_NE(two_lines.Err.find("left on the post-it: one / two\n"), std::string::npos)
      << two_lines.Err;

  // The cut at 4000 characters leaves 3999 letters and one blank, and the blank at the end is then
  // dropped, so 3999 remain.
  answer(shellProgramExit("postit: " + std::string(3999, 'a') + "  bbb\n", 0));
  EXPECT_EQ(run({"script", "run", "PC1", "tidy"}).Status, 0);
  EXPECT_EQ(computer_->Agent().PostitEdits().back().Text, std::string(3999, 'a'));
  // The cut counts characters, not bytes: 4001 two-byte "é" keep 4000.
  std::string accents;
  for (int i = 0; i < 4001; ++i) accents += "\xc3\xa9";
  answer(shellProgramExit("postit: " + accents + "\n", 0));
  EXPECT_EQ(run({"script", "run", "PC1", "tidy"}).Status, 0);
  // 4000 characters of two bytes each are the first 8000 bytes.
  EXPECT_EQ(computer_->Agent().PostitEdits().back().Text, accents.substr(0, 8000));

  {
    std::lock_guard lock(mu_);
    refuse_ = "Only the person at this computer may change it.";
  }
  // A refused note is reported on standard error in both forms, and the status stays the script's
  // own 3.
  answer(shellProgramExit("postit: note\n", 3));
  for (bool with_json : {false, true}) {
    Exit refused = with_json ? run({"--json", "script", "run", "PC1", "tidy"})
                             : run({"script", "run", "PC1", "tidy"});
    EXPECT_EQ(refused.Status, 3) << refused.Err;
    EXPECT_NE(
        refused.Err.find("post-it not changed: Only the person at this computer may change it.\n"),
        std::string::npos)
        << refused.Err;
  }
  // run never leaves post-it lines.
  const auto before = computer_->Agent().PostitEdits().size();
  // The agent still answers with "postit: note", so an unchanged count shows that run ignores such
  // lines.
  EXPECT_EQ(run({"run", "PC1", "echo"}).Status, 3);
  EXPECT_EQ(computer_->Agent().PostitEdits().size(), before);
}

TEST_F(ShellProgramTest, PostitCommandsReadAndChangeTheNote) {
  computer("Linux");
  // Opens the desktop connection first, which the post-it commands below then use.
  ASSERT_EQ(run({"connect", "PC1"}).Status, 0);
  Exit read = run({"postit", "PC1"});
  EXPECT_EQ(read.Status, 0) << read.Err;
  EXPECT_EQ(read.Out.rfind("Post-it on PC1 (closed on its screen), version 0: empty.\n", 0), 0u)
      << read.Out;
  Exit appended = run({"postit", "append", "PC1", "x"});
  EXPECT_EQ(appended.Status, 0) << appended.Err;
  EXPECT_EQ(appended.Out.rfind("Post-it on PC1 (closed on its screen), version 1:\nx\n", 0), 0u)
      << appended.Out;
  // An empty text is a valid set: it clears the note. The base given here is passed on to the
  // agent as it is.
  Exit set = run({"--json", "postit", "set", "PC1", "", "--base", "3"});
  EXPECT_EQ(set.Status, 0) << set.Err;
  const auto edits = computer_->Agent().PostitEdits();
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(base::json::Encode(edits[0]), "{\"id\":1,\"op\":\"append\",\"text\":\"x\"}");
  // The empty text is left out of the encoded edit. IDs run 1 and 2, so reading the note used up
  // no ID.
  EXPECT_EQ(base::json::Encode(edits[1]), "{\"id\":2,\"op\":\"set\",\"base\":3}");
}

}  // namespace
}  // namespace quarn::remote_client_ai
