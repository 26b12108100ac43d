// The viewer PIN's checks, the lock screen and the settings' PIN section,
// against a real PIN file in a temporary state directory, with the secret
// window replaced by scripted answers.
#include "client/cmd/quarn-remote-client/settings_pin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "client/cmd/quarn-remote-client/pin_lock.h"
#include "client/cmd/quarn-remote-client/viewer_pin.h"
#include "internal/base/clock.h"
#include "internal/lanaccess/gate.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

using std::chrono::seconds;

// The secret window as a script: each answer is typed in turn and handed
// to the prompt's check as the window would; a refused answer leaves the
// window open for the next one, an error ends it. Records what it showed.
class ScriptedSecrets {
 public:
  using Answer = std::variant<std::string, base::Error>;
  struct Prompted {
    SecretPrompt Prompt;
    std::vector<Outcome> Refusals;
  };
  // The user waits out a refusal's wait on this clock.
  explicit ScriptedSecrets(base::FakeClock& clock) : clock_(clock) {}

  void Add(Answer a) { answers_.push_back(std::move(a)); }
  // Runs before the next answer is taken (another process acting
  // meanwhile).
  void Before(std::function<void()> fn) { before_ = std::move(fn); }

  SecretDialogFunc Dialog() {
    return [this](const base::Context& ctx, const SecretPrompt& p) -> base::Result<std::string> {
      asked_.push_back({p, {}});
      for (;;) {
        if (before_) std::exchange(before_, nullptr)();
        if (ctx.Done() || answers_.empty()) return base::Fail(lanaccess::ErrOfflineCanceled);
        Answer a = std::move(answers_.front());
        answers_.pop_front();
        if (auto* err = std::get_if<base::Error>(&a)) return base::Fail(*err);
        std::string text = std::get<std::string>(a);
        if (!p.Check) return text;
        Outcome o = p.Check(text);
        if (o.Message.empty()) return text;
        asked_.back().Refusals.push_back(o);
        clock_.Advance(o.Wait);
      }
    };
  }
  const std::vector<Prompted>& Asked() const { return asked_; }

 private:
  base::FakeClock& clock_;
  std::deque<Answer> answers_;
  std::vector<Prompted> asked_;
  std::function<void()> before_;
};

class PinFixture : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return tmp_.Path(); }
  std::shared_ptr<viewerpin::Checker> checker() {
    return std::make_shared<viewerpin::Checker>(dir(), &clock_);
  }

  testkit::TempDir tmp_;
  base::FakeClock clock_;
  ScriptedSecrets script_{clock_};
};

TEST(ViewerPinTest, ANewPINNeedsFourToThirtyTwoDigits) {
  const std::string refused = "Use at least 4 digits for the PIN.";
  const struct {
    std::string PIN;
    std::string Message;
  } cases[] = {
      {"123", refused},  {"12a4", refused}, {std::string(33, '7'), refused},
      {"", refused},     {"1234", ""},      {std::string(32, '9'), ""},
      {"١٢٣٤", refused},  // Arabic-Indic digits are no ASCII digits
  };
  for (const auto& c : cases) {
    const Outcome o = NewPINCheck(c.PIN);
    EXPECT_EQ(o.Message, c.Message) << c.PIN;
    EXPECT_EQ(o.Wait, std::chrono::nanoseconds::zero());
  }
}

// Wrong PINs wait 1, 2, 4, 8, 16 and then 30 s; a right one after the wait
// unlocks and the count starts again.
TEST_F(PinFixture, WrongPINsBackOffAndTheRightOneClearsTheCount) {
  ASSERT_TRUE(viewerpin::Enable(dir(), "2468", "2468"));
  const SecretCheck check = PinCheck(checker());
  for (int want : {1, 2, 4, 8, 16, 30}) {
    const Outcome o = check("1111");
    EXPECT_EQ(o.Message, "Wrong PIN.");
    EXPECT_EQ(o.Wait, seconds(want));
    clock_.Advance(o.Wait);
  }
  EXPECT_EQ(check("2468").Message, "");
  EXPECT_EQ(check("1111").Wait, seconds(1)) << "the count was cleared";
}

