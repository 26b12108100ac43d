/*
 * Drives AILog with a fake viewer and times passed in by hand, so waits of seconds or minutes take
 * no real time. Since the first pass for a connection writes nothing, the tests set a starting
 * state, make one pass, change the fake and pass again. Expected lines are the untranslated texts,
 * newest first. The last test checks the clock format alone, under a time zone it sets for itself.
 */
#include "client/cmd/quarn-remote-client/ai_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "client/cmd/quarn-remote-client/fake_ai_viewer.h"

namespace quarn::remote_client {
namespace {

using std::chrono_literals::operator""s;
using ::testing::ElementsAre;
using testing::FakeAIViewer;
using ::testing::IsEmpty;

// The request and both account states share the name Bot, which is what ties a vanished request to
// a login. The two states also share the ID a1, so swapping one for the other reads as a login or
// a log-out.
const relay::AILoginRequest kBotRequest{"q1", "Bot", "laptop", "123 456"};
const relay::AIAccount kBotIn{"a1", "Bot", true};
const relay::AIAccount kBotOut{"a1", "Bot", false};

// One relay, a log_ and a time that only moves forward.
class AILogTest : public ::testing::Test {
 protected:
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const AILogEntry& e : log_.Lines()) out.push_back(e.Text);
    return out;
  }
  // Moves the clock first, then observes, so `later` is the time since the previous pass. The
  // empty label keeps relay names out of the lines.
  bool pass(std::chrono::seconds later = 0s) {
    now_ += later;
    return log_.Observe({AIRelay{viewer_, ""}}, now_);
  }

  std::shared_ptr<FakeAIViewer> viewer_ = std::make_shared<FakeAIViewer>();
  AILog log_;
  base::WallTime now_ = base::WallTime(std::chrono::seconds(1767225600));
};

TEST_F(AILogTest, TheFirstPassIsABaselineAndANewRequestIsWritten) {
  // A logged-in account, a pending request and a problem would each give a line on a later pass;
  // in a baseline none does.
  viewer_->Set({std::vector{kBotIn}, {kBotRequest}, "a problem"});
  EXPECT_FALSE(pass());
  EXPECT_THAT(texts(), IsEmpty());

  // q1 stays pending from the baseline, so only q2 may be written.
  viewer_->SetRequests({kBotRequest, {"q2", "Helper", "", "654 321"}});
  EXPECT_TRUE(pass(1s));
  EXPECT_THAT(texts(), ElementsAre("Helper asks to log in (code 654 321)"));
  EXPECT_FALSE(pass(1s)) << "nothing new";
}

