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

const relay::AILoginRequest kBotRequest{"q1", "Bot", "laptop", "123 456"};
const relay::AIAccount kBotIn{"a1", "Bot", true};
const relay::AIAccount kBotOut{"a1", "Bot", false};

// One relay, a log and a time that only moves forward.
class AILogTest : public ::testing::Test {
 protected:
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const AILogEntry& e : log.Lines()) out.push_back(e.Text);
    return out;
  }
  bool pass(std::chrono::seconds later = 0s) {
    now += later;
    return log.Observe({AIRelay{viewer, ""}}, now);
  }

  std::shared_ptr<FakeAIViewer> viewer = std::make_shared<FakeAIViewer>();
  AILog log;
  base::WallTime now = base::WallTime(std::chrono::seconds(1767225600));
};

TEST_F(AILogTest, TheFirstPassIsABaselineAndANewRequestIsWritten) {
  viewer->Set({std::vector{kBotIn}, {kBotRequest}, "a problem"});
  EXPECT_FALSE(pass());
  EXPECT_THAT(texts(), IsEmpty());

  viewer->SetRequests({kBotRequest, {"q2", "Helper", "", "654 321"}});
  EXPECT_TRUE(pass(1s));
  EXPECT_THAT(texts(), ElementsAre("Helper asks to log in (code 654 321)"));
  EXPECT_FALSE(pass(1s)) << "nothing new";
}

// How a request that leaves the pending set is told, by what happened
// here and at the relay.
TEST_F(AILogTest, AVanishedRequestGetsItsVerdict) {
  struct Case {
    const char* name;
    std::chrono::seconds pending;                     // from first seen to vanished
    std::optional<bool> answered;                     // here
    std::optional<std::chrono::seconds> login_after;  // of an account named Bot
    std::vector<std::string> want;                    // newest first, after 5 s
  };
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
    SCOPED_TRACE(c.name);
    AILog fresh;
    auto v = std::make_shared<FakeAIViewer>();
    base::WallTime t = now;
    auto at = [&](std::chrono::seconds d) {
      t += d;
      return fresh.Observe({AIRelay{v, ""}}, t);
    };
    v->Set({std::vector{kBotOut}, {}, ""});
    at(0s);
    v->SetRequests({kBotRequest});
    at(0s);
    at(c.pending);
    if (c.answered) fresh.Answered(kBotRequest.ID, *c.answered);
    v->SetRequests({});
    if (c.login_after == 0s) v->SetAccounts({kBotIn});
    at(0s);
    if (c.login_after && *c.login_after > 0s) {
      EXPECT_TRUE(fresh.Waiting());
      v->SetAccounts({kBotIn});
      at(*c.login_after);
    }
    at(5s);
    std::vector<std::string> got;
    for (const AILogEntry& e : fresh.Lines()) got.push_back(e.Text);
    std::vector<std::string> want = c.want;
    want.push_back("Bot asks to log in (code 123 456)");
    EXPECT_EQ(got, want);
    EXPECT_FALSE(fresh.Waiting());
  }
}

TEST_F(AILogTest, AClosedRequestIsWrittenOnTheFirstPassThreeSecondsAfterItVanished) {
  viewer->Set({std::vector{kBotOut}, {}, ""});
  pass();
  viewer->SetRequests({kBotRequest});
  pass();
  viewer->SetRequests({});
  EXPECT_FALSE(pass(20s));
  EXPECT_TRUE(log.Waiting());
  EXPECT_FALSE(pass(2s));
  EXPECT_TRUE(pass(1s));
  EXPECT_EQ(texts().front(), "Bot not logged in (request closed)");
  EXPECT_FALSE(log.Waiting());
}

TEST_F(AILogTest, OnlyALoginOfExactlyTheSameNameCountsAsAcceptance) {
  viewer->Set({std::vector<relay::AIAccount>{{"a2", "bot", false}}, {kBotRequest}, ""});
  pass();
  viewer->Set({std::vector<relay::AIAccount>{{"a2", "bot", true}}, {}, ""});
  pass();
  pass(3s);
  EXPECT_THAT(texts(),
              ElementsAre("Bot not logged in (request closed)", "bot logged in (accepted by you)"));
}