TEST_F(PinFixture, ADamagedOrVanishedPINFileNeverUnlocks) {
  const auto file = dir() / viewerpin::kFileName;
  const std::string damaged = "The PIN file is damaged; delete it to turn the PIN off";
  const std::string contents[] = {
      std::string(4097, ' '),
      R"({"salt":"AQEBAQEBAQEBAQEBAQEB","hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})",
  };
  for (const std::string& c : contents) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c;
    script_.Add("2468");
    script_.Add("0000");
    auto locked = LockScreen(dir(), script_.Dialog(), base::Context::Background(), &clock_);
    ASSERT_FALSE(locked);
    EXPECT_TRUE(base::Is(locked.error(), ErrStayedLocked));
    const auto& refusals = script_.Asked().back().Refusals;
    ASSERT_EQ(refusals.size(), 2u);
    for (const Outcome& o : refusals) {
      EXPECT_EQ(o.Message, damaged);
      EXPECT_EQ(o.Wait, std::chrono::nanoseconds::zero());
    }
  }

  // Removed while the lock screen is open.
  ASSERT_TRUE(std::filesystem::remove(file));
  ASSERT_TRUE(viewerpin::Enable(dir(), "2468", "2468"));
  script_.Before([&] { std::filesystem::remove(file); });
  script_.Add("2468");
  auto locked = LockScreen(dir(), script_.Dialog(), base::Context::Background(), &clock_);
  ASSERT_FALSE(locked);
  ASSERT_EQ(script_.Asked().back().Refusals.size(), 1u);
  EXPECT_EQ(script_.Asked().back().Refusals[0].Message, "The PIN is off");
}

TEST_F(PinFixture, TheLockScreenAsksOnlyWithAPINAndEndsByHowItsWindowEnded) {
  // No PIN: no window.
  auto open = LockScreen(dir(), script_.Dialog(), base::Context::Background(), &clock_);
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)->Directory, dir());
  EXPECT_TRUE(script_.Asked().empty());

  ASSERT_TRUE(viewerpin::Enable(dir(), "2468", "2468"));
  script_.Add("1111");
  script_.Add("2468");
  auto unlocked = LockScreen(dir(), script_.Dialog(), base::Context::Background(), &clock_);
  ASSERT_TRUE(unlocked) << unlocked.error().Message();
  const ScriptedSecrets::Prompted& lock = script_.Asked().back();
  EXPECT_EQ(lock.Prompt.Title, "Locked");
  EXPECT_EQ(lock.Prompt.Heading, "Quarn Zirare is locked");
  EXPECT_EQ(lock.Prompt.Note, "Enter the viewer PIN to start.");
  EXPECT_EQ(lock.Prompt.Label, "PIN");
  EXPECT_EQ(lock.Prompt.Submit, "Unlock");
  EXPECT_EQ(lock.Prompt.Cancel, "Quit");
  EXPECT_TRUE(lock.Prompt.Digits);
  EXPECT_TRUE(lock.Prompt.RepeatLabel.empty());
  ASSERT_EQ(lock.Refusals.size(), 1u);
  EXPECT_EQ(lock.Refusals[0].Message, "Wrong PIN.");
  // The checker that unlocked keeps the back-off: the next wrong PIN waits
  // 1 s after a fresh count.
  EXPECT_EQ((*unlocked)->Check("1111").first, seconds(1));

  // Quit or closing: the viewer stayed locked; a window system error stays
  // itself.
  script_.Add(lanaccess::ErrOfflineCanceled);
  auto quit = LockScreen(dir(), script_.Dialog(), base::Context::Background(), &clock_);
  ASSERT_FALSE(quit);
  EXPECT_TRUE(base::Is(quit.error(), ErrStayedLocked));
  const base::Error no_window{"the Linux viewer requires a Wayland desktop"};
  script_.Add(no_window);
  auto failed = LockScreen(dir(), script_.Dialog(), base::Context::Background(), &clock_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), no_window.Message());
  EXPECT_FALSE(base::Is(failed.error(), ErrStayedLocked));
}

