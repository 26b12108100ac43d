/*
 * Checks the echo rule, the drawn cursor and the per-frame follow on a clock the tests set
 * themselves, so no test waits. FollowTest keeps one LinuxPointer across calls to frame and
 * records the requested warps instead of moving a pointer. Times are given as offsets from kStart.
 */
#include "client/cmd/quarn-remote-client/pointer_follow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quarn::remote_client {
namespace {

using picture::MakeRect;
using std::chrono::milliseconds;

// Well past the clock's zero, so a default LastLocal counts as long still and a default WarpUntil
// as long over.
const base::SteadyTime kStart = base::SteadyTime{} + std::chrono::seconds(100);

// The picture at (100, 50), two window pixels per remote pixel.
control::Viewport halfViewport() {
  // The picture is 800 by 600 window pixels for 400 by 300 remote ones.
  return control::Viewport{MakeRect(100, 50, 900, 650), MakeRect(0, 0, 400, 300), {}, {}};
}

TEST(LinuxPointerTest, WarpEchoIsNearTheTargetAndShortLived) {
  LinuxPointer p;
  p.WarpPoint = {300, 200};
  p.WarpUntil = kStart + milliseconds(250);
  struct Case {
    picture::Point At;
    milliseconds After;
    bool Echo;
  };
  // The distance limit is inclusive, so 2 pixels off is still an echo and 3 is not. The time limit
  // is exclusive: 249 ms counts, 250 ms does not.
  const Case cases[] = {
      {{300, 200}, milliseconds(0), true},   {{302, 198}, milliseconds(249), true},
      {{298, 202}, milliseconds(100), true}, {{303, 200}, milliseconds(0), false},
      {{300, 197}, milliseconds(0), false},  {{300, 200}, milliseconds(250), false},
  };
  for (const Case& c : cases) {
    // Works on a copy, so the LastLocal one case sets does not reach the next.
    LinuxPointer q = p;
    EXPECT_EQ(q.WarpEcho(c.At, kStart + c.After), c.Echo) << c.At.X << "," << c.At.Y;
    q.Moved(c.At, kStart + c.After);
    // Only a move that is not an echo is the user's.
    EXPECT_EQ(q.LastLocal == kStart + c.After, !c.Echo);
  }
}

TEST(PictureCursorForTest, LocalModeWhileCapturedDrawsAtTheLocalPointer) {
  proto::CursorPos report;
  report.TimestampUs = 7;
  report.Visible = true;
  report.X = 10;
  report.Y = 20;
  report.ShapeHash = 99;
  control::Viewport vp = halfViewport();
  vp.Exclude.push_back(MakeRect(100, 50, 200, 100));

  // The pointer is 201 pixels right of and below the picture's corner, which at two pixels each
  // falls in remote pixel 100 on both axes. Only the position changes; timestamp and shape hash
  // stay the report's.
  const proto::CursorPos local = PictureCursorFor(report, true, true, {301, 251}, vp);
  EXPECT_EQ(local.X, 100);
  EXPECT_EQ(local.Y, 100);
  EXPECT_TRUE(local.Visible);
  EXPECT_EQ(local.TimestampUs, 7u);
  EXPECT_EQ(local.ShapeHash, 99u);
  // Off the picture or over an excluded area: hidden.
  EXPECT_FALSE(PictureCursorFor(report, true, true, {20, 20}, vp).Visible);
  // On the picture, but inside the area excluded above.
  EXPECT_FALSE(PictureCursorFor(report, true, true, {150, 60}, vp).Visible);
  // The remote mode, or not captured: where the remote reports it.
  for (const auto& [local_mode, captured] : {std::pair{false, true}, std::pair{true, false}}) {
    const proto::CursorPos shown = PictureCursorFor(report, local_mode, captured, {301, 251}, vp);
    EXPECT_EQ(shown.X, 10);
    EXPECT_EQ(shown.Y, 20);
    EXPECT_TRUE(shown.Visible);
  }
}

// One window's follow over several frames, with a recording warp.
class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    report_.Visible = true;
    report_.X = 200;
    report_.Y = 100;
    report_.ShapeHash = 5;
    in_.Report = &report_;
    in_.ShapeHash = 5;
    in_.LocalMode = true;
    in_.Captured = true;
    in_.Focused = true;
    in_.WarpSupported = true;
    in_.Pointer = {300, 300};
    in_.Viewport = &vp_;
    in_.PxPerDp = 2;
    in_.Now = kStart;
    in_.SentNear = [this](int x, int y, base::SteadyTime since) {
      // since is the frame's time less 500 ms, so a frame at kStart passes the time test.
      return sent_ && x == sent_x_ && y == sent_y_ && since <= kStart;
    };
    in_.Warp = [this](double x, double y) {
      warps_.push_back({x, y});
      return true;
    };
    // Equal to the report's shape; with another value the first frame would take the shape as new
    // and not follow.
    pointer_.Shape = 5;
  }
  void frame(milliseconds after) {
    in_.Now = kStart + after;
    FollowPointer(pointer_, in_);
  }

  control::Viewport vp_ = halfViewport();
  proto::CursorPos report_;
  FollowFacts in_;
  LinuxPointer pointer_;
  std::vector<std::pair<double, double>> warps_;
  bool sent_ = false;
  int sent_x_ = 0;
  int sent_y_ = 0;
};

