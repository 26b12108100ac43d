// The lock-on-disconnect choice of a session window against the fake
// agent: what is read, stored and sent for an offer, a toggle, a Helvo
// session, a reconnect, a lost connection, a failing store and the window's
// close.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/settings_page_view.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/toolkit/palette.h"
#include "internal/computers/store_test_util.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LockWindowTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"LockLoopTest.*", 11});
}

std::string describeLock(const proto::Message& m) {
  if (const auto* lock = proto::MessageAs<proto::LockOnEnd>(&m)) {
    return std::string("lock ") + (lock->Lock ? "on" : "off") + (lock->Ending ? " ending" : "");
  }
  if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
  return "";
}

// Holds a store lane until released (at the latest when it goes).
struct Gate {
  std::promise<void> Opened;
  std::shared_future<void> Wait = Opened.get_future().share();
  bool Open = false;
  void Release() {
    if (!std::exchange(Open, true)) Opened.set_value();
  }
  ~Gate() { Release(); }
};

class LockLoopTest : public testing::WindowLoopFixture {
 protected:
  LockLoopTest() : WindowLoopFixture({"LockWindowTest.LoopTestsInAHeadlessCompositor"}) {}

  void useStore() {
    auto store = preferences::NewWindowStore(state_ / "computers.sqlite3");
    ASSERT_TRUE(store) << store.error().Message();
    settings_ = std::move(*store);
  }

  void connect() {
    startAgent();
    ASSERT_NO_FATAL_FAILURE(openWindow(LinuxOptions{}));
    ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
    ASSERT_NO_FATAL_FAILURE(readControl(describeLock, true));
  }

  void offer(bool by_default) {
    proto::LockOffer o;
    o.Default = by_default;
    std::lock_guard lock(send_mu_);
    ASSERT_TRUE(control_->Send(o));
  }

  // Steps until the agent received `line`; the lines before it are
  // returned with it and forgotten.
  std::vector<std::string> until(const std::string& line) { return receivedUpTo(line); }

  // The window's store lane runs nothing queued behind this until `gate`
  // opens.
  void holdLane(const Gate& gate) {
    loop_->Settings().Writes().Post([wait = gate.Wait]() -> std::function<void()> {
      wait.wait();
      return {};
    });
  }

  // The window with the lock choice on is closed the way the user closes
  // it, and the application forgets it as it does once the window's task
  // ended, while the lane holds the leave; then the leave runs. What the
  // agent heard up to the end of the control channel is returned.
  std::vector<std::string> closeWhileTheLeaveWaits() {
    Gate gate;
    holdLane(gate);
    window_->RequestClose();
    EXPECT_TRUE(stepUntilEnded(std::chrono::seconds(10))) << log();
    app_->Closed(window_);
    gate.Release();
    // The window has gone: nothing is stepped any more.
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        const auto it = std::find(received_.begin(), received_.end(), "closed");
        if (it != received_.end()) {
          out.assign(received_.begin(), it + 1);
          break;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the control channel never ended\n" << log();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  ViewerSettings& page() { return loop_->Settings().Page(); }
  bool settled() { return page().LockOffered && !page().LockLoading; }
  std::optional<bool> stored() {
    auto read = settings_->LockOnEnd(loop_->Session().Peer());
    EXPECT_TRUE(read) << read.error().Message();
    return read ? *read : std::nullopt;
  }
};

TEST_F(LockLoopTest, AnOfferShowsTheStoredChoiceOrTheAgentsAndEachToggleIsStoredAndSent) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());

  // Nothing stored, the agent's default on: checked and sent, not stored.
  ASSERT_NO_FATAL_FAILURE(offer(true));
  ASSERT_TRUE(stepUntil([&] { return settled(); })) << log();
  EXPECT_TRUE(page().LockOnEnd);
  EXPECT_THAT(until("lock on"), ElementsAre("lock on"));
  EXPECT_EQ(stored(), std::nullopt);

  // A toggle is stored under "lock:" + the peer and sent at once.
  page().PickLockOnEnd(false);
  EXPECT_THAT(until("lock off"), ElementsAre("lock off"));
  EXPECT_EQ(stored(), false);
  page().PickLockOnEnd(true);
  EXPECT_THAT(until("lock on"), ElementsAre("lock on"));
  auto db = settings_->Database();
  ASSERT_TRUE(db);
  auto raw = db->Settings("lock:" + loop_->Session().Peer());
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->at("on"), 1);

  // Leaving sends the choice once more as the last word.
  loop_->Session().EndSession();
  EXPECT_THAT(until("lock on ending"), ElementsAre("lock on ending"));
  ASSERT_TRUE(stepUntil([&] { return !page().LockOffered; }));
}