// The settings page's PIN section with its task run at once, as a worker
// would, and its text handed to an inbox the next frame drains.
class PinSectionTest : public PinFixture {
 protected:
  PinSectionTest() {
    page_.Pin = checker();
    services_.Reply = MainThreadPoster(inbox_);
    services_.Dialog = script_.Dialog();
    services_.Post = [this](std::function<void()> job) {
      if (hold_) {
        held_.push_back(std::move(job));
      } else {
        job();
      }
    };
  }

  // One frame of the section, after the window's inbox.
  void frame() {
    inbox_->Drain();
    UpdatePIN(page_, services_);
  }

  int invalidated_ = 0;  // the inbox asked the window for a frame
  std::shared_ptr<MainInbox> inbox_ =
      std::make_shared<MainInbox>([this] { ++invalidated_; }, nullptr);
  ViewerSettings page_;
  PINServices services_;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
};

TEST_F(PinSectionTest, TurningOnChangingAndTurningOffReportInTheSecurityTab) {
  frame();
  EXPECT_FALSE(page_.PinOn);

  // On: a new PIN typed twice.
  script_.Add("2468");
  page_.PinOnToggle.Click();
  frame();
  EXPECT_EQ(invalidated_, 1) << "the task asked for a frame";
  EXPECT_FALSE(page_.PinOn) << "the switch waits for the file";
  const SecretPrompt& on = script_.Asked().back().Prompt;
  EXPECT_EQ(on.Title, "Viewer PIN");
  EXPECT_EQ(on.Heading, "Choose a viewer PIN");
  EXPECT_EQ(on.Label, "New PIN");
  EXPECT_EQ(on.RepeatLabel, "Repeat PIN");
  EXPECT_EQ(on.Mismatch, "The PINs do not match.");
  EXPECT_EQ(on.Note, "At least 4 digits.");
  EXPECT_EQ(on.Submit, "Turn on");
  EXPECT_EQ(on.Cancel, "Cancel");
  EXPECT_TRUE(on.Digits);
  frame();
  EXPECT_TRUE(page_.PinOn);
  EXPECT_EQ(page_.PinWork, nullptr);
  EXPECT_EQ(page_.PinMessage, "The viewer asks for this PIN when it starts.");
  EXPECT_EQ(page_.Tab, kSecurityTab);
  ASSERT_TRUE(page_.ScrollTo);
  EXPECT_EQ(page_.ScrollTo->First, page_.SecurityPINIndex());
  EXPECT_EQ(page_.ScrollTo->Offset, 0);

  // Change: the current PIN, then a new one.
  page_.Tab = kSettingsTab;
  script_.Add("2468");
  script_.Add("1357");
  page_.PinChange.Click();
  frame();
  frame();
  EXPECT_EQ(page_.PinMessage, "PIN changed.");
  EXPECT_EQ(page_.Tab, kSecurityTab);
  const auto& asked = script_.Asked();
  EXPECT_EQ(asked[asked.size() - 2].Prompt.Heading, "Enter the current PIN");
  EXPECT_EQ(asked[asked.size() - 2].Prompt.Submit, "Continue");
  EXPECT_EQ(asked.back().Prompt.Heading, "Choose a new PIN");
  EXPECT_EQ(asked.back().Prompt.Submit, "Change PIN");
  EXPECT_EQ(page_.Pin->Check("1357").second.has_value(), true);

  // Off, after a wrong current PIN that the window showed.
  script_.Add("0000");
  script_.Add("1357");
  page_.PinOnToggle.Click();
  frame();
  frame();
  EXPECT_EQ(page_.PinMessage, "The viewer no longer asks for a PIN.");
  EXPECT_EQ(script_.Asked().back().Prompt.Submit, "Turn off");
  EXPECT_FALSE(page_.PinOn);
  EXPECT_FALSE(viewerpin::Enabled(dir()));
}

