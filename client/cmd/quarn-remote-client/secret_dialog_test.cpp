// The secret window's frame logic on a fake clock, without drawing; the
// window itself runs in the headless compositor in window_secret_test.cpp.
#include "client/cmd/quarn-remote-client/secret_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "client/cmd/quarn-remote-client/fake_ai_viewer.h"
#include "client/cmd/quarn-remote-client/secret_dialog_test_util.h"
#include "internal/base/clock.h"
#include "internal/lanaccess/gate.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Covers the four combinations of repeat field and note; with both the height is 300 + 60 + 30 =
// 390. The minimum size must equal the initial one.
TEST(SecretDialogTest, TheWindowAsksForItsOwnSizeAndTitle) {
  const struct {
    bool Repeat;
    bool Note;
    int Height;
  } cases[] = {{false, false, 300}, {true, false, 360}, {true, true, 390}, {false, true, 330}};
  base::FakeClock clock;
  for (const auto& c : cases) {
    SecretPrompt p;
    p.Title = "Offline admin password";
    if (c.Repeat) p.RepeatLabel = "Repeat password";
    if (c.Note) p.Note = "At least 4 digits.";
    SecretWindow w(base::Context::Background(), p, clock);
    const toolkit::WindowOptions o = w.Options();
    EXPECT_EQ(o.WidthDp, 440);
    EXPECT_EQ(o.HeightDp, c.Height);
    EXPECT_EQ(o.MinWidthDp, 440) << "not the viewer window's 760 x 520";
    EXPECT_EQ(o.MinHeightDp, c.Height);
    EXPECT_TRUE(o.Decorated);
    EXPECT_EQ(o.Title, "Quarn Zirare — Offline admin password");
  }
}

TEST(SecretDialogTest, FieldsTakeOnlyWhatTheirModeAllows) {
  SecretField digits(true);
  digits.Type("12ab+-*/.3 4");
  EXPECT_EQ(digits.Text(), "1234");
  // Four digits are already in, so 28 of the 40 nines fit below the limit of 32.
  digits.Type(std::string(40, '9'));
  EXPECT_EQ(digits.Chars(), 32u);
  digits.Backspace();
  EXPECT_EQ(digits.Chars(), 31u);

  SecretField normal(false);
  normal.Type("pässwörd\n");
  EXPECT_EQ(normal.Text(), "pässwörd") << "a line break is a key, not text";
  // Two steps back remove "d" and "r" and must leave the two-byte "ö" before them whole.
  normal.Backspace();
  normal.Backspace();
  EXPECT_EQ(normal.Text(), "pässwö");
  normal.Clear();
  // Each "€" takes three bytes, so the 1024 characters kept come to 3072 bytes, within the 4096
  // reserved.
  for (int i = 0; i < 1100; ++i) normal.Type("€");
  EXPECT_EQ(normal.Chars(), 1024u) << "characters, not bytes";
  EXPECT_EQ(normal.Text().size(), 3u * 1024);
}

// Drives the window through Advance alone, without Step, so no ImGui context is needed and frames
// happen exactly when a test asks for them.
class SecretWindowTest : public ::testing::Test {
 protected:
  void open(SecretPrompt p, base::Context ctx = base::Context::Background()) {
    window_ = std::make_unique<SecretWindow>(std::move(ctx), std::move(p), clock_);
    // No timed redraw is passed: only Step uses it, and tests read RedrawAt from the returned
    // state instead.
    window_->Opened([this] { ++redraws_; }, nullptr);
  }
  SecretWindow::Shown frame(bool submit = false, bool cancel = false) {
    return window_->Advance(os_, submit, cancel);
  }
  base::Result<std::string> end() {
    // Destroyed has to come first: both calls are on the test's thread, and Wait would block
    // forever without it.
    window_->Destroyed(std::nullopt);
    return window_->Wait();
  }

  base::FakeClock clock_;
  testing::FakePromptWindow os_;
  std::unique_ptr<SecretWindow> window_;
  // Atomic because the check's thread counts up here while the test's thread reads.
  std::atomic<int> redraws_ = 0;
};

