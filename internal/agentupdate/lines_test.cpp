// The AI client's progress and failure texts of an agent update.
#include "internal/agentupdate/lines.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/transport/dial.h"
#include "internal/updatewire/updatewire.h"

namespace quarn::agentupdate {
namespace {

// Version and Target differ on purpose, so a line that prints the wrong one of the two fails its
// comparison.
Event linesEvent(Step step, std::int64_t done = 0, std::int64_t total = 0) {
  Event e;
  e.Step = step;
  e.Version = "1.2.2";
  e.Target = "1.2.3";
  e.Done = done;
  e.Total = total;
  return e;
}

// The refusal has to be carried as a typed detail, because Failure finds it by type and not by its
// message.
base::Error linesRefusal(std::string code, std::string text) {
  return base::Error::Typed(updatewire::Refusal{std::move(code), std::move(text)});
}

TEST(AgentUpdateLinesTest, EachStepHasItsLine) {
  struct Case {
    Event In;
    std::string Want;
  };
  // The kBack line prints Version and not Target, so this event needs the version an updated agent
  // would report.
  Event back = linesEvent(Step::kBack);
  back.Version = "1.2.3";
  // The sending cases cover the edges of the percentage: a total of 0 or -1 shows none, and 299 of
  // 300 is 29900 / 300, rounded down to 99, so 100% appears only when all is sent. The case with
  // the largest 64-bit total would overflow if done were multiplied by 100 first. The kFailed case
  // carries no error and so gets the general sentence.
  const Case cases[] = {
      {linesEvent(Step::kChecking), "Checking PC1 and the current release"},
      {linesEvent(Step::kDownloading), "Downloading Quarn Zirare 1.2.3"},
      {linesEvent(Step::kVerified), "Signature checked: Quarn Zirare 1.2.3"},
      {linesEvent(Step::kSending, 0, 0), "Sending Quarn Zirare 1.2.3 to PC1"},
      {linesEvent(Step::kSending, 5, -1), "Sending Quarn Zirare 1.2.3 to PC1"},
      {linesEvent(Step::kSending, 0, 300), "Sending Quarn Zirare 1.2.3 to PC1 \u00b7 0%"},
      {linesEvent(Step::kSending, 299, 300), "Sending Quarn Zirare 1.2.3 to PC1 \u00b7 99%"},
      {linesEvent(Step::kSending, 300, 300), "Sending Quarn Zirare 1.2.3 to PC1 \u00b7 100%"},
      {linesEvent(Step::kSending, std::numeric_limits<std::int64_t>::max() / 2,
                  std::numeric_limits<std::int64_t>::max()),
       "Sending Quarn Zirare 1.2.3 to PC1 \u00b7 50%"},
      {linesEvent(Step::kInstalling), "Installing Quarn Zirare 1.2.3 on PC1"},
      {linesEvent(Step::kWaiting), "Waiting for PC1 to come back on 1.2.3"},
      {back, "PC1 is back online on Quarn Zirare 1.2.3"},
      {linesEvent(Step::kFailed), "The update failed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.In, "PC1", "ops"), c.Want) << static_cast<int>(c.In.Step);
  }
  // With an error set, Line must give the sentence for that error. The refusal's own text, "busy
  // person", must not show up in it.
  Event failed = linesEvent(Step::kFailed);
  failed.Err = linesRefusal("dnd", "busy person");
  EXPECT_EQ(Line(failed, "PC1", "ops"), "Do not disturb is on at PC1, so no update.");
}

TEST(AgentUpdateLinesTest, FailuresNameTheComputerAndTheAI) {
  struct Case {
    std::optional<base::Error> Err;
    std::string Want;
  };
  // Refusals whose sentence is fixed carry the text "t", which must not appear in the result;
  // those that quote the computer carry a real text. The code "weather" has no branch and checks
  // the general refusal sentence. The two wrapped errors check that the cause is still recognised
  // under added context, and the last two cases that other errors pass through with their message
  // unchanged.
  const Case cases[] = {
      {std::nullopt, "The update failed."},
      {NotNewerError("1.2.3+dev", "1.2.3"),
       "PC1 already runs Quarn Zirare 1.2.3+dev; 1.2.3 is not newer, so no update."},
      {base::Wrap(transport::ErrUpdateTooOld, "dial"),
       "PC1 runs an agent too old to be updated from here. Update it by hand once; later updates "
       "can come from here."},
      {ErrNotBackInTime,
       "PC1 did not come back on the new version in time. Check it, or try again."},
      {linesRefusal("dnd", "t"), "Do not disturb is on at PC1, so no update."},
      {linesRefusal("busy", "t"), "An update of PC1 is already running."},
      {linesRefusal("hash", "t"),
       "PC1 refused the package: it failed its signed size or SHA-256 check."},
      {linesRefusal("no_right", "t"), "ops has no update right on PC1."},
      {linesRefusal("not_newer", "1.2.4 runs"), "PC1 refused: 1.2.4 runs"},
      {linesRefusal("signature", "bad key"), "PC1 refused the release signature: bad key"},
      {linesRefusal("no_control", "t"), "ops has no control rights on PC1."},
      {linesRefusal("not_installed", "t"),
       "PC1 is not an installed Windows agent, so it can't be updated from here."},
      {linesRefusal("weather", "too windy"), "PC1 refused the update: too windy"},
      {base::Wrap(linesRefusal("busy", "t"), "The computer ended the update"),
       "An update of PC1 is already running."},
      {ErrNoWindowsRelease, "There is no signed Windows release to update to."},
      {base::Error("The update server returned HTTP 404 for manifest.json."),
       "The update server returned HTTP 404 for manifest.json."},
  };
  for (const auto& c : cases) {
    // A failed comparison prints the error's own message, which tells the table's rows apart.
    EXPECT_EQ(Failure(c.Err, "PC1", "ops"), c.Want) << (c.Err ? c.Err->Message() : "none");
  }
}

}  // namespace
}  // namespace quarn::agentupdate
