/*
 * Tests the approval loop and the approval window separately, without a real relay or screen. The
 * first fixture runs the real loop thread over an application whose relays are scripted by the
 * test, wakes it, and waits until the passes settle before looking at the windows the fake runner
 * was given. The second fixture has no loop: it drives one window frame by frame on a headless
 * ImGui and holds back its background work until runTasks. Timers follow the fixture's fake clock,
 * while waits for the other thread use real time.
 */
#include "client/cmd/quarn-remote-client/ai_prompts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/fake_ai_viewer.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "internal/base/log.h"

namespace quarn::remote_client {
namespace {

using std::chrono_literals::operator""s;
using testing::FakeAIViewer;
using testing::FakePromptRunner;
using testing::FakePromptWindow;

// Shared by both fixtures; its ID q1 is what the answers and the window keys are checked against.
const relay::AILoginRequest kPromptRequest{"q1", "Bot", "laptop", "123 456"};

// Waits on real time for another thread's progress, at most a minute.
bool eventually(const std::function<bool()>& done) {
  // Steady real time, because the fixture's clock moves only when a test advances it. The
  // condition is tested before the deadline, so it is tried at least once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Process log lines while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    // The sink holds a pointer to this object, so the destructor must take it out before the mutex
    // and the text go.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~CapturedLog() { base::SetLogSink(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The prompt task over an application whose relays the test scripts.
class AIPromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ViewerServices s = fx_.Services();
    // The loop calls this at the start of a pass. While block_ is set the call does not return,
    // which lets a test hold a pass open for as long as it likes.
    s.AIViewers = [this] {
      std::unique_lock lock(mu_);
      blocked_.wait(lock, [this] { return !block_; });
      return tabs_;
    };
    app_ = std::make_unique<ViewerApplication>(std::move(s), fx_.Runner);
    prompts_ = std::make_unique<AIPrompts>(*app_, runner_, &fx_.Clock);
  }
  void TearDown() override {
    // The loop holds a reference to the application and must be joined before the application
    // goes.
    prompts_.reset();
    app_.reset();
  }
  void setRelays(std::vector<AIRelay> live, std::size_t logged_in = 1) {
    std::lock_guard lock(mu_);
    tabs_ = {std::move(live), logged_in};
  }
  // Wakes the task and waits for the passes it makes to settle.
  void pass() {
    // Read before the wake, so that a pass made by this wake is certain to count as new.
    const int before = prompts_->Passes();
    (void)app_->AIWake().TrySend(true);
    auto settled = [&] {
      // Idle means that a new pass has ended, that each wake taken has its pass finished, and that
      // no wake is queued.
      return prompts_->Passes() > before && prompts_->Wakes() == prompts_->Passes() &&
             app_->AIWake().Size() == 0;
    };
    // A pass that wrote lines makes one more.
    ASSERT_TRUE(eventually(settled));
    // The loop takes a wake from the queue a moment before it counts it, and in that gap the state
    // looks settled. The pause and the second check are there for that gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually(settled));
  }
  std::size_t windows() const { return runner_->Windows().size(); }