TEST_F(SecretWindowTest, DifferingFieldsShowTheMismatchAndKeepBothTexts) {
  open(testing::PinLikePrompt());
  window_->First().Type("2468");
  window_->Second().Type("2469");
  SecretWindow::Shown s = frame(true);
  EXPECT_EQ(s.Message, "The PINs do not match.");
  EXPECT_FALSE(s.Closing);
  EXPECT_EQ(window_->First().Text(), "2468");
  EXPECT_EQ(window_->Second().Text(), "2469");

  // Correcting only the last digit turns "2469" into "2468", which works because the mismatch left
  // both fields filled.
  window_->Second().Backspace();
  window_->Second().Type("8");
  s = frame(true);
  EXPECT_TRUE(s.Closing) << "without a check, equal texts are accepted";
  EXPECT_EQ(os_.Closes, 1);
  auto got = end();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "2468");
  EXPECT_TRUE(window_->First().Text().empty());
  EXPECT_TRUE(window_->Second().Text().empty());
}

// Follows one refusal of 2100 ms on the fake clock: 3 s shown at first, 2 s with 1100 ms left, 1 s
// with 100 ms left, then submitting is possible again.
TEST_F(SecretWindowTest, ARefusalCountsDownItsWaitAndDropsSubmissionsMeanwhile) {
  SecretPrompt p = testing::PinLikePrompt();
  p.RepeatLabel.clear();
  std::atomic<int> checks = 0;
  p.Check = [&](std::string_view pin) -> Outcome {
    ++checks;
    if (pin == "2468") return {};
    return {"Wrong PIN.", milliseconds(2100)};
  };
  open(p);
  window_->First().Type("1111");
  SecretWindow::Shown s = frame(true);
  EXPECT_TRUE(window_->Busy());
  EXPECT_FALSE(s.SubmitEnabled);
  // Once the thread has ended its outcome is in the channel, so the next frame is sure to find it.
  window_->JoinCheck();
  EXPECT_EQ(redraws_, 1) << "the check asks for a frame";
  s = frame(true);  // the outcome arrives; this submission is dropped
  EXPECT_EQ(s.Message, "Wrong PIN. Try again in 3 s.");
  EXPECT_TRUE(window_->First().Text().empty());
  EXPECT_EQ(window_->Focus(), 0);
  EXPECT_FALSE(s.SubmitEnabled);
  ASSERT_TRUE(s.RedrawAt);
  EXPECT_EQ(*s.RedrawAt - clock_.Now(), milliseconds(250));

  // Typing is accepted during the wait, and the text stays in the field through the dropped
  // submissions until it can be sent.
  window_->First().Type("2468");
  clock_.Advance(milliseconds(1000));
  s = frame(true);
  EXPECT_EQ(s.Message, "Wrong PIN. Try again in 2 s.");
  clock_.Advance(milliseconds(1000));
  s = frame(true);
  EXPECT_EQ(s.Message, "Wrong PIN. Try again in 1 s.");
  ASSERT_TRUE(s.RedrawAt);
  EXPECT_EQ(*s.RedrawAt - clock_.Now(), milliseconds(100)) << "the wait's end, not 250 ms";
  // Still the first check alone: the submissions made during the wait started none.
  EXPECT_EQ(checks, 1);

  clock_.Advance(milliseconds(100));
  s = frame();
  EXPECT_TRUE(s.SubmitEnabled);
  // The refusal itself stays visible; only the countdown behind it goes, along with the timed
  // redraw.
  EXPECT_EQ(s.Message, "Wrong PIN.");
  EXPECT_FALSE(s.RedrawAt);
  s = frame(true);
  window_->JoinCheck();
  s = frame();
  EXPECT_TRUE(s.Closing);
  auto got = end();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "2468");
}

// An empty message closes the window before the wait is looked at, so the 30 s have no effect.
TEST_F(SecretWindowTest, AnAcceptingOutcomeClosesWhateverItsWait) {
  SecretPrompt p = testing::PinLikePrompt();
  p.RepeatLabel.clear();
  p.Check = [](std::string_view) { return Outcome{"", seconds(30)}; };
  open(p);
  window_->First().Type("1234");
  frame(true);
  window_->JoinCheck();
  EXPECT_TRUE(frame().Closing);
  EXPECT_EQ(*end(), "1234");
}