TEST_F(PinSectionTest, ACancelledPromptChangesNothingAndShowsNothing) {
  page_.PinMessage = "PIN changed.";
  page_.PinOnToggle.Click();  // no answer: the window is cancelled
  frame();
  frame();
  EXPECT_EQ(page_.PinMessage, "");
  EXPECT_EQ(page_.Tab, kSettingsTab) << "the page did not move";
  EXPECT_FALSE(page_.ScrollTo);
  EXPECT_FALSE(viewerpin::Enabled(dir()));
  EXPECT_FALSE(page_.PinOn);
}

TEST_F(PinSectionTest, AStoreErrorShowsItsTextWithAPeriod) {
  // Another process sets a PIN while the new-PIN prompt is open.
  script_.Before([&] { ASSERT_TRUE(viewerpin::Enable(dir(), "9999", "9999")); });
  script_.Add("2468");
  page_.PinOnToggle.Click();
  frame();
  frame();
  EXPECT_EQ(page_.PinMessage, "The PIN is already on.");
  EXPECT_TRUE(page_.PinOn) << "the switch follows the file";
  EXPECT_EQ(page_.Tab, kSecurityTab);
}

TEST_F(PinSectionTest, TheSwitchFollowsTheFileAndIsIgnoredWhileATaskRuns) {
  frame();
  EXPECT_FALSE(page_.PinOn);
  ASSERT_TRUE(viewerpin::Enable(dir(), "2468", "2468"));  // another viewer
  frame();
  EXPECT_TRUE(page_.PinOn);

  // "Change PIN" does nothing while the PIN is off.
  std::filesystem::remove(dir() / viewerpin::kFileName);
  page_.PinChange.Click();
  hold_ = true;
  frame();
  EXPECT_FALSE(page_.PinOn);
  EXPECT_TRUE(held_.empty());

  page_.PinOnToggle.Click();
  frame();
  ASSERT_EQ(held_.size(), 1u);
  ASSERT_NE(page_.PinWork, nullptr);
  page_.PinOnToggle.Click();  // while the task runs
  frame();
  EXPECT_EQ(held_.size(), 1u) << "no second task";
  held_[0]();  // cancelled: no answers
  EXPECT_NE(page_.PinWork, nullptr) << "until the window takes the text";
  frame();
  EXPECT_EQ(page_.PinWork, nullptr);
  page_.PinOnToggle.Click();
  frame();
  EXPECT_EQ(held_.size(), 2u) << "idle again";
}

TEST_F(PinSectionTest, ATextThatArrivesAfterThePageWentIsDropped) {
  hold_ = true;
  {
    ViewerSettings gone;
    gone.Pin = checker();
    gone.PinOnToggle.Click();
    UpdatePIN(gone, services_);
    ASSERT_NE(gone.PinWork, nullptr);
  }
  ASSERT_EQ(held_.size(), 1u);
  held_[0]();  // cancelled: its empty text goes to the inbox
  EXPECT_EQ(inbox_->Waiting(), 1u);
  inbox_->Drain();  // finds no page: nothing happens
}

TEST_F(PinSectionTest, AToggleAndAChangeInOneFrameWhileOnRunTheChange) {
  ASSERT_TRUE(viewerpin::Enable(dir(), "2468", "2468"));
  script_.Add("2468");
  script_.Add("1357");
  page_.PinOnToggle.Click();
  page_.PinChange.Click();
  frame();
  frame();
  EXPECT_EQ(page_.PinMessage, "PIN changed.");
  EXPECT_TRUE(viewerpin::Enabled(dir()));
}

TEST_F(PinSectionTest, NoCheckerNoSection) {
  page_.Pin = nullptr;
  page_.PinOnToggle.Click();
  frame();
  EXPECT_EQ(page_.PinWork, nullptr);
  EXPECT_TRUE(script_.Asked().empty());
}

}  // namespace
}  // namespace quarn::remote_client