  testing::AppFixture fx_;
  std::shared_ptr<FakePromptRunner> runner_ = std::make_shared<FakePromptRunner>();
  std::unique_ptr<ViewerApplication> app_;
  std::unique_ptr<AIPrompts> prompts_;
  std::mutex mu_;
  std::condition_variable blocked_;
  bool block_ = false;  // guarded by mu_
  AITabs tabs_;         // guarded by mu_
};

// The table's key is the connection together with the request ID, so q1 at two relays gives two
// windows. The second pass finds both keys in the table and opens nothing.
TEST_F(AIPromptsTest, OneWindowPerRelayConnectionAndRequest) {
  auto r1 = std::make_shared<FakeAIViewer>();
  auto r2 = std::make_shared<FakeAIViewer>();
  r1->SetRequests({kPromptRequest});
  r2->SetRequests({kPromptRequest});
  setRelays({{r1, "r1"}, {r2, "r2"}}, 2);
  pass();
  ASSERT_EQ(windows(), 2u) << "the same request ID at two relays";
  EXPECT_EQ(runner_->Windows()[0].State->Prompt().Link.Label, "r1");
  EXPECT_EQ(runner_->Windows()[1].State->Prompt().Link.Label, "r2");
  pass();
  EXPECT_EQ(windows(), 2u);
}

TEST_F(AIPromptsTest, AClosedWindowIsNotOpenedAgainWhileItsRequestIsPending) {
  auto r = std::make_shared<FakeAIViewer>();
  r->SetRequests({kPromptRequest});
  setRelays({{r, ""}});
  pass();
  ASSERT_EQ(windows(), 1u);
  // The person closes it with the title bar: the window ends unanswered.
  runner_->Windows()[0].State->Destroyed(std::nullopt);
  pass();
  // The fake's list keeps the closed window, so a reopened one would make this 2.
  EXPECT_EQ(windows(), 1u);
  // q1 is still pending and is skipped by its key; only q2 is new, which brings the list from 1 to
  // 2.
  r->SetRequests({kPromptRequest, {"q2", "Bot", "", "654 321"}});
  pass();
  ASSERT_EQ(windows(), 2u);
  EXPECT_EQ(runner_->Windows()[1].State->Prompt().Request.ID, "q2");
}

TEST_F(AIPromptsTest, ARequestThatLeavesThePendingSetClosesItsWindowAndSendsNothing) {
  auto r = std::make_shared<FakeAIViewer>();
  r->SetRequests({kPromptRequest});
  setRelays({{r, ""}});
  pass();
  ASSERT_EQ(windows(), 1u);
  const auto shown = runner_->Windows()[0];
  toolkit::testing::HeadlessImGui gui(ImVec2(440, 340));
  // One frame while the request is still pending shows that drawing alone does not close the
  // window.
  gui.Frame([&] { shown.State->Frame(*shown.Window, {440, 340, gui.Scale(), {}}); });
  EXPECT_EQ(shown.Window->Closes, 0);

  // With the request gone, the next pass finds its key no longer live and cancels the window's
  // context.
  r->SetRequests({});
  pass();
  // Its context's end asks for a frame, and that frame closes it.
  EXPECT_TRUE(eventually([&] { return shown.Redraws->load() == 1; }));
  gui.Frame([&] { shown.State->Frame(*shown.Window, {440, 340, gui.Scale(), {}}); });
  EXPECT_EQ(shown.Window->Closes, 1);
  EXPECT_TRUE(r->AnswerCalls().empty());
}

TEST_F(AIPromptsTest, TheEndOfTheApplicationClosesEveryWindowAndEndsTheTask) {
  auto r = std::make_shared<FakeAIViewer>();
  r->SetRequests({kPromptRequest, {"q2", "Bot", "", "654 321"}});
  setRelays({{r, ""}});
  // The application needs a window of its own here: closing its last window is what ends Done, and
  // with it the loop.
  app_->ShowComputers();
  auto computers = fx_.Runner->NextStarted();
  ASSERT_NE(computers, nullptr);
  pass();
  ASSERT_EQ(windows(), 2u);
  computers->Cancel();  // the last window closes
  // The requests are still pending, so no pass would cancel these windows. Their redraws come from
  // the loop's exit, which means no pass can follow the count read below.
  EXPECT_TRUE(eventually([&] {
    for (const auto& w : runner_->Windows()) {
      if (w.Redraws->load() == 0) return false;
    }
    return true;
  }));
  const int passes = prompts_->Passes();
  (void)app_->AIWake().TrySend(true);
  prompts_->Stop();  // returns at once: the task has ended
  EXPECT_EQ(prompts_->Passes(), passes);
}

// The count runs from zero: pass 1 is held inside the relay call, the ten wakes sent meanwhile
// merge into one, and that one makes pass 2.
TEST_F(AIPromptsTest, ManyWakesBetweenTwoPassesMakeOnePass) {
  setRelays({});
  {
    std::lock_guard lock(mu_);
    block_ = true;
  }
  (void)app_->AIWake().TrySend(true);
  // An empty queue means the loop has taken the first wake, so the wakes sent next cannot merge
  // with it.
  ASSERT_TRUE(eventually([&] { return app_->AIWake().Size() == 0; }));  // the pass began
  for (int i = 0; i < 10; ++i) app_->Invalidate();
  {
    std::lock_guard lock(mu_);
    block_ = false;
  }
  blocked_.notify_all();
  ASSERT_TRUE(eventually([&] { return prompts_->Passes() == 2; }));
  // Waiting for 2 alone would also succeed if more passes were still to come, hence the pause and
  // the second look.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no third one comes
  EXPECT_EQ(prompts_->Passes(), 2);
}

TEST_F(AIPromptsTest, AVanishedRequestGetsItsLineFromTheThreeSecondTimer) {
  app_->ShowComputers();
  auto computers = fx_.Runner->NextStarted();
  ASSERT_NE(computers, nullptr);
  auto r = std::make_shared<FakeAIViewer>();
  r->SetAccounts({{"a1", "Bot", false}});
  setRelays({{r, ""}});
  // The first pass for a connection is the log's baseline and writes nothing; the request must
  // come after it to get its line.
  pass();
  r->SetRequests({kPromptRequest});
  pass();
  ASSERT_EQ(app_->AIEvents().Lines().size(), 1u);
  fx_.Clock.Advance(20s);
  r->SetRequests({});
  // This pass sees the request gone but has no verdict yet. The log is left waiting, and the loop
  // arms its timer for 3 s on the fake clock.
  pass();
  ASSERT_TRUE(app_->AIEvents().Waiting());
  // Both counts are taken before the clock moves, so that what the timer causes shows as an
  // increase.
  const int invalidated = testing::ToolkitOf(*computers).Invalidations();
  const int passes = prompts_->Passes();
  // Exactly kRecheck. The test sends no wake itself, so the pass that follows can come only from
  // the timer; it writes the second line, which stands in front of the older one.
  fx_.Clock.Advance(3s);  // the timer's wake makes the pass
  ASSERT_TRUE(eventually([&] { return prompts_->Passes() > passes; }));
  ASSERT_TRUE(eventually([&] { return app_->AIEvents().Lines().size() == 2u; }));
  EXPECT_EQ(app_->AIEvents().Lines().front().Text, "Bot not logged in (request closed)");
  // New lines redraw the windows.
  EXPECT_TRUE(
      eventually([&] { return testing::ToolkitOf(*computers).Invalidations() > invalidated; }));
  computers->Cancel();
}

// ---------------------------------------------------------------- window

class AILoginWindowTest : public ::testing::Test {
 protected:
  std::shared_ptr<AILoginWindow> open(std::string label, relay::AILoginRequest request) {
    auto w = std::make_shared<AILoginWindow>(
        ctx_, AIRelay{viewer_, std::move(label)},
        [this](const std::string& id, bool accept) {
          // The log knows the answer before the relay is asked.
          answers_before_relay_.push_back(viewer_->AnswerCalls().size());
          answered_.emplace_back(id, accept);
        },
        std::move(request), [this](std::function<void()> fn) { tasks_.push_back(std::move(fn)); });
    w->Opened([this] { ++redraws_; });
    return w;
  }
  void frame(AILoginWindow& w) {
    gui_.Frame([&] { w.Frame(os_, {440, 340, gui_.Scale(), {}}); });
  }
  void runTasks() {
    for (auto& t : tasks_) t();
    tasks_.clear();
  }