// An agent that sends no offer: the shown page draws frames without the
// box, nothing is read, stored or sent, and the leave says no lock choice.
TEST_F(LockLoopTest, AnAgentWithoutAnOfferGetsNoBoxAndNoLockChoice) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  // A read would wait on the lane behind the gate.
  Gate gate;
  holdLane(gate);
  loop_->Settings().Show(true);
  steps(5);
  EXPECT_FALSE(page().LockOffered);
  EXPECT_FALSE(PictureRowFor(page(), true).LockBox);
  EXPECT_EQ(loop_->Settings().Writes().Outstanding(), 1) << "only the gate";
  gate.Release();
  ASSERT_TRUE(stepUntil([&] { return loop_->Settings().Writes().Idle(); }));
  EXPECT_THAT(received(), IsEmpty());
  EXPECT_EQ(stored(), std::nullopt);
  loop_->Session().EndSession();
  EXPECT_THAT(until("closed"), ElementsAre("closed"));
}

TEST_F(LockLoopTest, AStoredChoiceWinsAndIsSentAgainAfterAReconnect) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string peer = loop_->Session().Peer();
  ASSERT_TRUE(settings_->SaveLockOnEnd(peer, false));
  ASSERT_NO_FATAL_FAILURE(offer(true));
  ASSERT_TRUE(stepUntil([&] { return settled(); })) << log();
  EXPECT_FALSE(page().LockOnEnd);
  EXPECT_THAT(until("lock off"), ElementsAre("lock off"));

  // The agent drops the session: no box; the window redials and the new
  // connection's offer is answered from the store again.
  control_->Close();
  ASSERT_TRUE(stepUntil([&] { return !page().LockOffered; })) << log();
  control_.reset();
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
  ASSERT_NO_FATAL_FAILURE(readControl(describeLock, true));
  ASSERT_NO_FATAL_FAILURE(offer(true));
  ASSERT_TRUE(stepUntil([&] { return settled(); })) << log();
  EXPECT_FALSE(page().LockOnEnd);
  std::vector<std::string> lines = until("lock off");
  std::erase(lines, "closed");  // the first control channel's end
  EXPECT_THAT(lines, ElementsAre("lock off"));
}

TEST_F(LockLoopTest, AHelvoSessionNeverOffersTheChoiceAndLeavesUnlocked) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  helvo_id_ = "0a1-f9c-123";
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(offer(true));
  // The connection holds the offer, and the shown page drew frames with it.
  ASSERT_TRUE(stepUntil([&] {
    const auto& connection = loop_->Session().Connection();
    return connection != nullptr && connection->LockOffer().first;
  })) << log();
  loop_->Settings().Show(true);
  steps(3);
  EXPECT_TRUE(page().HelvoSession);
  EXPECT_FALSE(page().LockOffered);
  EXPECT_FALSE(PictureRowFor(page(), true).LockBox);
  // Nothing was sent (a SetLock says its choice to an offering agent) and
  // nothing stored.
  EXPECT_THAT(received(), IsEmpty());
  EXPECT_EQ(stored(), std::nullopt);
  loop_->Session().EndSession();
  EXPECT_THAT(until("lock off ending"), ElementsAre("lock off ending"));
}

// The leave's last word is the user's last choice: a toggle no frame has
// handled yet is stored and sent before it.
TEST_F(LockLoopTest, LeavingRightAfterAToggleSaysTheNewChoice) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(offer(true));
  ASSERT_TRUE(stepUntil([&] { return settled(); })) << log();
  EXPECT_THAT(until("lock on"), ElementsAre("lock on"));
  page().PickLockOnEnd(false);
  loop_->Session().EndSession();
  EXPECT_THAT(until("lock off ending"), ElementsAre("lock off", "lock off ending"));
  ASSERT_TRUE(stepUntil([&] { return loop_->Settings().Writes().Idle(); }));
  EXPECT_EQ(stored(), false);
}

// Leaving while the stored choice is still being read waits for it: the
// stored choice goes out, not the connection's unset one.
TEST_F(LockLoopTest, LeavingDuringTheFirstReadSaysTheStoredChoice) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(settings_->SaveLockOnEnd(loop_->Session().Peer(), true));
  // The window's store lane is held, so the offer's read waits behind it.
  Gate gate;
  holdLane(gate);
  ASSERT_NO_FATAL_FAILURE(offer(false));
  ASSERT_TRUE(stepUntil([&] { return page().LockLoading; })) << log();
  StoreLane& lane = loop_->Settings().Writes();
  ASSERT_EQ(lane.Outstanding(), 2) << "the gate and the read";
  loop_->Session().EndSession();
  // The gate opens once the leave waits on the lane behind the read, or
  // once a leave that did not wait has said its choice.
  ASSERT_TRUE(stepUntil([&] {
    std::lock_guard lock(mu_);
    return lane.Outstanding() == 3 ||
           std::any_of(received_.begin(), received_.end(),
                       [](const std::string& line) { return line.ends_with(" ending"); });
  })) << log();
  gate.Release();
  EXPECT_THAT(until("lock on ending"), ElementsAre("lock on", "lock on ending"));
}