TEST_F(FollowTest, WarpsOnceThePointerIsStillAndThenKnowsItsEcho) {
  pointer_.LastLocal = kStart - milliseconds(20);
  frame(milliseconds(0));
  EXPECT_TRUE(warps_.empty());  // moved 20 ms ago: wait
  frame(milliseconds(29));
  // The pointer has been still for 20 + 29 = 49 ms, one short of the limit. The next frame, at 30
  // ms, reaches 50 and warps.
  EXPECT_TRUE(warps_.empty());
  frame(milliseconds(30));
  // Remote (200, 100) is window (501, 251), surface (250.5, 125.5) at 2 px/dp.
  ASSERT_EQ(warps_.size(), 1u);
  // Unmap aims at the centre of the remote pixel: 100 + 200 * 2 + 1 = 501 and 50 + 100 * 2 + 1 =
  // 251. Halving turns these into surface units.
  EXPECT_EQ(warps_[0], (std::pair{250.5, 125.5}));
  EXPECT_EQ(pointer_.WarpPoint, (picture::Point{501, 251}));
  // Counted from the frame that warped: 30 + 250 ms.
  EXPECT_EQ(pointer_.WarpUntil, kStart + milliseconds(280));
  EXPECT_TRUE(pointer_.WarpEcho({502, 252}, kStart + milliseconds(40)));
  // The same report again is not followed again.
  frame(milliseconds(100));
  // By 100 ms the pointer is still again, so it is the recorded report that prevents a second
  // warp.
  EXPECT_EQ(warps_.size(), 1u);
}

TEST_F(FollowTest, NoWarpWhenItIsNotTheFollowsToMake) {
  struct Case {
    const char* Name;
    std::function<void()> Change;
  };
  const Case cases[] = {
      {"remote mode", [this] { in_.LocalMode = false; }},
      {"not captured", [this] { in_.Captured = false; }},
      {"not focused", [this] { in_.Focused = false; }},
      {"button held", [this] { in_.Buttons = 1; }},
      {"hidden cursor", [this] { report_.Visible = false; }},
      {"no warp", [this] { in_.WarpSupported = false; }},
      {"pointer off the picture",
       [this] {
         in_.Pointer = {20, 20};
       }},
      {"own position",
       [this] {
         sent_ = true;
         sent_x_ = 200;
         sent_y_ = 100;
       }},
      {"target off the picture", [this] { report_.X = 400; }},
      {"no shape", [this] { in_.ShapeHash.reset(); }},
  };
  for (const Case& c : cases) {
    SetUp();
    warps_.clear();
    pointer_ = LinuxPointer{};
    pointer_.Shape = 5;
    c.Change();
    frame(milliseconds(0));
    EXPECT_TRUE(warps_.empty()) << c.Name;
  }
}

TEST_F(FollowTest, AMoveWithANewShapeIsNotFollowedTheNextOneIs) {
  in_.ShapeHash = 6;
  report_.ShapeHash = 6;
  frame(milliseconds(0));
  EXPECT_TRUE(warps_.empty());
  // The new shape is stored even though the move was not followed, so the next frame sees it as
  // unchanged.
  EXPECT_EQ(pointer_.Shape, 6u);
  EXPECT_FALSE(FollowPending(pointer_, report_));  // recorded
  // Only X changes, which is enough to make the report differ from the recorded one. With the
  // shape now steady, the frame at 16 ms warps.
  report_.X = 210;
  EXPECT_TRUE(FollowPending(pointer_, report_));
  frame(milliseconds(16));
  EXPECT_EQ(warps_.size(), 1u);
}

}  // namespace
}  // namespace quarn::remote_client
