/*
 * Feeds hand-made pointer events to PointingEvent, AssistEvent and AssistLeave and compares the
 * points they return as short strings. The fixtures keep the mouse state and the tracker between
 * steps, so each test is one sequence whose steps depend on those before. FakeAssistTool writes
 * ink, stroke ends and clears down in call order, which lets a whole stroke be checked as one
 * string.
 */
#include "client/cmd/quarn-remote-client/point_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::remote_client {
namespace {

using picture::MakeRect;
using Kind = toolkit::PointerKind;

// Display (0, 0)-(200, 100) showing remote (0, 0)-(400, 200), with an
// excluded strip (a toolbar) over its top-left corner.
control::Viewport pointModeView() {
  // Each window pixel covers two remote pixels and maps to its centre: x 100 gives 100.5 * 2 =
  // 201, and y 50 gives 101. The last window pixel, 199, gives 399, the value clamped points end
  // on.
  return control::Viewport{
      MakeRect(0, 0, 200, 100), MakeRect(0, 0, 400, 200), {MakeRect(0, 0, 50, 10)}, {}};
}

toolkit::PointerEvent pointModeEvent(Kind kind, float x, float y, std::uint8_t buttons = 0) {
  toolkit::PointerEvent e;
  e.Kind = kind;
  e.X = x;
  e.Y = y;
  e.Buttons = buttons;
  return e;
}

// Writes each point as action@X,Y, then g and the generation, with spaces between points.
// "1@201,101g5" is action 1 at (201, 101) in generation 5, and an empty string means nothing was
// sent.
std::string describe(const std::vector<proto::Point>& points) {
  std::string out;
  for (const proto::Point& p : points) {
    if (!out.empty()) out += " ";
    out += std::to_string(static_cast<int>(p.Action)) + "@" + std::to_string(p.X) + "," +
           std::to_string(p.Y) + "g" + std::to_string(p.Generation);
  }
  return out;
}

class PointingTest : public ::testing::Test {
 protected:
  // A generation other than zero shows that the tracker stamps it on its points. The assist
  // fixture sets none, hence g0 there.
  PointingTest() { tracker_.SetGeneration(5); }
  std::string step(const toolkit::PointerEvent& e, bool pointing = true) {
    return describe(PointingEvent(state_, tracker_, e, pointModeView(), pointing).Send);
  }
  RemoteMouse state_;
  control::PointTracker tracker_;
};

TEST_F(PointingTest, ThreePixelsIsAClickFourADrag) {
  EXPECT_EQ(step(pointModeEvent(Kind::kMove, 100, 50)), "1@201,101g5");
  EXPECT_EQ(step(pointModeEvent(Kind::kPress, 100, 50, 1)), "");
  EXPECT_EQ(step(pointModeEvent(Kind::kDrag, 103, 53, 1)), "");
  // The click is reported where the press was, (201, 101), and not at the release, which would map
  // to (207, 107).
  EXPECT_EQ(step(pointModeEvent(Kind::kRelease, 103, 53)), "2@201,101g5");

  EXPECT_EQ(step(pointModeEvent(Kind::kPress, 100, 50, 1)), "");
  // Four pixels on one axis are enough. The drag starts at the press point, and the current
  // position follows as a second point.
  EXPECT_EQ(step(pointModeEvent(Kind::kDrag, 100, 54, 1)), "3@201,101g5 4@201,109g5");
  EXPECT_EQ(step(pointModeEvent(Kind::kDrag, 120, 60, 1)), "4@241,121g5");
  // A drag ends clamped to the picture's edge.
  EXPECT_EQ(step(pointModeEvent(Kind::kRelease, 400, 60)), "5@399,121g5");
  EXPECT_EQ(state_.Buttons, 0);
  // Only moves and drags update Position, so it stays at the last drag and ignores the release at
  // x 400.
  EXPECT_EQ(state_.Position, (picture::Point{120, 60}));
}

TEST_F(PointingTest, RightClickClearsOnReleaseOnThePicture) {
  EXPECT_EQ(step(pointModeEvent(Kind::kPress, 100, 50, 2)), "");
  EXPECT_EQ(step(pointModeEvent(Kind::kRelease, 100, 50)), "6@0,0g5");
  // Released over the excluded strip: nothing.
  EXPECT_EQ(step(pointModeEvent(Kind::kPress, 100, 50, 2)), "");
  // The place of the release decides: the press was on the picture, but (20, 5) lies in the
  // excluded strip.
  EXPECT_EQ(step(pointModeEvent(Kind::kRelease, 20, 5)), "");
}

TEST_F(PointingTest, APressOnAnExcludedAreaIsNotRecorded) {
  EXPECT_EQ(step(pointModeEvent(Kind::kPress, 20, 5, 1)), "");
  EXPECT_FALSE(tracker_.Down());
  // The release is on the picture and the button did change, yet the tracker has no press to
  // finish.
  EXPECT_EQ(step(pointModeEvent(Kind::kRelease, 100, 50)), "");
}

TEST_F(PointingTest, WithoutPointingOnlyTheCursorMoves) {
  EXPECT_EQ(step(pointModeEvent(Kind::kMove, 100, 50), false), "");
  // The position is kept although pointing is off; the presses and releases after it send nothing
  // for either button.
  EXPECT_EQ(state_.Position, (picture::Point{100, 50}));
  EXPECT_EQ(step(pointModeEvent(Kind::kPress, 100, 50, 1), false), "");
  EXPECT_EQ(step(pointModeEvent(Kind::kRelease, 100, 50), false), "");
  EXPECT_EQ(step(pointModeEvent(Kind::kPress, 100, 50, 2), false), "");
  EXPECT_EQ(step(pointModeEvent(Kind::kRelease, 100, 50), false), "");
}

TEST_F(PointingTest, ACancelLeavesAndForgetsThePress) {
  ASSERT_EQ(step(pointModeEvent(Kind::kPress, 100, 50, 1)), "");
  EXPECT_EQ(step(pointModeEvent(Kind::kCancel, 0, 0)), "0@0,0g5");
  EXPECT_EQ(state_.Buttons, 0);
  // The cancel set Buttons to 0, so this release shows no changed button and the tracker is not
  // asked.
  EXPECT_EQ(step(pointModeEvent(Kind::kRelease, 100, 50)), "");
}

// Records what the assist route hands to the tool.
class FakeAssistTool final : public AssistInput {
 public:
  bool InkMode() const override { return Marker; }
  void AddInk(picture::Point remote, bool shift) override {
    // A point taken with Shift held ends in "S ", others in a plain space. EndInk adds "end", so a
    // stroke reads like "201,101S 241,101S end".
    Ink += std::to_string(remote.X) + "," + std::to_string(remote.Y) + (shift ? "S " : " ");
  }
  void EndInk() override { Ink += "end"; }
  void Cleared() override { ++Clears; }