// A read of the stored choice still waiting when the connection is lost is
// dropped: it sends nothing on the ended connection, and its failure puts
// no error line on the page after the disconnect.
TEST_F(LockLoopTest, AReadStillWaitingWhenTheConnectionIsLostIsDropped) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  StoreLane& lane = loop_->Settings().Writes();
  {
    // The read would fail on the locked store.
    computers::testing::DatabaseLock lock(state_ / "computers.sqlite3");
    Gate gate;
    holdLane(gate);
    ASSERT_NO_FATAL_FAILURE(offer(true));
    ASSERT_TRUE(stepUntil([&] { return page().LockLoading; })) << log();
    ASSERT_EQ(lane.Outstanding(), 2) << "the gate and the read";
    control_->Close();
    ASSERT_TRUE(stepUntil([&] { return !page().LockOffered; })) << log();
    gate.Release();
    ASSERT_TRUE(stepUntil([&] { return lane.Idle(); })) << log();
  }
  EXPECT_FALSE(page().LockLoading);
  EXPECT_EQ(page().ErrorText, "");
  const std::string lines = log();
  EXPECT_EQ(lines.find("lock load:"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("[LOCK] "), std::string::npos) << lines;
}

// Closing the window leaves its session like Disconnect does: the choice is
// the leave's last word although the window's context, and the record's,
// ended before the leave ran. Both the session the window was opened with
// and one it redialled.
TEST_F(LockLoopTest, ClosingTheWindowSaysTheChoiceToTheFirstSession) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(offer(true));
  ASSERT_TRUE(stepUntil([&] { return settled(); })) << log();
  EXPECT_THAT(until("lock on"), ElementsAre("lock on"));
  EXPECT_THAT(closeWhileTheLeaveWaits(), ElementsAre("lock on ending", "closed"));
}

TEST_F(LockLoopTest, ClosingTheWindowSaysTheChoiceToARedialledSession) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  // The agent drops the session; the window redials.
  const std::uint64_t first = loop_->Session().DialID();
  control_->Close();
  EXPECT_THAT(until("closed"), ElementsAre("closed"));
  control_.reset();
  ASSERT_TRUE(stepUntil([&] {
    return loop_->Session().Connection() != nullptr && loop_->Session().DialID() > first;
  })) << log();
  ASSERT_NO_FATAL_FAILURE(readControl(describeLock, true));
  ASSERT_NO_FATAL_FAILURE(offer(true));
  ASSERT_TRUE(stepUntil([&] { return settled(); })) << log();
  EXPECT_THAT(until("lock on"), ElementsAre("lock on"));
  EXPECT_THAT(closeWhileTheLeaveWaits(), ElementsAre("lock on ending", "closed"));
}

TEST_F(LockLoopTest, AFailingStoreSaysSoAndTheChoiceIsStillSent) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  {
    computers::testing::DatabaseLock lock(state_ / "computers.sqlite3");
    ASSERT_NO_FATAL_FAILURE(offer(true));
    ASSERT_TRUE(stepUntil([&] { return settled(); })) << log();
    EXPECT_EQ(page().ErrorText, "Could not load this computer’s lock choice.");
    EXPECT_TRUE(page().LockOnEnd);
    EXPECT_THAT(until("lock on"), ElementsAre("lock on"));
    page().ErrorText.clear();
    page().PickLockOnEnd(false);
    EXPECT_THAT(until("lock off"), ElementsAre("lock off"));
    ASSERT_TRUE(stepUntil([&] { return !page().ErrorText.empty(); })) << log();
    EXPECT_EQ(page().ErrorText, "Could not save this computer’s lock choice.");
  }
  EXPECT_EQ(stored(), std::nullopt);
  // The next successful save of the viewer-wide choices clears the line.
  page().Statistics = !page().Statistics;
  ASSERT_TRUE(stepUntil([&] { return page().ErrorText.empty(); })) << log();
}

// Both tabs, connected and not, in both themes, with the language menu
// open once the session ended (the language row is absent while
// connected).
TEST_F(LockLoopTest, BothTabsInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(useStore());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(offer(true));
  ASSERT_TRUE(stepUntil([&] { return settled(); })) << log();
  loop_->Settings().Show(true);
  const auto frames = [&] { steps(3); };
  frames();
  screenshot("settings-connected-dark");
  EXPECT_EQ(page().Rows().size(), 14u);
  page().PickTheme("light");
  frames();
  EXPECT_EQ(toolkit::ThemeChoice(), 1);
  screenshot("settings-connected-light");
  page().Tabs[kSecurityTab].Click();
  frames();
  EXPECT_EQ(page().Tab, kSecurityTab);
  const std::vector<SettingsRow> rows = page().Rows();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), SettingsRow::kLanguage), 0);
  screenshot("security-connected-light");

  loop_->Session().EndSession();
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() == nullptr; }));
  loop_->Settings().Show(true);
  page().PickTheme("dark");
  frames();
  screenshot("security-offline-dark");
  page().LanguageToggle.Click();
  frames();
  EXPECT_TRUE(page().LanguageOpen);
  screenshot("security-offline-language-menu");
  page().Tabs[kSettingsTab].Click();
  page().PickTheme("light");
  frames();
  screenshot("settings-offline-light");
  EXPECT_EQ(page().Rows().size(), 11u);
  toolkit::SetThemeChoice(0);
}

}  // namespace
}  // namespace quarn::remote_client