// Each round fills both fields with equal texts that a submission would accept, so the test also
// shows that closing in another way does not return them.
TEST_F(SecretWindowTest, CancelCloseAndAnEndedContextGiveTheCancelError) {
  enum class Way { kCancel, kWindowClose, kContext, kContextBefore };
  for (Way way : {Way::kCancel, Way::kWindowClose, Way::kContext, Way::kContextBefore}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Ended before the window opens: the very first frame must close it.
    if (way == Way::kContextBefore) cancel();
    open(testing::PinLikePrompt(), ctx);
    window_->First().Type("2468");
    window_->Second().Type("2468");
    if (way == Way::kContext) {
      // With the context still alive the frame stays open, so the close after cancel() comes from
      // the context alone.
      EXPECT_FALSE(frame().Closing);
      cancel();
    }
    // When the desktop closes the window no frame sees it. Destroyed comes directly, and the
    // result is still the cancel error set by the constructor.
    if (way != Way::kWindowClose) {
      EXPECT_TRUE(frame(false, way == Way::kCancel).Closing);
    }
    auto got = end();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), lanaccess::ErrOfflineCanceled));
    EXPECT_TRUE(window_->First().Text().empty());
    EXPECT_TRUE(window_->Second().Text().empty());
  }
}

TEST_F(SecretWindowTest, AWindowSystemErrorIsTheResult) {
  open(testing::PinLikePrompt());
  // Stands for a window that failed before its first frame: the error given here replaces the
  // initial cancel error.
  window_->Destroyed(base::Error("the Linux viewer requires a Wayland desktop"));
  auto got = window_->Wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the Linux viewer requires a Wayland desktop");
}

// A check still running when the window goes finishes on its own thread;
// its outcome is dropped.
TEST_F(SecretWindowTest, ACheckOutlivingTheWindowIsDropped) {
  SecretPrompt p = testing::PinLikePrompt();
  p.RepeatLabel.clear();
  // Holds the check back until the test sends, so it is certain to be unfinished when the window
  // is destroyed.
  base::Chan<int> go(1);
  p.Check = [&](std::string_view) {
    (void)go.Recv(base::Context::Background());
    return Outcome{};
  };
  open(p);
  window_->First().Type("1234");
  frame(true);
  // Takes the redraw callback away while the check is still blocked, so the count below stays at
  // 0.
  window_->Destroyed(std::nullopt);
  (void)go.TrySend(1);
  // Wait joins the check, which uses `go` and the test's other locals by reference. No frame takes
  // the accepting outcome any more, so the cancel error remains.
  auto got = window_->Wait();
  ASSERT_FALSE(got) << "closed before the check accepted";
  EXPECT_EQ(redraws_, 0) << "no redraw of a gone window";
}

// Three consoles in turn: one that answers, one that is canceled and one that does not exist. Only
// the last may open the window.
TEST(SecretDialogTest, TheOfflinePasswordAsksTheTerminalFirst) {
  int windows = 0;
  SecretPrompt shown;
  const SecretDialogFunc dialog = [&](const base::Context&, const SecretPrompt& p) {
    ++windows;
    shown = p;
    return base::Result<std::string>("from-window");
  };
  std::string asked;
  auto console = [&](const base::Context&, std::string_view prompt) {
    asked = prompt;
    return base::Result<std::string>("from-terminal");
  };
  auto got = PromptOfflinePassword(base::Context::Background(), dialog, console);
  EXPECT_EQ(*got, "from-terminal");
  EXPECT_EQ(asked, "Offline admin password: ");
  EXPECT_EQ(windows, 0);

  // A cancellation at the terminal is final; asking again in a window would ignore the user's
  // decision.
  auto canceled = PromptOfflinePassword(
      base::Context::Background(), dialog,
      [](const base::Context&, std::string_view) -> base::Result<std::string> {
        return base::Fail(lanaccess::ErrOfflineCanceled);
      });
  EXPECT_TRUE(base::Is(canceled.error(), lanaccess::ErrOfflineCanceled));
  EXPECT_EQ(windows, 0);

  auto windowed = PromptOfflinePassword(
      base::Context::Background(), dialog,
      [](const base::Context&, std::string_view) -> base::Result<std::string> {
        return base::Fail(lanaccess::ErrNoConsole);
      });
  EXPECT_EQ(*windowed, "from-window");
  // Title and heading come from the same key, without the colon and space the terminal prompt ends
  // with.
  EXPECT_EQ(shown.Title, "Offline admin password");
  EXPECT_EQ(shown.Heading, "Offline admin password");
  EXPECT_EQ(shown.Label, "Password");
  EXPECT_TRUE(shown.RepeatLabel.empty());
  EXPECT_EQ(shown.Submit, "Continue");
  EXPECT_FALSE(shown.Digits);
  EXPECT_FALSE(shown.Check);
  EXPECT_EQ(PasswordPrompt("Offline admin password", true).RepeatLabel, "Repeat password");
}

}  // namespace
}  // namespace quarn::remote_client