// How a request that leaves the pending set is told, by what happened
// here and at the relay.
TEST_F(AILogTest, AVanishedRequestGetsItsVerdict) {
  struct Case {
    const char* Name;
    std::chrono::seconds Pending;                    // from first seen to vanished
    std::optional<bool> Answered;                    // here
    std::optional<std::chrono::seconds> LoginAfter;  // of an account named Bot
    std::vector<std::string> Want;                   // newest first, after 5 s
  };
  // The pending times lie on both sides of kExpiredAfter: 20 s is closed, 115 s expired. In the
  // last case the answer is used up and no login comes, so nothing follows the request line.
  const Case cases[] = {
      {"accepted at another viewer", 10s, std::nullopt, 0s, {"Bot logged in (accepted by you)"}},
      {"accepted elsewhere, login 2 s later",
       10s,
       std::nullopt,
       2s,
       {"Bot logged in (accepted by you)"}},
      {"withdrawn", 20s, std::nullopt, std::nullopt, {"Bot not logged in (request closed)"}},
      {"expired", 115s, std::nullopt, std::nullopt, {"Bot not logged in (request expired)"}},
      {"denied here", 5s, false, std::nullopt, {"Bot not logged in (denied by you)"}},
      {"accepted here", 5s, true, 0s, {"Bot logged in (accepted by you)"}},
      {"accepted here, never logged in", 5s, true, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case has its own log and clock, so no answer or closed request carries over from the
    // case before.
    AILog fresh;
    auto v = std::make_shared<FakeAIViewer>();
    base::WallTime t = now_;
    auto at = [&](std::chrono::seconds d) {
      t += d;
      return fresh.Observe({AIRelay{v, ""}}, t);
    };
    v->Set({std::vector{kBotOut}, {}, ""});
    at(0s);
    v->SetRequests({kBotRequest});
    // The request is first seen here and still pending at the next pass, c.Pending later. It then
    // vanishes without the clock moving, so its pending time is exactly c.Pending.
    at(0s);
    at(c.Pending);
    if (c.Answered) fresh.Answered(kBotRequest.ID, *c.Answered);
    v->SetRequests({});
    // An empty LoginAfter does not equal 0s, so cases without a login skip this.
    if (c.LoginAfter == 0s) v->SetAccounts({kBotIn});
    at(0s);
    if (c.LoginAfter && *c.LoginAfter > 0s) {
      // The later login comes after 2 s, inside the three-second wait, so the request must still
      // be undecided here.
      EXPECT_TRUE(fresh.Waiting());
      v->SetAccounts({kBotIn});
      at(*c.LoginAfter);
    }
    // Longer than kVerdictWait, so any request still waiting gets its verdict on this pass.
    at(5s);
    std::vector<std::string> got;
    for (const AILogEntry& e : fresh.Lines()) got.push_back(e.Text);
    std::vector<std::string> want = c.Want;
    // The request line is the oldest, hence last in a newest-first list.
    want.push_back("Bot asks to log in (code 123 456)");
    EXPECT_EQ(got, want);
    EXPECT_FALSE(fresh.Waiting());
  }
}

TEST_F(AILogTest, AClosedRequestIsWrittenOnTheFirstPassThreeSecondsAfterItVanished) {
  viewer_->Set({std::vector{kBotOut}, {}, ""});
  pass();
  viewer_->SetRequests({kBotRequest});
  pass();
  viewer_->SetRequests({});
  // The request vanishes on this pass, so the wait starts at 20 s; the passes below come 2 s and
  // then 3 s after that.
  EXPECT_FALSE(pass(20s));
  EXPECT_TRUE(log_.Waiting());
  EXPECT_FALSE(pass(2s));
  EXPECT_TRUE(pass(1s));
  EXPECT_EQ(texts().front(), "Bot not logged in (request closed)");
  EXPECT_FALSE(log_.Waiting());
}

// The account bot differs from the request's Bot only in case. Its login gets a line of its own,
// yet the request is still reported as closed 3 s later.
TEST_F(AILogTest, OnlyALoginOfExactlyTheSameNameCountsAsAcceptance) {
  viewer_->Set({std::vector<relay::AIAccount>{{"a2", "bot", false}}, {kBotRequest}, ""});
  pass();
  viewer_->Set({std::vector<relay::AIAccount>{{"a2", "bot", true}}, {}, ""});
  pass();
  pass(3s);
  EXPECT_THAT(texts(),
              ElementsAre("Bot not logged in (request closed)", "bot logged in (accepted by you)"));
}

TEST_F(AILogTest, LogoutsNameTheAccountWhileItIsListed) {
  viewer_->Set({std::vector<relay::AIAccount>{kBotIn, {"a2", "Other", true}}, {}, ""});
  pass();
  // Removes a2 from the list while it is logged in. Its name went with it, so the line cannot name
  // it.
  viewer_->SetAccounts({kBotIn});
  pass(1s);
  EXPECT_THAT(texts(), ElementsAre("An AI logged out · sessions ended")) << "a2 was removed";
  viewer_->SetAccounts({kBotOut});
  pass(1s);
  EXPECT_EQ(texts().front(), "Bot logged out · sessions ended");
}

TEST_F(AILogTest, AProblemIsWrittenOnceUntilItClears) {
  viewer_->Set({std::vector{kBotOut}, {}, ""});
  pass();
  viewer_->SetProblem("The relay refused an AI action.");
  EXPECT_TRUE(pass(1s));
  EXPECT_FALSE(pass(1s));
  // The empty text writes nothing but replaces the remembered problem, which lets the same text be
  // written a second time.
  viewer_->SetProblem("");
  EXPECT_FALSE(pass(1s));
  viewer_->SetProblem("The relay refused an AI action.");
  EXPECT_TRUE(pass(1s));
  EXPECT_THAT(texts(),
              ElementsAre("The relay refused an AI action.", "The relay refused an AI action."));
}

TEST_F(AILogTest, KeepsTheNewestTwoHundredLinesNewestFirst) {
  for (int i = 0; i < 250; ++i) log_.Note(now_, "line " + std::to_string(i));
  const std::vector<std::string> got = texts();
  ASSERT_EQ(got.size(), AILog::kMaxLines);
  EXPECT_EQ(got.front(), "line 249");
  EXPECT_EQ(got.back(), "line 50");
}

TEST_F(AILogTest, TwoLoggedInRelaysNameTheirRelayInEveryLine) {
  auto second = std::make_shared<FakeAIViewer>();
  viewer_->Set({std::vector{kBotOut}, {}, ""});
  second->Set({std::vector{kBotOut}, {}, ""});
  AITabs tabs{{AIRelay{viewer_, "r1"}, AIRelay{second, "r2"}}, 2};
  // tabs is copied into each AIRelaysOf call, so its labels survive for the later ones.
  log_.Observe(AIRelaysOf(tabs), now_);
  viewer_->SetRequests({kBotRequest});
  second->SetAccounts({kBotIn});
  ASSERT_TRUE(log_.Observe(AIRelaysOf(tabs), now_ + 1s));
  EXPECT_THAT(texts(),
              ::testing::UnorderedElementsAre("Bot asks to log in (code 123 456) · Relay: r1",
                                              "Bot logged in (accepted by you) · Relay: r2"));
  // All lines of one pass carry its time.
  for (const AILogEntry& e : log_.Lines()) EXPECT_EQ(e.At, now_ + 1s);

  // One logged-in relay: no labels.
  tabs.LoggedIn = 1;
  // The count of logged-in relays decides only the labels; both live tabs still take part.
  const std::vector<AIRelay> one = AIRelaysOf(tabs);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].Label, "");
  second->SetAccounts({kBotOut});
  log_.Observe(one, now_ + 2s);
  EXPECT_EQ(texts().front(), "Bot logged out · sessions ended");
}