  toolkit::testing::HeadlessImGui gui_{ImVec2(440, 340)};
  // Declared before ctx_, which is initialised from it; members are set up in the order of their
  // declaration.
  std::pair<base::Context, base::CancelFunc> ctx_cancel_ =
      base::WithCancel(base::Context::Background());
  base::Context ctx_ = ctx_cancel_.first;
  std::shared_ptr<FakeAIViewer> viewer_ = std::make_shared<FakeAIViewer>();
  FakePromptWindow os_;
  std::vector<std::pair<std::string, bool>> answered_;
  std::vector<std::size_t> answers_before_relay_;
  std::vector<std::function<void()>> tasks_;
  int redraws_ = 0;
};

TEST_F(AILoginWindowTest, IsAnUndecoratedWindowOfItsOwnSize) {
  const toolkit::WindowOptions o = open("", kPromptRequest)->Options();
  EXPECT_EQ(o.Title, "Quarn Zirare — AI login");
  EXPECT_FALSE(o.Decorated);
  EXPECT_EQ(std::tie(o.WidthDp, o.HeightDp, o.MinWidthDp, o.MinHeightDp),
            std::make_tuple(440, 340, 360, 320));
}

TEST_F(AILoginWindowTest, TheContentNamesTheAITheDeviceAndTheCode) {
  struct Case {
    const char* Label;
    const char* From;
    std::vector<std::string> Want;
  };
  // The two cases cover both optional parts: without a relay label there is no relay line, and
  // without a device name a fixed text takes its place.
  const Case cases[] = {
      {"",
       "laptop",
       {"Bot (AI) wants to log in", "Reports (unverified) · laptop", "123 456",
        "Match this code with the AI's terminal."}},
      {"r1",
       "",
       {"Bot (AI) wants to log in", "Relay: r1", "Reports (unverified) · No device name reported",
        "123 456", "Match this code with the AI's terminal."}},
  };
  const toolkit::Palette& p = toolkit::CurrentPalette();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    relay::AILoginRequest request = kPromptRequest;
    request.From = c.From;
    auto w = open(c.Label, request);
    std::vector<std::string> got;
    for (const PromptLine& line : w->Prompt().Lines()) got.push_back(line.Text);
    EXPECT_EQ(got, c.Want);
    const std::vector<PromptLine> lines = w->Prompt().Lines();
    EXPECT_EQ(lines.front().Role, toolkit::FontRole::kHeading);
    // The code is the last line but one in both cases: index 2 of 4 lines without a label, index 3
    // of 5 with one.
    EXPECT_EQ(lines[lines.size() - 2].Role, toolkit::FontRole::kCode);
    EXPECT_EQ(lines[lines.size() - 2].Colour, p.Accent);
    EXPECT_EQ(lines[lines.size() - 2].GapAboveDp, 12);
    EXPECT_EQ(lines[1].GapAboveDp, 6);
  }
  // Drawn, the code stands in the accent colour at 48 sp.
  auto w = open("", kPromptRequest);
  frame(*w);
  auto code = gui_.Find(p.Accent);
  ASSERT_TRUE(code);
  // The drawn glyphs are lower than the full 48 sp of the font, so the bound is set well below
  // that.
  EXPECT_GT(code->Y1 - code->Y0, 30);
}

