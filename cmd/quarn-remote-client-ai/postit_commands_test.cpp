// The post-it commands on a desktop the broker opened against a fake relay
// and the fake still agent's note; the 10 s waits run on a fake clock.
#include "cmd/quarn-remote-client-ai/postit_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cmd/quarn-remote-client-ai/broker.h"
#include "cmd/quarn-remote-client-ai/desktop.h"
#include "cmd/quarn-remote-client-ai/desktop_broker_test_util.h"
#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using testing::StillComputer;
using testing::StillComputerOptions;
using transport::testing::FakeStillAgent;
using transport::testing::FakeStillAgentOptions;

// 2026-02-03 09:05:00 UTC.
constexpr std::int64_t kPostitTestEdit = 1770109500000;

// Shown and Pinned keep their defaults, so a note built here prints as closed until a test sets
// them. An edited note always carries the same time and name, which lets tests compare the printed
// line exactly.
proto::PostitState postitTestNote(std::string text, std::uint64_t version, bool edited = false) {
  proto::PostitState s;
  s.Text = std::move(text);
  s.Version = version;
  s.Writable = true;
  if (edited) s.Edited = proto::PostitEdited{.AtMillis = kPostitTestEdit, .Who = "Tech"};
  return s;
}

class PostitCommandTest : public testing::DesktopBrokerTest {
 protected:
  // Opens PC1's desktop; its agent keeps `note`.
  void open(std::optional<proto::PostitState> note, FakeStillAgentOptions o = {}) {
    StillComputerOptions c;
    c.Agent = std::move(o);
    c.Agent.Postit = std::move(note);
    computer_ = std::make_unique<StillComputer>(std::move(c));
    // The connect request below names only PC1 and no relay, so the gateway must be in the profile
    // before it runs.
    computer_->SaveGateway(profile_);
    Response r = run(Request{.Operation = "connect", .Target = "PC1"});
    ASSERT_EQ(r.Status, "connected") << r.Error;
  }
  FakeStillAgent& agent() { return computer_->Agent(); }
  Response run(Request req) {
    // The operation is copied into the action part as well, so a test fills in one field and both
    // agree.
    req.Action.Operation = req.Operation;
    return broker_->Run(base::Context::Background(), req);
  }
  // A base of 0 stands for no base: the encoded append in the edit test has no "base" member,
  // while a set on version 4 does.
  Response postit(std::string op = "postit", std::string text = "", std::uint64_t base = 0) {
    Request req{.Operation = std::move(op), .Target = "PC1", .Text = std::move(text)};
    req.Base = base;
    return run(req);
  }
  // Runs the command on its own thread and moves the clock until it ends.
  Response postitWhileTimePasses(std::string op = "postit", std::string text = "") {
    // The launch policy matters. A deferred future would never report ready, so the loop below
    // would never end. The lambda may hold op and text by reference because this function does not
    // return before the result is in.
    auto later = std::async(std::launch::async, [&] { return postit(op, text); });
    while (later.wait_for(10ms) != std::future_status::ready) clock_.Advance(1s);
    return later.get();
  }
  // Gives an empty string when fewer edits arrived, so a missing edit fails the comparison instead
  // of reading past the end.
  std::string sentEdit(std::size_t i = 0) {
    auto edits = agent().PostitEdits();
    return edits.size() > i ? base::json::Encode(edits[i]) : "";
  }
};

TEST_F(PostitCommandTest, ANoteIsPrintedWithItsStateAndLastEdit) {
  proto::PostitState note = postitTestNote("first line\nsecond line\n\n", 7, true);
  note.Shown = true;
  note.Pinned = true;
  open(note);
  Response r = postit();
  EXPECT_EQ(r.Status, "ok");
  // The note ends in two line feeds but prints with one, so no blank line stands before the edit
  // line. The JSON checked below keeps the text unchanged, with both.
  EXPECT_EQ(r.Output,
            "Post-it on PC1 (shown, pinned on its screen), version 7:\nfirst line\nsecond line\n"
            "(last edited 3 Feb 09:05 by Tech)\n");
  EXPECT_EQ(r.Computer, "PC1");
  const std::string json = base::json::Encode(r);
  EXPECT_NE(json.find("\"postit\":{\"text\":\"first line\\nsecond line\\n\\n\",\"version\":7,"
                      "\"edited\":{\"at\":\"2026-02-03T09:05:00Z\",\"who\":\"Tech\",\"remote\":"
                      "false},\"pinned\":true,\"shown\":true,\"writable\":true}"),
            std::string::npos)
      << json;
}

