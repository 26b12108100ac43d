/*
 * Drives the assist tool through Update, one simulated frame at a time, and checks the messages it
 * sends, the local marks it keeps, its status and the redraw times it asks for. Clicks, ink and
 * submitted text are only recorded when fed, and the next frame acts on them, so a test feeds
 * first, then runs a frame, then looks. The agent is played by an assist record that takes states
 * and answers, which the tool also notices in its next frame. Time stands still unless a test
 * moves the clock, so deadlines can be compared exactly.
 */
#include "client/cmd/quarn-remote-client/assist_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/proto/input_messages.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

// The tool driven frame by frame: a recording send, the session's assist
// record as the agent's messages make it, and a frame clock.
class AssistToolTest : public ::testing::Test {
 protected:
  // The agent's state is there before the first frame, so the tool is usable from the start. The
  // clock starts well above zero because a zero time means "no deadline" or "not ended" in the
  // marks.
  AssistToolTest() {
    agentState(true);
    now_ = base::SteadyTime{} + 1000s;
  }

  // Each call counts as a new state even with the same values, and the next frame then forgets the
  // local marks.
  void agentState(bool available, bool excluded = true) {
    proto::AssistState s;
    s.Available = available;
    s.Excluded = excluded;
    ASSERT_TRUE(assist_.Apply(s));
  }
  void answer(std::uint32_t id, proto::BubbleAnswerKind kind) {
    proto::BubbleAnswer a;
    a.ID = id;
    a.Answer = kind;
    ASSERT_TRUE(assist_.Apply(a));
  }

  bool frame(bool view_only = false) {
    AssistFrame f;
    f.Now = now_;
    f.RedrawAt = [this](base::SteadyTime at) { redraws_.push_back(at); };
    return tool_.Update(view_only, kGeneration, send_, f, assist_);
  }
  // The tool switched on (the shortcut) after the agent's first state.
  void switchOn(AssistMode mode = AssistMode::kPoint) {
    // The shortcut toggles, so the tool must be off here; on a tool that is already on, the
    // assertion below fails.
    tool_.Press();
    ASSERT_TRUE(frame());
    if (mode == AssistMode::kMarker) {
      // Switching on lands in point mode, so marker mode takes a click and a frame of its own.
      tool_.MarkerButton().Click();
      frame();
    }
    ASSERT_EQ(tool_.Mode(), mode);
    // Drops what switching on produced, so that a test counts only its own messages and redraws.
    sent_.clear();
    redraws_.clear();
  }
  void submit(std::string text) {
    tool_.EditorSubmitted(std::move(text));
    frame();
  }

  // Returns copies in sending order and skips other message types, so a result outlives
  // sent_.clear().
  template <class M>
  std::vector<M> sentOf() const {
    std::vector<M> out;
    for (const auto& m : sent_) {
      if (const M* x = proto::MessageAs<M>(m)) out.push_back(*x);
    }
    return out;
  }

  static constexpr std::uint64_t kGeneration = 7;
  AssistTool tool_;
  viewer::Assist assist_;
  base::SteadyTime now_;
  std::vector<proto::MessagePtr> sent_;
  std::vector<base::SteadyTime> redraws_;
  AssistSend send_ = [this](proto::MessagePtr m) { sent_.push_back(std::move(m)); };
};