TEST_F(AILoginWindowTest, BothButtonsInOneFrameDenyAndTheLogKnowsFirst) {
  auto w = open("", kPromptRequest);
  frame(*w);
  // With both clicks waiting, one frame has to choose: denial wins, so q1 is answered with false
  // and the click on Accept has no effect.
  w->Prompt().Accept.Click();
  w->Prompt().Deny.Click();
  frame(*w);
  EXPECT_EQ(os_.Closes, 1);
  EXPECT_FALSE(gui_.Find(toolkit::CurrentPalette().Accent)) << "no content in the answering frame";
  ASSERT_EQ(answered_.size(), 1u);
  EXPECT_EQ(answered_[0], std::make_pair(std::string("q1"), false));
  // The relay is asked only now, after the log already has the answer.
  runTasks();
  EXPECT_EQ(answers_before_relay_, std::vector<std::size_t>{0});
  EXPECT_EQ(viewer_->AnswerCalls(), (std::vector<FakeAIViewer::Answer>{{"q1", false}}));
  // It answers only once.
  w->Prompt().Accept.Click();
  frame(*w);
  EXPECT_EQ(answered_.size(), 1u);
}

TEST_F(AILoginWindowTest, AClickOnAcceptAsksForTheFrameThatAnswers) {
  auto w = open("", kPromptRequest);
  // Draws the buttons once, since AcceptDrawn holds no place to click before that.
  frame(*w);
  const toolkit::Rect at = w->Prompt().AcceptDrawn;
  const float x = static_cast<float>(at.X0 + at.X1) / 2;
  const float y = static_cast<float>(at.Y0 + at.Y1) / 2;
  // The pointer moves onto the middle of the button, presses and releases, with one frame for each
  // step.
  for (bool down : {false, true, false}) {
    gui_.Pointer(x, y, down);
    frame(*w);
  }
  // The frame of the release only notes the click and asks for one more; the answer is given in
  // that next frame.
  EXPECT_EQ(redraws_, 1);
  EXPECT_TRUE(answered_.empty());
  frame(*w);
  EXPECT_EQ(answered_, (std::vector<std::pair<std::string, bool>>{{"q1", true}}));
}