  bool Marker = false;
  std::string Ink;
  int Clears = 0;
};

class AssistRouteTest : public ::testing::Test {
 protected:
  std::string step(const toolkit::PointerEvent& e, bool shift = false) {
    return describe(AssistEvent(state_, assist_, tracker_, tool_, e, pointModeView(), shift).Send);
  }
  RemoteMouse state_;
  AssistPointer assist_;
  control::PointTracker tracker_;
  FakeAssistTool tool_;
};

TEST_F(AssistRouteTest, PointModeSendsHoversAndClearsOnly) {
  EXPECT_EQ(step(pointModeEvent(Kind::kMove, 100, 50)), "1@201,101g0");
  EXPECT_TRUE(assist_.Inside);
  EXPECT_EQ(assist_.At, (picture::Point{100, 50}));
  EXPECT_EQ(step(pointModeEvent(Kind::kPress, 100, 50, 1)), "");
  // The same drag on the Point-mode route would send a drag start; here it remains a hover, action
  // 1.
  EXPECT_EQ(step(pointModeEvent(Kind::kDrag, 150, 50, 1)), "1@301,101g0");
  EXPECT_EQ(step(pointModeEvent(Kind::kRelease, 150, 50)), "");
  EXPECT_EQ(tool_.Ink, "");

  EXPECT_EQ(step(pointModeEvent(Kind::kPress, 150, 50, 2)), "");
  EXPECT_EQ(step(pointModeEvent(Kind::kRelease, 150, 50)), "6@0,0g0");
  EXPECT_EQ(tool_.Clears, 1);

  // Off the picture: one leave, and the pointer is outside.
  EXPECT_EQ(step(pointModeEvent(Kind::kMove, 300, 50)), "0@0,0g0");
  EXPECT_FALSE(assist_.Inside);
  // The leave went out with the move before, so moving on outside the picture adds nothing.
  EXPECT_EQ(step(pointModeEvent(Kind::kMove, 310, 50)), "");
}

TEST_F(AssistRouteTest, AMarkerStrokeEndsClampedToThePicture) {
  tool_.Marker = true;
  EXPECT_EQ(step(pointModeEvent(Kind::kPress, 100, 50, 1), true), "");
  EXPECT_TRUE(assist_.InkDown);
  step(pointModeEvent(Kind::kDrag, 120, 50, 1), true);
  step(pointModeEvent(Kind::kDrag, 250, 50, 1));
  step(pointModeEvent(Kind::kRelease, 260, 120));
  EXPECT_FALSE(assist_.InkDown);
  // The drag at x 250 clamps to the last column, 399, and the release at (260, 120) to the corner
  // (399, 199). Shift is read for each event, so only the first two points carry the S.
  EXPECT_EQ(tool_.Ink, "201,101S 241,101S 399,101 399,199 end");

  // A press on the excluded strip starts no stroke.
  tool_.Ink.clear();
  step(pointModeEvent(Kind::kPress, 20, 5, 1));
  EXPECT_FALSE(assist_.InkDown);
  step(pointModeEvent(Kind::kRelease, 20, 5));
  // Without InkDown the release adds no point and does not call EndInk either, so not even "end"
  // appears.
  EXPECT_EQ(tool_.Ink, "");
}

TEST_F(AssistRouteTest, ACancelEndsTheStrokeUnderWay) {
  tool_.Marker = true;
  // Hovering first puts the pointer on the picture, so the cancel has something to take back.
  step(pointModeEvent(Kind::kMove, 100, 50));
  step(pointModeEvent(Kind::kPress, 100, 50, 1));
  EXPECT_EQ(step(pointModeEvent(Kind::kCancel, 0, 0)), "0@0,0g0");
  EXPECT_FALSE(assist_.Inside);
  EXPECT_FALSE(assist_.InkDown);
  EXPECT_EQ(state_.Buttons, 0);
  // The cancel's own position (0, 0) is not added to the stroke; it just ends.
  EXPECT_EQ(tool_.Ink, "201,101 end");
}

TEST_F(AssistRouteTest, LeavingThePictureSendsOneLeave) {
  // Never inside: nothing to take back.
  EXPECT_EQ(describe(AssistLeave(assist_, tracker_).Send), "");
  step(pointModeEvent(Kind::kMove, 100, 50));
  EXPECT_EQ(describe(AssistLeave(assist_, tracker_).Send), "0@0,0g0");
  EXPECT_FALSE(assist_.Inside);
  EXPECT_EQ(describe(AssistLeave(assist_, tracker_).Send), "");
}

// Covers the hint switched on and off with pointing available or not. The agent's text shows only
// when pointing is unavailable, and the line break only when both texts are there.
TEST(PointingHintTest, HintsAndTheAgentsText) {
  const std::string pointing =
      "Pointing · move to point, click to mark, drag to draw, right-click to clear";
  struct Case {
    bool Hints, Available;
    std::string Text;
    std::string Want;
  } cases[] = {
      {true, true, "", pointing},     {true, true, "ignored while available", pointing},
      {true, false, "", "View only"}, {true, false, "Not allowed", "View only\nNot allowed"},
      {false, true, "Some text", ""}, {false, false, "Not allowed", "Not allowed"},
      {false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(PointingHint(c.Hints, c.Available, c.Text), c.Want);
  }
}

}  // namespace
}  // namespace quarn::remote_client