TEST_F(AILogTest, ARelayThatLeavesIsForgottenAndStartsAgainWithABaseline) {
  viewer_->Set({std::vector{kBotOut}, {}, ""});
  pass();
  // A pass without relays forgets the connection, so the login and request set next belong to a
  // new baseline instead of being differences.
  log_.Observe({}, now_ + 1s);
  viewer_->Set({std::vector{kBotIn}, {kBotRequest}, ""});
  EXPECT_FALSE(pass(2s)) << "a new baseline";
  EXPECT_THAT(texts(), IsEmpty());
}

TEST(AILogTimeTest, HoursAndMinutesInLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. In a POSIX TZ value the
  // sign is reversed, so EET-2 is two hours ahead of UTC.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "EET-2", 1);
  ::tzset();
  // 2026-01-01 07:05 and 21:15 UTC are 09:05 and 23:15 at UTC+2.
  const base::WallTime midnight{std::chrono::seconds(1767225600)};
  EXPECT_EQ(AILogTime(midnight + std::chrono::minutes(7 * 60 + 5)), "09:05");
  EXPECT_EQ(AILogTime(midnight + std::chrono::minutes(21 * 60 + 15)), "23:15");
  // An unset TZ is not the same as an empty one, so it is unset again instead of being set to the
  // saved empty string.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace quarn::remote_client