TEST_F(PostitCommandTest, AnEmptyClosedNoteSaysSo) {
  proto::PostitState empty;
  open(empty);
  EXPECT_EQ(postit().Output, "Post-it on PC1 (closed on its screen), version 0: empty.\n");
}

TEST_F(PostitCommandTest, AComputerThatSendsNoStateHasNoPostit) {
  open(std::nullopt);
  // No state ever comes, so only the moving clock can end this wait; a plain postit() call would
  // not return.
  Response r = postitWhileTimePasses();
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Error, kNoPostit);
}

TEST_F(PostitCommandTest, EditsAreSentCleanAndAnsweredByTheirState) {
  open(postitTestNote("", 3));
  Response appended = postit("postit-append", "x");
  // IDs start at 1 in a new session. The note was at version 3, so the append answers with version
  // 4.
  EXPECT_EQ(sentEdit(0), "{\"id\":1,\"op\":\"append\",\"text\":\"x\"}");
  EXPECT_EQ(appended.Status, "ok") << appended.Error;
  EXPECT_EQ(appended.Output, "Post-it on PC1 (closed on its screen), version 4:\nx\n");

  // Base 4 is the version the append just produced, so the set is accepted and gives version 5.
  // The empty text is left out of the encoded edit.
  Response cleared = postit("postit-set", "", 4);
  EXPECT_EQ(sentEdit(1), "{\"id\":2,\"op\":\"set\",\"base\":4}");
  EXPECT_EQ(cleared.Postit->Version, 5u);

  // CR LF becomes one line feed and so does a lone CR. The note was cleared just before, so its
  // whole text is the appended one.
  EXPECT_EQ(postit("postit-append", "a\r\nb\rc").Status, "ok");
  EXPECT_EQ(agent().PostitEdits().back().Text, "a\nb\nc");
  EXPECT_EQ(agent().Postit()->Text, "a\nb\nc");

  // The length is checked before anything is sent: the agent still counts three edits, the two
  // appends and the set.
  EXPECT_EQ(postit("postit-append", std::string(4001, 'x')).Error, kPostitTooLong);
  EXPECT_EQ(agent().PostitEdits().size(), 3u);
}

TEST_F(PostitCommandTest, RefusedAndUnansweredChanges) {
  open(postitTestNote("kept", 8));
  // Version 7 is one behind the note's 8, so the agent keeps its text and the message names the
  // version it holds now.
  Response stale = postit("postit-set", "new", 7);
  EXPECT_EQ(stale.Error,
            "The post-it changed meanwhile (now version 8); nothing was changed. Read it again "
            "with `postit`, then set it on that version, or use `postit append`.");
  EXPECT_EQ(stale.Code, 1);
  EXPECT_EQ(agent().Postit()->Text, "kept");
}

TEST_F(PostitCommandTest, OnlyTheAnswerWithTheChangesIDEndsTheWait) {
  FakeStillAgentOptions o;
  // Each edit is answered twice, first with a foreign reply number. For edit 1 the replies are 101
  // and then 1, so a wait that took the first state would return "other".
  o.PostitAnswer = [](const proto::PostitEdit& edit, const FakeStillAgentOptions::Sender& send) {
    if (edit.Text == "silence") return;
    proto::PostitState other = postitTestNote("other", 20);
    other.Reply = edit.ID + 100;
    send(other);
    proto::PostitState mine = postitTestNote("mine", 21);
    mine.Reply = edit.ID;
    // A refusal is an ordinary state with Error set and the matching reply number; its message
    // reaches the user unchanged.
    if (edit.Text == "refuse") mine.Error = "Only the person at this computer may change it.";
    send(mine);
  };
  open(postitTestNote("", 1), std::move(o));
  Response r = postit("postit-append", "y");
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ(r.Postit->Text, "mine");
  // A plain read shows the state that came last, so the answer to an edit also updates what later
  // reads print.
  EXPECT_EQ(postit().Postit->Text, "mine");

  EXPECT_EQ(postit("postit-append", "refuse").Error,
            "Only the person at this computer may change it.");
  Response silent = postitWhileTimePasses("postit-append", "silence");
  EXPECT_EQ(silent.Error, kPostitNoAnswer);
  EXPECT_EQ(silent.Code, 1);
}