TEST_F(AILoginWindowTest, AFailedAnswerGoesToTheProcessLog) {
  CapturedLog log;
  viewer_->FailAnswers(base::Error("the AI login request has closed"));
  auto w = open("", kPromptRequest);
  w->Prompt().Accept.Click();
  frame(*w);
  runTasks();
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("[AI] answer: the AI login request has closed"));
  // The log was told before the relay was asked, so a refused answer does not take this entry
  // back.
  EXPECT_EQ(answered_, (std::vector<std::pair<std::string, bool>>{{"q1", true}}));
}

TEST_F(AILoginWindowTest, ServerSideDecorationsLeaveOutTheOwnTitleBar) {
  auto w = open("", kPromptRequest);
  frame(*w);
  EXPECT_EQ(w->BarHeight(), gui_.Scale().Dp(36));
  // A desktop that draws its own title bar makes the window drop the one it drew until now.
  w->Configured({.Mode = toolkit::WindowMode::kMaximized, .DesktopTitleBar = true});
  EXPECT_TRUE(w->Chrome().Maximized);
  frame(*w);
  EXPECT_EQ(w->BarHeight(), 0);
  // The heading starts 20 dp below the top edge.
  const auto heading = gui_.Find(toolkit::CurrentPalette().Text);
  ASSERT_TRUE(heading);
  // The leeway of 12 allows for the space a font leaves above its letters. Under a 36 dp bar the
  // heading would start lower than this range.
  EXPECT_LT(heading->Y0, 20 + 12);
  EXPECT_GE(heading->Y0, 20);
}

TEST_F(AILoginWindowTest, TheViewCentresAndRaisesOnce) {
  auto w = open("", kPromptRequest);
  int surface = 0;
  // A view without a surface must not use up the one time the window is centred and raised.
  w->Viewed({}, os_);
  EXPECT_EQ(os_.Centred, 0) << "no view yet";
  w->Viewed({.Surface = &surface}, os_);
  // The second view has the same surface, and the counts below must stay at 1.
  w->Viewed({.Surface = &surface}, os_);
  EXPECT_EQ(std::tie(os_.Centred, os_.Raised), std::make_tuple(1, 1));
}

TEST_F(AILoginWindowTest, AnEndedContextRedrawsAndClosesWithoutAnAnswer) {
  CapturedLog log;
  auto w = open("", kPromptRequest);
  frame(*w);
  ctx_cancel_.second();
  EXPECT_EQ(redraws_, 1);
  // The click is waiting when the context has already ended. The end wins: the frame closes the
  // window, and neither the log nor the relay hears of an answer.
  w->Prompt().Accept.Click();
  frame(*w);
  EXPECT_EQ(os_.Closes, 1);
  EXPECT_TRUE(answered_.empty());
  EXPECT_TRUE(tasks_.empty());
  w->Destroyed(base::Error("surface lost"));
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("[AI] window: surface lost"));
}

}  // namespace
}  // namespace quarn::remote_client
