/*
 * Checks the ID parser and the label and failure texts with fixed inputs, then drives one
 * HelvoLookups through superseding, accepting and abandoning lookups. Contexts show whether a
 * lookup was cancelled, and attempt numbers stand in for real results, so no relay is needed.
 */
#include "client/cmd/quarn-remote-client/helvo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "client/internal/i18n/i18n_test_util.h"

namespace quarn::remote_client {
namespace {

// The refused cases each break one rule: "abc--123" has eight characters, so neither dash is
// dropped, and "ab-c123" has its dash in the wrong place and stays seven long. White space such as
// a tab is accepted at the ends only.
TEST(HelvoTest, IDs) {
  struct Case {
    const char* Text;
    std::optional<std::string> Want;
  };
  const Case cases[] = {
      {" ABC 123 ", "abc-123"},
      {"abc-123", "abc-123"},
      {"abcd12", "abc-d12"},
      {"\t0F0 - 9aB\n", "0f0-9ab"},
      {"abc--123", std::nullopt},
      {"abc-12", std::nullopt},
      {"abg123", std::nullopt},
      {"ab-c123", std::nullopt},
      {"abc123-", std::nullopt},
      {"abc1234", std::nullopt},
      {"", std::nullopt},
      {"abc\u00a0123", std::nullopt},  // only plain spaces are removed inside
  };
  for (const Case& c : cases) EXPECT_EQ(HelvoID(c.Text), c.Want) << c.Text;
}

TEST(HelvoTest, Labels) {
  relay::AgentInfo agent{.Name = "PC-7"};
  EXPECT_EQ(HelvoLabel("abc-123", agent), "Helvo abc-123: PC-7");
  agent.System.LoggedInUser = "maria";
  EXPECT_EQ(HelvoLabel("abc-123", agent), "Helvo abc-123: PC-7 · maria");
}

TEST(HelvoTest, FailureTexts) {
  // The refusal is wrapped in "find" so that HelvoMessage has to look through the wrapping to
  // reach the code. The prefix shows up in the "denied" case, which prints the whole message.
  auto relay_error = [](std::string code, std::chrono::nanoseconds retry) {
    return base::Wrap(base::Error::Typed(relay::Error{std::move(code), retry}), "find");
  };
  struct Case {
    base::Error Err;
    std::string Want;
  };
  // The retry times sit on both sides of a half second: 2500 ms rounds up to 3, 1499 ms down to 1.
  // A zero wait selects the sentence without a number.
  const Case cases[] = {
      {relay_error("not_found", {}),
       "No Helvo computer abc-123 is online, or you are not a Helvo supporter at your relays."},
      {relay_error("throttled", std::chrono::seconds(30)),
       "Too many lookups; try again in 30 seconds."},
      {relay_error("throttled", std::chrono::seconds(1)),
       "Too many lookups; try again in 1 second."},
      // Seconds rounded half up.
      {relay_error("throttled", std::chrono::milliseconds(2500)),
       "Too many lookups; try again in 3 seconds."},
      {relay_error("throttled", std::chrono::milliseconds(1499)),
       "Too many lookups; try again in 1 second."},
      {relay_error("throttled", std::chrono::nanoseconds(29'500'000'000)),
       "Too many lookups; try again in 30 seconds."},
      {relay_error("throttled", {}), "Too many lookups; try again shortly."},
      {relay_error("denied", std::chrono::seconds(5)),
       "Helvo lookup failed: find: relay refused: denied"},
      {base::Error("relay is unreachable"), "Helvo lookup failed: relay is unreachable"},
  };
  // These run before the Russian catalogue below is installed, since they expect the English
  // sentences.
  for (const Case& c : cases) EXPECT_EQ(HelvoMessage("abc-123", c.Err), c.Want);

  // The counted sentence takes the language's plural form.
  i18n::testing::ScopedCatalog catalog("ru", R"({"Too many lookups; try again in {n} seconds.":
      {"one": "{n} секунду", "few": "{n} секунды", "many": "{n} секунд", "other": "{n} с"}})");
  // Russian uses the "one" form for 21 and the "many" form for 30, so a plain test for n == 1
  // would fail here.
  EXPECT_EQ(HelvoMessage("abc-123", relay_error("throttled", std::chrono::seconds(21))),
            "21 секунду");
  EXPECT_EQ(HelvoMessage("abc-123", relay_error("throttled", std::chrono::seconds(30))),
            "30 секунд");
}

TEST(HelvoTest, OnlyTheLatestLookupIsAccepted) {
  HelvoLookups lookups;
  auto window = base::Context::Background();
  // Attempt 0 equals the counter of a new object, so only the lack of a running lookup refuses it.
  EXPECT_FALSE(lookups.Accept({.Attempt = 0}));  // nothing running

  auto [first, first_attempt] = lookups.Begin(window);
  auto [second, second_attempt] = lookups.Begin(window);
  EXPECT_TRUE(first.Done());  // superseded lookups are cancelled
  EXPECT_FALSE(second.Done());
  EXPECT_FALSE(lookups.Accept({.Attempt = first_attempt}));
  EXPECT_TRUE(lookups.Accept({.Attempt = second_attempt}));
  // Accepting also cancels the context, so work still tied to that lookup stops.
  EXPECT_TRUE(second.Done());
  EXPECT_FALSE(lookups.Running());
  EXPECT_FALSE(lookups.Accept({.Attempt = second_attempt}));  // taken once

  // Typing an address abandons the running lookup.
  auto [third, third_attempt] = lookups.Begin(window);
  // Cancel moves the counter on and drops the cancel function, so the third result fails on both
  // counts.
  lookups.Cancel();
  EXPECT_TRUE(third.Done());
  EXPECT_FALSE(lookups.Accept({.Attempt = third_attempt}));

  // A lookup ends with its window.
  auto [parent, close] = base::WithCancel(window);
  auto [fourth, fourth_attempt] = lookups.Begin(parent);
  // Closing the parent reaches the lookup through its child context alone; the lookups object is
  // not called.
  close();
  EXPECT_TRUE(fourth.Done());
}

}  // namespace
}  // namespace quarn::remote_client