// The bubble takes 1, the stroke 2 and the held click 3: an answer carries only an ID, so the
// kinds must not share numbers.
TEST_F(AssistToolTest, OneCounterNumbersBubblesStrokesAndHeldClicks) {
  switchOn(AssistMode::kMarker);
  submit("hello");
  tool_.AddInk({10, 10}, false);
  tool_.AddInk({40, 10}, false);
  // Ending before the frame runs lets the points and the end travel in one message.
  tool_.EndInk();
  frame();
  tool_.HeldClick({5, 6});
  frame();
  const auto bubbles = sentOf<proto::Bubble>();
  const auto inks = sentOf<proto::Ink>();
  const auto clicks = sentOf<proto::HeldClick>();
  ASSERT_EQ(bubbles.size(), 1u);
  ASSERT_EQ(inks.size(), 1u);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(bubbles[0].ID, 1u);
  EXPECT_EQ(bubbles[0].Text, "hello");
  EXPECT_EQ(inks[0].Stroke, 2u);
  EXPECT_EQ(inks[0].Generation, kGeneration);
  EXPECT_TRUE(inks[0].End);
  EXPECT_EQ(clicks[0].ID, 3u);
  EXPECT_EQ(clicks[0].Generation, kGeneration);
  EXPECT_EQ(clicks[0].X, 5);
  EXPECT_EQ(clicks[0].Y, 6);
  ASSERT_NE(tool_.Held(), nullptr);
  EXPECT_EQ(tool_.Held()->Text, "Click here?");
}

TEST_F(AssistToolTest, ATimedBubbleLivesByItsLengthWithARedrawAtItsEnd) {
  // Life grows with the length but not in proportion: 40 characters stay 10 s, three times as many
  // stay 16 s, and a single one still gets 8 s.
  for (const auto& [chars, life] : {std::pair{1, 8s}, std::pair{40, 10s}, std::pair{120, 16s}}) {
    SCOPED_TRACE(chars);
    switchOn();
    submit(std::string(static_cast<std::size_t>(chars), 'a'));
    ASSERT_NE(tool_.Mine(), nullptr);
    EXPECT_EQ(tool_.Mine()->Until, now_ + life);
    EXPECT_EQ(redraws_, std::vector<base::SteadyTime>{now_ + life});
    EXPECT_EQ(tool_.Status(), "");
    // Lands exactly on the deadline: the bubble is gone at that time, not just after it.
    now_ += life;
    frame();
    EXPECT_EQ(tool_.Mine(), nullptr);
    tool_.Press();  // off again
    frame();
  }
}

TEST_F(AssistToolTest, PinAndWaitExcludeEachOtherAndWaitWinsATie) {
  switchOn();
  tool_.PinSwitch().Toggle.Click();
  tool_.WaitSwitch().Toggle.Click();
  // Both clicks are pending when this frame runs, so the tool has to settle the conflict itself.
  frame();
  EXPECT_TRUE(tool_.WaitSwitch().On);
  EXPECT_FALSE(tool_.PinSwitch().On);

  submit("wait here");
  const auto bubbles = sentOf<proto::Bubble>();
  ASSERT_EQ(bubbles.size(), 1u);
  EXPECT_TRUE(bubbles[0].Wait);
  EXPECT_FALSE(bubbles[0].Pin);
  ASSERT_NE(tool_.Mine(), nullptr);
  // A waiting bubble ends by an answer rather than by time, hence the zero deadline.
  EXPECT_EQ(tool_.Mine()->Until, base::SteadyTime{});
  EXPECT_EQ(tool_.Status(), kWaitingForSpace);

  // Pin turns Wait off; a pinned bubble sits where the pointer was and
  // leaves the own bubble alone.
  tool_.PinSwitch().Toggle.Click();
  tool_.SetSource({300, 200});
  submit("pinned");
  EXPECT_FALSE(tool_.WaitSwitch().On);
  ASSERT_EQ(tool_.Pins().size(), 1u);
  EXPECT_EQ(tool_.Pins()[0]->At, (picture::Point{300, 200}));
  EXPECT_EQ(tool_.Mine()->Text, "wait here");
  // Index 1, because the waiting bubble sent earlier is still recorded as the first.
  EXPECT_TRUE(sentOf<proto::Bubble>()[1].Pin);
}