TEST_F(AILogTest, LogoutsNameTheAccountWhileItIsListed) {
  viewer->Set({std::vector<relay::AIAccount>{kBotIn, {"a2", "Other", true}}, {}, ""});
  pass();
  viewer->SetAccounts({kBotIn});
  pass(1s);
  EXPECT_THAT(texts(), ElementsAre("An AI logged out · sessions ended")) << "a2 was removed";
  viewer->SetAccounts({kBotOut});
  pass(1s);
  EXPECT_EQ(texts().front(), "Bot logged out · sessions ended");
}

TEST_F(AILogTest, AProblemIsWrittenOnceUntilItClears) {
  viewer->Set({std::vector{kBotOut}, {}, ""});
  pass();
  viewer->SetProblem("The relay refused an AI action.");
  EXPECT_TRUE(pass(1s));
  EXPECT_FALSE(pass(1s));
  viewer->SetProblem("");
  EXPECT_FALSE(pass(1s));
  viewer->SetProblem("The relay refused an AI action.");
  EXPECT_TRUE(pass(1s));
  EXPECT_THAT(texts(),
              ElementsAre("The relay refused an AI action.", "The relay refused an AI action."));
}

TEST_F(AILogTest, KeepsTheNewestTwoHundredLinesNewestFirst) {
  for (int i = 0; i < 250; ++i) log.Note(now, "line " + std::to_string(i));
  const std::vector<std::string> got = texts();
  ASSERT_EQ(got.size(), AILog::kMaxLines);
  EXPECT_EQ(got.front(), "line 249");
  EXPECT_EQ(got.back(), "line 50");
}

TEST_F(AILogTest, TwoLoggedInRelaysNameTheirRelayInEveryLine) {
  auto second = std::make_shared<FakeAIViewer>();
  viewer->Set({std::vector{kBotOut}, {}, ""});
  second->Set({std::vector{kBotOut}, {}, ""});
  AITabs tabs{{AIRelay{viewer, "r1"}, AIRelay{second, "r2"}}, 2};
  log.Observe(AIRelaysOf(tabs), now);
  viewer->SetRequests({kBotRequest});
  second->SetAccounts({kBotIn});
  ASSERT_TRUE(log.Observe(AIRelaysOf(tabs), now + 1s));
  EXPECT_THAT(texts(),
              ::testing::UnorderedElementsAre("Bot asks to log in (code 123 456) · Relay: r1",
                                              "Bot logged in (accepted by you) · Relay: r2"));
  // All lines of one pass carry its time.
  for (const AILogEntry& e : log.Lines()) EXPECT_EQ(e.At, now + 1s);

  // One logged-in relay: no labels.
  tabs.LoggedIn = 1;
  const std::vector<AIRelay> one = AIRelaysOf(tabs);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].Label, "");
  second->SetAccounts({kBotOut});
  log.Observe(one, now + 2s);
  EXPECT_EQ(texts().front(), "Bot logged out · sessions ended");
}

TEST_F(AILogTest, ARelayThatLeavesIsForgottenAndStartsAgainWithABaseline) {
  viewer->Set({std::vector{kBotOut}, {}, ""});
  pass();
  log.Observe({}, now + 1s);
  viewer->Set({std::vector{kBotIn}, {kBotRequest}, ""});
  EXPECT_FALSE(pass(2s)) << "a new baseline";
  EXPECT_THAT(texts(), IsEmpty());
}

TEST(AILogTimeTest, HoursAndMinutesInLocalTime) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "EET-2", 1);
  ::tzset();
  // 2026-01-01 07:05 and 21:15 UTC are 09:05 and 23:15 at UTC+2.
  const base::WallTime midnight{std::chrono::seconds(1767225600)};
  EXPECT_EQ(AILogTime(midnight + std::chrono::minutes(7 * 60 + 5)), "09:05");
  EXPECT_EQ(AILogTime(midnight + std::chrono::minutes(21 * 60 + 15)), "23:15");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace quarn::remote_client