TEST_F(PostitCommandTest, IDsSkipZeroWhenTheCounterWraps) {
  open(postitTestNote("", 1));
  auto sel = broker_->SelectDesktop("PC1", "");
  ASSERT_TRUE(sel.Found);
  // The counter is set to its highest 32-bit value, so the next step wraps to 0. That number is
  // passed over and the edit goes out as 1. The cast to a reference throws if the operations are
  // not a DesktopSession.
  dynamic_cast<DesktopSession&>(*sel.Found->Ops).PostitID.store(0xFFFFFFFF);
  EXPECT_EQ(postit("postit-append", "z").Status, "ok");
  EXPECT_EQ(agent().PostitEdits().back().ID, 1u);
}

TEST_F(PostitCommandTest, ASessionThatEndsGivesDisconnected) {
  FakeStillAgentOptions o;
  // The callback is built before open() creates the computer. It may still call agent(), because
  // it runs only when an edit arrives.
  o.PostitAnswer = [this](const proto::PostitEdit&, const FakeStillAgentOptions::Sender&) {
    agent().EndSession();
  };
  open(postitTestNote("", 1), std::move(o));
  Response during = postit("postit-append", "x");
  EXPECT_EQ(during.Status, "disconnected");
  EXPECT_EQ(during.Code, kExitDisconnected);
  // The end of a session is reported by status and exit code alone, with no error text.
  EXPECT_EQ(during.Error, "");
}

TEST_F(PostitCommandTest, ASessionThatEndsWhileTheFirstStateIsAwaitedGivesDisconnected) {
  open(std::nullopt);
  // Nothing advances the fake clock here, so the time limit cannot end the wait; only the end of
  // the session can.
  auto later = std::async(std::launch::async, [&] { return postit(); });
  // Meant to end the session while the command waits; ended before it
  // starts, the answer is the same.
  std::this_thread::sleep_for(50ms);
  agent().EndSession();
  Response r = later.get();
  EXPECT_EQ(r.Status, "disconnected");
  EXPECT_EQ(r.Code, kExitDisconnected);
  EXPECT_EQ(r.Error, "");
}

TEST(ScriptPostitTest, KeepsOnlyLinesThatBeginWithThePrefix) {
  // The prefix includes one space, so "postit:two words" is dropped, as are the indented and the
  // capitalised line and the one with only blanks after it. What is kept loses its outer blanks
  // and the CR of a CR LF.
  EXPECT_EQ(ScriptPostit("start\r\npostit: Temp cleaned\r\npostit:   \n postit: x\nPostit: y\n"
                         "postit:two words  \npostit:  spaced  \n"),
            "Temp cleaned\nspaced");
  EXPECT_EQ(ScriptPostit("nothing here\n"), "");
  // The last line counts even without a line feed.
  EXPECT_EQ(ScriptPostit("postit: last"), "last");
  // A lone CR ends no line.
  EXPECT_EQ(ScriptPostit("progress\rpostit: x\npostit: y\r\n"), "y");
}

TEST(PostitTimeTest, WritesTheLocalOffset) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Berlin is one hour ahead of UTC in November, so 07:03 UTC prints as 08:03 with +01:00. A zero
  // offset prints as Z.
  EXPECT_EQ(PostitTime(1795590180000), "2026-11-25T08:03:00+01:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(PostitTime(1795590180000), "2026-11-25T07:03:00Z");
  // An unset variable is removed again rather than set to an empty string, which would be a
  // different setting for later tests.
  if (saved != nullptr) {
    ::setenv("TZ", restore.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace quarn::remote_client_ai