TEST_F(AssistToolTest, RemovingTheBubbleOrSwitchingOffWithdrawsIt) {
  struct Case {
    const char* Name;
    void (*Act)(AssistTool&);
    bool OnAfter;
  } cases[] = {
      {"Remove bubble", [](AssistTool& t) { t.RemoveButton().Click(); }, true},
      {"shortcut off", [](AssistTool& t) { t.Press(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    switchOn();
    submit("bubble");
    // The ID is copied now because the withdrawal drops the bubble that Mine points to.
    const std::uint32_t id = tool_.Mine()->ID;
    sent_.clear();
    c.Act(tool_);
    EXPECT_EQ(frame(), c.OnAfter);
    const auto withdrawn = sentOf<proto::Bubble>();
    ASSERT_EQ(withdrawn.size(), 1u);
    // A withdrawal is a bubble message with the old ID, no flags and an empty text.
    EXPECT_EQ(withdrawn[0].ID, id);
    EXPECT_FALSE(withdrawn[0].Wait || withdrawn[0].Pin || withdrawn[0].Copied);
    EXPECT_EQ(withdrawn[0].Text, "");
    EXPECT_EQ(tool_.Mine(), nullptr);
    // Without an own bubble nothing more goes.
    sent_.clear();
    tool_.RemoveButton().Click();
    frame();
    EXPECT_TRUE(sent_.empty());
    // Only the "Remove bubble" case leaves the tool on; it goes off here so that the next switchOn
    // finds it off.
    if (tool_.On()) {
      tool_.Press();
      frame();
    }
  }
}

TEST_F(AssistToolTest, ClearSendsTheClearPointAndForgetsTheLocalMarks) {
  switchOn(AssistMode::kMarker);
  tool_.PinSwitch().Toggle.Click();
  submit("pin");
  // The stroke is left open on purpose: a clear must forget unfinished ink as well as the pin and
  // the held click.
  tool_.AddInk({1, 1}, false);
  frame();
  tool_.HeldClick({2, 2});
  frame();
  sent_.clear();
  tool_.ClearButton().Click();
  frame();
  const auto points = sentOf<proto::Point>();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Action, proto::PointAction::kClear);
  EXPECT_EQ(points[0].Generation, kGeneration);
  EXPECT_EQ(points[0].X, 0);
  EXPECT_EQ(points[0].Y, 0);
  EXPECT_TRUE(tool_.Pins().empty());
  EXPECT_TRUE(tool_.Strokes().empty());
  EXPECT_EQ(tool_.Held(), nullptr);
}

TEST_F(AssistToolTest, AStrokeGoesInChunksOf256WithEndOnlyOnTheLast) {
  switchOn(AssistMode::kMarker);
  // Points 2 pixels apart are just far enough to be kept, so all 600 count: 256 + 256 + 88. The
  // last one lies at 599 * 2 = 1198.
  for (int i = 0; i < 600; ++i) tool_.AddInk({i * 2, 0}, false);
  tool_.EndInk();
  frame();
  const auto inks = sentOf<proto::Ink>();
  ASSERT_EQ(inks.size(), 3u);
  const std::size_t sizes[] = {256, 256, 88};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(inks[i].X.size(), sizes[i]);
    EXPECT_EQ(inks[i].Stroke, inks[0].Stroke);
    EXPECT_EQ(inks[i].End, i == 2);
    EXPECT_EQ(inks[i].Tool, proto::InkTool::kMarker);
  }
  EXPECT_EQ(inks[2].X.back(), 1198);
}

TEST_F(AssistToolTest, PointsCloserThanTwoPixelsAreDropped) {
  switchOn(AssistMode::kMarker);
  // Distance is measured from the last point kept, not the last one given: 11 is 1 pixel from 10
  // and goes, 12 is 2 pixels from 10 and stays.
  for (const int x : {10, 11, 12}) tool_.AddInk({x, 10}, false);
  frame();
  const auto inks = sentOf<proto::Ink>();
  ASSERT_EQ(inks.size(), 1u);
  EXPECT_EQ(inks[0].X, (std::vector<std::int32_t>{10, 12}));
  EXPECT_FALSE(inks[0].End);
}

TEST_F(AssistToolTest, ShiftLocksTheStrokeToAnAxis) {
  // The axis is chosen once, by the larger distance from the first point. In the first case (103,
  // 104) and (104, 100) are too near to decide, fall onto (100, 100) and vanish as duplicates;
  // (120, 130) is 20 across and 30 down, so it locks vertically and becomes (100, 130). In the
  // second, (110, 110) is a tie and locks horizontally, and (120, 125) still becomes (120, 100)
  // although it lies further down than across.
  struct Case {
    const char* Name;
    std::vector<picture::Point> After;  // with Shift held, after (100, 100)
    std::vector<std::int32_t> X, Y;
  } cases[] = {
      {"near points are pulled onto the first",
       {{103, 104}, {104, 100}, {120, 130}},
       {100, 100},
       {100, 130}},
      {"an equal diagonal locks horizontally",
       {{110, 110}, {120, 125}},
       {100, 110, 120},
       {100, 100, 100}},
      {"vertical", {{102, 120}, {90, 140}}, {100, 100, 100}, {100, 120, 140}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    sent_.clear();
    switchOn(AssistMode::kMarker);
    tool_.AddInk({100, 100}, false);
    for (const picture::Point p : c.After) tool_.AddInk(p, true);
    tool_.EndInk();
    frame();
    const auto inks = sentOf<proto::Ink>();
    ASSERT_EQ(inks.size(), 1u);
    EXPECT_EQ(inks[0].X, c.X);
    EXPECT_EQ(inks[0].Y, c.Y);
    tool_.Press();
    frame();
  }
}

TEST_F(AssistToolTest, AStrokeEndedWithShiftWaitsThenFades) {
  switchOn(AssistMode::kMarker);
  // This is the key's current state, which decides whether an ended stroke waits; the flag given
  // with each point only straightens the line.
  tool_.SetShift(true);
  tool_.AddInk({0, 0}, false);
  tool_.AddInk({50, 0}, true);
  tool_.EndInk();
  frame();
  auto inks = sentOf<proto::Ink>();
  ASSERT_EQ(inks.size(), 1u);
  EXPECT_FALSE(inks[0].End);
  EXPECT_EQ(tool_.Waiting(), 1u);
  // Shift is polled every 50 ms while a stroke waits for it.
  EXPECT_EQ(redraws_, std::vector<base::SteadyTime>{now_ + 50ms});

  now_ += 1s;
  frame();
  EXPECT_EQ(sentOf<proto::Ink>().size(), 1u);
  const LocalStroke* stroke = tool_.Strokes().at(0);
  // A stroke without an end time keeps its full strength however late it is asked.
  EXPECT_FLOAT_EQ(stroke->Alpha(now_ + 100s), 0.45f);

  sent_.clear();
  redraws_.clear();
  tool_.SetShift(false);
  frame();
  inks = sentOf<proto::Ink>();
  ASSERT_EQ(inks.size(), 1u);
  EXPECT_TRUE(inks[0].End);
  // The points went out earlier, so the closing message carries only the stroke's ID and the end.
  EXPECT_TRUE(inks[0].X.empty());
  EXPECT_EQ(inks[0].Stroke, stroke->ID);
  EXPECT_EQ(tool_.Waiting(), 0u);
  const base::SteadyTime ended = now_;
  // Nothing changes on screen during the 3 whole seconds, so one redraw at the start of the fade
  // is enough.
  EXPECT_EQ(redraws_, std::vector<base::SteadyTime>{ended + 3s});

  EXPECT_FLOAT_EQ(stroke->Alpha(ended + 3s), 0.45f);
  // Half of the 1 s fade has passed: 0.45 * 0.5 = 0.225.
  EXPECT_FLOAT_EQ(stroke->Alpha(ended + 3500ms), 0.225f);
  EXPECT_FLOAT_EQ(stroke->Alpha(ended + 4s), 0);
  // While it fades, every frame asks for the next.
  now_ = ended + 3500ms;
  redraws_.clear();
  frame();
  EXPECT_EQ(redraws_, std::vector<base::SteadyTime>{now_});
  now_ = ended + 4s;
  frame();
  EXPECT_TRUE(tool_.Strokes().empty());
}

TEST_F(AssistToolTest, APinnedStrokeNeverFades) {
  switchOn(AssistMode::kMarker);
  tool_.PinSwitch().Toggle.Click();
  tool_.AddInk({0, 0}, false);
  tool_.EndInk();
  frame();
  EXPECT_TRUE(sentOf<proto::Ink>().at(0).Pin);
  now_ += 1h;
  frame();
  ASSERT_EQ(tool_.Strokes().size(), 1u);
  EXPECT_FLOAT_EQ(tool_.Strokes()[0]->Alpha(now_), 0.45f);
}

TEST_F(AssistToolTest, TheShortcutAndButtonsWorkOnlyWhileUsable) {
  // No assist state yet: nothing switches on, and collected input goes.
  AssistTool fresh;
  // A record that has received no state at all, which makes the tool unusable.
  viewer::Assist none;
  AssistFrame f;
  f.Now = now_;
  fresh.Press();
  fresh.PointButton().Click();
  fresh.ClearButton().Click();
  fresh.AddInk({1, 1}, false);
  fresh.HeldClick({1, 1});
  EXPECT_FALSE(fresh.Update(false, kGeneration, send_, f, none));
  EXPECT_FALSE(fresh.FocusRequested());
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(fresh.Strokes().empty());
  // Input collected while unusable is dropped, not kept for the moment assistance becomes
  // available.
  EXPECT_FALSE(fresh.HeldAt().has_value());

  // View only: the same.
  tool_.Press();
  // View-only wins even though the agent's state says available.
  EXPECT_FALSE(frame(true));

  // Usable: on in point mode with the editor focused; off again.
  tool_.Press();
  EXPECT_TRUE(frame());
  EXPECT_EQ(tool_.Mode(), AssistMode::kPoint);
  EXPECT_TRUE(tool_.FocusRequested());
  EXPECT_FALSE(tool_.InkMode());
  tool_.MarkerButton().Click();
  frame();
  EXPECT_TRUE(tool_.InkMode());
  tool_.Press();
  EXPECT_FALSE(frame());
  tool_.Press();
  EXPECT_TRUE(frame());
  // Marker mode is not remembered across off and on.
  EXPECT_EQ(tool_.Mode(), AssistMode::kPoint);
}

TEST_F(AssistToolTest, TheToolGoesOffQuietlyWhenAssistanceEnds) {
  switchOn(AssistMode::kMarker);
  tool_.PinSwitch().Toggle.Click();
  submit("pin");
  tool_.AddInk({1, 1}, false);
  frame();
  sent_.clear();
  agentState(false);
  EXPECT_FALSE(frame());
  // Unlike switching off by shortcut with an own bubble up, losing the agent's permission sends
  // nothing; the marks are forgotten locally only.
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(tool_.Pins().empty());
  EXPECT_TRUE(tool_.Strokes().empty());
}

TEST_F(AssistToolTest, ShiftArrowsCycleTheMarkerColourInMarkerModeOnly) {
  switchOn(AssistMode::kMarker);
  for (int i = 0; i < 4; ++i) {
    // One frame per step is needed, because a step overwrites the one before it instead of adding
    // up.
    tool_.StepMarkerColour(1);
    frame();
  }
  EXPECT_EQ(tool_.MarkerColourIndex(), 4);
  tool_.StepMarkerColour(1);
  frame();
  // The index wraps within 0 to 4 in both directions.
  EXPECT_EQ(tool_.MarkerColourIndex(), 0);
  tool_.StepMarkerColour(-1);
  frame();
  EXPECT_EQ(tool_.MarkerColourIndex(), 4);
  // Point mode drops the step, also for later.
  tool_.PointButton().Click();
  tool_.StepMarkerColour(-1);
  frame();
  tool_.MarkerButton().Click();
  frame();
  EXPECT_EQ(tool_.MarkerColourIndex(), 4);
}

TEST_F(AssistToolTest, AnAltClickWithTheToolOffStillSendsAHeldClick) {
  // (The frame that sees a new assist state forgets a held click asked for
  // before it.)
  frame();
  tool_.HeldClick({9, 8});
  // The tool stays off, yet the click goes out, since a held click needs only a usable agent.
  EXPECT_FALSE(frame());
  ASSERT_EQ(sentOf<proto::HeldClick>().size(), 1u);
  EXPECT_NE(tool_.Held(), nullptr);
}

TEST_F(AssistToolTest, EveryAssistStateClearsTheLocalMarks) {
  switchOn(AssistMode::kMarker);
  tool_.PinSwitch().Toggle.Click();
  submit("pin");
  ASSERT_EQ(tool_.Pins().size(), 1u);
  // The same values again: the arrival itself clears the marks, while the tool stays on.
  agentState(true);
  EXPECT_TRUE(frame());
  EXPECT_TRUE(tool_.Pins().empty());
}

TEST_F(AssistToolTest, AnswersChangeTheMarksAndTheStatus) {
  using K = proto::BubbleAnswerKind;
  switchOn();
  tool_.HeldClick({1, 1});
  frame();
  const std::uint32_t held = tool_.Held()->ID;
  answer(held, K::kDone);
  frame();
  EXPECT_EQ(tool_.Held(), nullptr);
  EXPECT_EQ(tool_.Status(), kClickedDone);

  tool_.HeldClick({1, 1});
  frame();
  answer(tool_.Held()->ID, K::kCancelled);
  frame();
  EXPECT_EQ(tool_.Status(), kClickCancelled);

  // A second held click replaces the first; the first's answer is stale.
  tool_.HeldClick({1, 1});
  frame();
  const std::uint32_t first = tool_.Held()->ID;
  tool_.HeldClick({2, 2});
  frame();
  // The answer names a bubble that is no longer held, so neither the new one nor the status may
  // change.
  answer(first, K::kDone);
  frame();
  ASSERT_NE(tool_.Held(), nullptr);
  EXPECT_EQ(tool_.Held()->At, (picture::Point{2, 2}));
  EXPECT_EQ(tool_.Status(), kClickCancelled);

  tool_.WaitSwitch().Toggle.Click();
  submit("copy #code");
  const std::uint32_t mine = tool_.Mine()->ID;
  // A copy answer only marks the bubble; it stays up until it is done or cancelled.
  answer(mine, K::kCopied);
  frame();
  ASSERT_NE(tool_.Mine(), nullptr);
  EXPECT_TRUE(tool_.Mine()->Copied);
  answer(mine, K::kDone);
  frame();
  EXPECT_EQ(tool_.Mine(), nullptr);
  EXPECT_EQ(tool_.Status(), kSpacePressed);
  submit("again");
  answer(tool_.Mine()->ID, K::kCancelled);
  frame();
  EXPECT_EQ(tool_.Status(), kClosedWithEsc);

  // Numbering starts at 1, so ID 0 belongs to no bubble; it reports that the person cleared
  // everything.
  answer(0, K::kDone);
  frame();
  EXPECT_EQ(tool_.Held(), nullptr);
  EXPECT_EQ(tool_.Status(), kPersonCleared);
}

TEST_F(AssistToolTest, OnlyTheNewest16AnswersBetweenTwoFramesApply) {
  switchOn();
  tool_.PinSwitch().Toggle.Click();
  submit("#first");
  submit("#second");
  const auto pins = tool_.Pins();
  ASSERT_EQ(pins.size(), 2u);
  answer(pins[0]->ID, proto::BubbleAnswerKind::kCopied);
  // No bubble has the ID 999; these answers only fill the queue. With 17 in total, the newest 16
  // leave out just the first pin's.
  for (int i = 0; i < 15; ++i) answer(999, proto::BubbleAnswerKind::kDone);
  answer(pins[1]->ID, proto::BubbleAnswerKind::kCopied);
  frame();
  EXPECT_FALSE(pins[0]->Copied);
  EXPECT_TRUE(pins[1]->Copied);
}

TEST_F(AssistToolTest, ASubmitIsIgnoredWhileOffOrEmpty) {
  // The text is used up by this frame while the tool is off, so it must not turn up as a bubble
  // once the tool comes on.
  submit("hello");
  switchOn();
  submit(" \t\n ");
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(tool_.Mine(), nullptr);
}

TEST_F(AssistToolTest, ResetStartsASessionAndKeepsTheCounterAndColour) {
  switchOn(AssistMode::kMarker);
  tool_.StepMarkerColour(1);
  submit("x");
  tool_.SessionAttached("Ann");
  EXPECT_FALSE(tool_.On());
  EXPECT_EQ(tool_.Mine(), nullptr);
  EXPECT_EQ(tool_.Name(), "Ann");
  // A new session's first state comes as a change of the count seen.
  EXPECT_FALSE(frame());
  switchOn();
  submit("y");
  // "x" took number 1 in the earlier session; counting on keeps a late answer to it from matching
  // a new bubble.
  EXPECT_EQ(sentOf<proto::Bubble>().at(0).ID, 2u);
  EXPECT_EQ(tool_.MarkerColourIndex(), 1);
}

TEST(AssistTextTest, BubbleText) {
  // Two leading spaces before "<" are trimmed away completely; only a single one stays. A second
  // line feed turns into a space, leaving two lines at most. The literal with control characters
  // is split so that a hex escape cannot swallow the letter after it.
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"  a\tb \n", "a b"},
      {" <x", " <x"},
      {"<x", "<x"},
      {"  <x", "<x"},
      {"\r\n \t", ""},
      {"a\r\nb", "a\nb"},
      {std::string(130, 'z'), std::string(120, 'z')},
      {"a\x01"
       "b\xc2\x85"
       "c\xef\xbf\xbd"
       "d",
       "abcd"},
      {"bad\xff utf", "bad utf"},
      {"one\ntwo\nthree", "one\ntwo three"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BubbleText(c.In), c.Want) << c.In;
    // Whatever comes out, the empty text included, must also pass the protocol's own check.
    EXPECT_TRUE(proto::ValidBubbleText(BubbleText(c.In))) << c.In;
  }
}

TEST(AssistTextTest, AssistLabel) {
  // Exactly 32 characters fit unchanged; the 33rd makes the label 32 characters plus the ellipsis.
  // A user name of white space alone counts as missing and gives way to the host.
  const std::string n32(32, 'n');
  struct Case {
    std::string User, Host, Want;
  } cases[] = {
      {"  Ann ", "pc", "Ann"}, {" \t ", " host-1 ", "host-1"},
      {"", "", "Helper"},      {std::string(33, 'n'), "", n32 + "…"},
      {n32, "", n32},
  };
  for (const Case& c : cases) EXPECT_EQ(AssistLabel(c.User, c.Host), c.Want) << c.User;
}

TEST(AssistTextTest, MarkerColours) {
  EXPECT_EQ(MarkerColour(2), toolkit::Hex(0xFF4545));
  EXPECT_EQ(MarkerColour(4), toolkit::Hex(0x3399FF));
  // One past the last colour, so it falls back to entry 0.
  EXPECT_EQ(MarkerColour(5), toolkit::Hex(0xFFD81F));
}

}  // namespace
}  // namespace quarn::remote_client
