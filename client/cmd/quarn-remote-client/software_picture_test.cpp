#include "client/cmd/quarn-remote-client/software_picture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/internal/reconnect/plan.h"
#include "internal/base/log.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;

// ---------------------------------------------------------------- exact

// BGRX pixels of one colour for a w x h rectangle.
base::Bytes bgrx(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  base::Bytes out;
  for (int i = 0; i < w * h; ++i) out.insert(out.end(), {b, g, r, 0});
  return out;
}

exact::Op resetOp(std::uint64_t generation, exact::Grid grid) {
  exact::Op op;
  op.Generation = generation;
  op.Reset = true;
  op.Grid = grid;
  return op;
}

exact::Op tileOp(std::uint64_t generation, exact::Run run, base::Bytes pixels) {
  exact::Op op;
  op.Generation = generation;
  op.Run = run;
  op.Pixels = std::move(pixels);
  return op;
}

// A session's queue: hands out what it holds once, and records what it was
// asked for.
struct FakeQueue {
  std::vector<exact::Op> Ops;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Asked;
  TakeExactFunc Take() {
    return [this](std::uint64_t generation, std::uint64_t source) {
      Asked.emplace_back(generation, source);
      return std::exchange(Ops, {});
    };
  }
};

TEST(FollowExactTest, FollowsGenerationsAndAppliesOpsInOrder) {
  exact::Held held;
  held.Keep = true;
  FakeQueue queue;
  // Nothing new in the same generation: no change.
  auto r = FollowExact(held, 0, 5, queue.Take());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // A new generation without ops still changes the cells (they are reset).
  r = FollowExact(held, 2, 6, queue.Take());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(held.Generation(), 2u);

  queue.Ops = {resetOp(2, exact::Grid{128, 64}), tileOp(2, {1, 0, 1, 1}, bgrx(64, 64, 1, 2, 3))};
  r = FollowExact(held, 2, 7, queue.Take());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(held.Count(), 1);
  EXPECT_EQ(queue.Asked.back(), std::make_pair(std::uint64_t{2}, std::uint64_t{7}));

  // A frame of an earlier generation resets the cells to that generation.
  r = FollowExact(held, 1, 8, queue.Take());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(held.Generation(), 1u);
  EXPECT_EQ(held.Count(), 0);

  // Without a session nothing is taken.
  r = FollowExact(held, 1, 9, nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(FollowExactTest, ABadTileStopsWithItsErrorAndKeepsWhatWasApplied) {
  struct Case {
    const char* Name;
    exact::Op Bad;
    const base::Error* Want;
  } cases[] = {
      {"outside", tileOp(3, {2, 0, 1, 1}, bgrx(64, 64, 0, 0, 0)), &exact::ErrTileOutside},
      {"other size", tileOp(3, {0, 0, 1, 1}, bgrx(8, 8, 0, 0, 0)), &exact::ErrTileOtherSize},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    exact::Held held;
    held.Keep = true;
    FakeQueue queue;
    queue.Ops = {resetOp(3, exact::Grid{128, 64}), tileOp(3, {0, 0, 1, 1}, bgrx(64, 64, 9, 9, 9)),
                 c.Bad, tileOp(3, {1, 0, 1, 1}, bgrx(64, 64, 9, 9, 9))};
    const auto r = FollowExact(held, 3, 1, queue.Take());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.Want)) << r.error().Message();
    EXPECT_EQ(held.Count(), 1) << "the op before it stays; the ops after it are not applied";
  }
  EXPECT_EQ(exact::ErrTileOutside.Message(), "exact tile outside the picture");
  // The session ends with it and the window reconnects.
  const base::Error ended = ExactFailure(exact::ErrTileOutside);
  EXPECT_EQ(ended.Message(), "exact tile outside the picture");
  EXPECT_TRUE(base::Is(ended, exact::ErrTileOutside));
  EXPECT_TRUE(reconnect::Retryable(ended));
  EXPECT_FALSE(reconnect::Retryable(exact::ErrTileOutside));
}

// The poll's form: the failure is logged and ends the session so that the
// reconnect plan retries it; a good follow ends nothing.
TEST(FollowExactTest, ATileOutsideThePictureIsLoggedAndEndsTheSessionForAReconnect) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  exact::Held held;
  held.Keep = true;
  FakeQueue queue;
  std::vector<base::Error> ended;
  const auto end = [&](const base::Error& err) { ended.push_back(err); };
  queue.Ops = {resetOp(3, exact::Grid{128, 64}), tileOp(3, {0, 0, 1, 1}, bgrx(64, 64, 9, 9, 9))};
  EXPECT_TRUE(FollowExactOrEnd(held, 3, 1, queue.Take(), end));
  EXPECT_TRUE(ended.empty());
  queue.Ops = {tileOp(3, {2, 0, 1, 1}, bgrx(64, 64, 0, 0, 0))};
  EXPECT_FALSE(FollowExactOrEnd(held, 3, 2, queue.Take(), end));
  base::SetLogSink(nullptr);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(base::Is(ended[0], exact::ErrTileOutside));
  EXPECT_TRUE(reconnect::Retryable(ended[0]));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[EXACT] exact tile outside the picture"), std::string::npos) << lines[0];
  // No end given: only logged.
  queue.Ops = {tileOp(3, {2, 0, 1, 1}, bgrx(64, 64, 0, 0, 0))};
  EXPECT_FALSE(FollowExactOrEnd(held, 3, 3, queue.Take(), nullptr));
}

// ---------------------------------------------------------------- picture

std::shared_ptr<const picture::RGBA> solid(int w, int h, std::uint8_t r, std::uint8_t g,
                                           std::uint8_t b) {
  auto p = std::make_shared<picture::RGBA>(picture::RGBA::New(w, h));
  for (std::size_t i = 0; i < p->Pix.size(); i += 4) {
    p->Pix[i] = r;
    p->Pix[i + 1] = g;
    p->Pix[i + 2] = b;
    p->Pix[i + 3] = 255;
  }
  return p;
}

TEST(CpuPictureTest, UpdateComposesHeldCellsIntoACopyOnly) {
  base::FakeClock clock;
  CpuPicture cpu(clock);
  const auto frame = solid(128, 64, 10, 20, 30);
  cpu.Update(frame, nullptr, false);
  EXPECT_EQ(cpu.Shown(), frame);
  const std::uint64_t first = cpu.Serial();

  // The same image again is nothing new, unless forced.
  clock.Advance(milliseconds(5));
  cpu.Update(frame, nullptr, false);
  EXPECT_EQ(cpu.Serial(), first);
  cpu.Update(frame, nullptr, true);
  EXPECT_EQ(cpu.Serial(), first + 1);
  EXPECT_EQ(cpu.At(), clock.Now());

  // Held cells go into a copy; the frame image is never written.
  exact::Held held;
  held.Keep = true;
  ASSERT_TRUE(held.Apply(resetOp(1, exact::Grid{128, 64})));
  ASSERT_TRUE(held.Apply(tileOp(1, {1, 0, 1, 1}, bgrx(64, 64, 3, 2, 1))));
  cpu.Update(frame, &held, true);
  ASSERT_NE(cpu.Shown(), frame);
  EXPECT_EQ(cpu.Frame(), frame);
  const picture::RGBA& shown = *cpu.Shown();
  EXPECT_EQ(shown.Pix[shown.Offset(10, 10)], 10) << "outside the cell: the frame's pixel";
  EXPECT_EQ(shown.Pix[shown.Offset(100, 10)], 1) << "inside the cell: the lossless red";
  EXPECT_EQ(frame->Pix[frame->Offset(100, 10)], 10);

  // Empty held cells leave the frame's own image.
  exact::Held none;
  none.Keep = true;
  cpu.Update(frame, &none, true);
  EXPECT_EQ(cpu.Shown(), frame);

  const std::uint64_t before = cpu.Serial();
  cpu.Clear();
  EXPECT_EQ(cpu.Shown(), nullptr);
  EXPECT_EQ(cpu.Serial(), before + 1);
  EXPECT_TRUE(cpu.Layout(100, 100, picture::LayoutMode::kFit, {}, true, {}).Geometry ==
              picture::Placement{});
}

TEST(CpuPictureTest, ReductionIsWantedOnlyWhenThePictureIsDrawnSmaller) {
  struct Case {
    const char* Name;
    int AreaW, AreaH, SrcW, SrcH;
    picture::LayoutMode Mode;
    bool Reduce;
    bool Want;
  } cases[] = {
      {"fitted smaller", 800, 600, 1600, 1200, picture::LayoutMode::kFit, true, true},
      {"one pixel narrower", 999, 2000, 1000, 500, picture::LayoutMode::kFit, true, true},
      {"at its own size", 1000, 500, 1000, 500, picture::LayoutMode::kFit, true, false},
      {"enlarged", 2000, 1000, 1000, 500, picture::LayoutMode::kFit, true, false},
      {"auto that fits is one to one", 2000, 1000, 1000, 500, picture::LayoutMode::kAuto, true,
       false},
      {"auto that does not fit", 500, 500, 1000, 500, picture::LayoutMode::kAuto, true, true},
      {"one to one", 500, 500, 1000, 500, picture::LayoutMode::kOneToOne, true, false},
      {"bilinear fit asked for", 800, 600, 1600, 1200, picture::LayoutMode::kFit, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto g = picture::GeometryAt(c.AreaW, c.AreaH, c.SrcW, c.SrcH, c.Mode, {});
    EXPECT_EQ(WantsReduction(g, c.Reduce), c.Want);
  }
}

TEST(CpuPictureTest, PictureOfChecksTheImageAndPlacesItAtTheOrigin) {
  avcodec::RGBAImage good{2, 2, 8, base::Bytes(16, 7)};
  const auto p = PictureOf(std::move(good), picture::Point{4, 6});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Bounds, picture::MakeRect(4, 6, 6, 8));
  EXPECT_TRUE(p->Valid());
  EXPECT_EQ(PictureOf(avcodec::RGBAImage{2, 2, 8, base::Bytes(15, 0)}, {}), nullptr);
  EXPECT_EQ(PictureOf(avcodec::RGBAImage{2, 2, 4, base::Bytes(16, 0)}, {}), nullptr);
  EXPECT_EQ(PictureOf(avcodec::RGBAImage{2, 2, 8, base::Bytes(16, 0)}, {INT_MAX - 1, 0}), nullptr);
}

TEST(CpuPictureTest, PictureOfGivesItsPixelsBackOnceTheLastHolderLetsGo) {
  auto returns = std::make_shared<viewer::ReturnedPixels>();
  avcodec::RGBAImage image{2, 2, 8, base::Bytes(16, 7)};
  const std::uint8_t* pixels = image.Pix.data();
  auto p = PictureOf(std::move(image), {}, returns);
  ASSERT_NE(p, nullptr);
  std::shared_ptr<const picture::RGBA> reducer_copy = p;
  p.reset();
  EXPECT_TRUE(returns->Take(16).empty()) << "still read by the reducer";
  reducer_copy.reset();
  EXPECT_EQ(returns->Take(16).data(), pixels);
}

// ---------------------------------------------------------------- reducer

// Counts the reducer's wake-ups of the window.
struct Wakes {
  std::mutex Mu;
  std::condition_variable Cv;
  int Count = 0;
  std::function<void()> Func() {
    return [this] {
      std::lock_guard lock(Mu);
      ++Count;
      Cv.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, std::chrono::seconds(10), [&] { return Count >= n; });
  }
  int Now() {
    std::lock_guard lock(Mu);
    return Count;
  }
};

class ReducerTest : public ::testing::Test {
 protected:
  // The picture laid out fitted into an area of w x h.
  CpuLayout layout(int w, int h) {
    return cpu_.Layout(w, h, picture::LayoutMode::kFit, {}, true, wakes_.Func());
  }

  base::FakeClock clock_;
  Wakes wakes_;
  CpuPicture cpu_{clock_};
};

TEST_F(ReducerTest, APictureChangingEvery10msIsNeverReducedAndIsOnce20msLater) {
  for (int i = 0; i < 12; ++i) {
    cpu_.Update(solid(200, 100, static_cast<std::uint8_t>(i), 50, 60), nullptr, false);
    EXPECT_EQ(layout(100, 50).Reduced, nullptr);
    clock_.Advance(milliseconds(10));
  }
  // 10 ms after the last change: still asleep, nothing made.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(wakes_.Now(), 0);
  EXPECT_EQ(cpu_.Reduce().Took(), std::chrono::nanoseconds{0});
  clock_.Advance(milliseconds(9));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(wakes_.Now(), 0);

  // 20 ms after it the worker makes it and wakes the window by itself.
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(wakes_.WaitFor(1));
  const auto reduced = layout(100, 50).Reduced;
  ASSERT_NE(reduced, nullptr);
  ASSERT_NE(reduced->Img, nullptr);
  EXPECT_EQ(reduced->Img->Bounds, picture::MakeRect(0, 0, 100, 50));
  EXPECT_EQ(reduced->Serial, cpu_.Serial());
  const picture::RGBA& img = *reduced->Img;
  EXPECT_EQ(img.Pix[img.Offset(50, 25)], 11) << "the last picture's colour";
  EXPECT_EQ(img.Pix[img.Offset(50, 25) + 1], 50);
  EXPECT_EQ(img.Pix[img.Offset(50, 25) + 3], 255);
  // Reused every frame without new work.
  EXPECT_EQ(layout(100, 50).Reduced, reduced);
  EXPECT_EQ(wakes_.Now(), 1);
}

TEST_F(ReducerTest, AnotherSizeMakesANewReductionAndAnEarlierSizeIsMadeAgain) {
  cpu_.Update(solid(200, 100, 1, 2, 3), nullptr, false);
  EXPECT_EQ(layout(100, 50).Reduced, nullptr);
  clock_.Advance(milliseconds(20));
  ASSERT_TRUE(wakes_.WaitFor(1));
  const auto first = layout(100, 50).Reduced;
  ASSERT_NE(first, nullptr);

  // Resized: the 100 x 50 result does not match; the new size is made at once
  // (the picture stood still long enough).
  EXPECT_EQ(layout(80, 40).Reduced, nullptr);
  ASSERT_TRUE(wakes_.WaitFor(2));
  const auto second = layout(80, 40).Reduced;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Img->Bounds, picture::MakeRect(0, 0, 80, 40));

  // Back to the first size: that result was replaced, so it is made again.
  EXPECT_EQ(layout(100, 50).Reduced, nullptr);
  ASSERT_TRUE(wakes_.WaitFor(3));
  const auto third = layout(100, 50).Reduced;
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third, first);
  EXPECT_GT(cpu_.Reduce().Took(), std::chrono::nanoseconds{0});
}

TEST_F(ReducerTest, ClearedPictureNoLongerMatchesAndCloseDropsTheWorker) {
  const auto frame = solid(200, 100, 1, 2, 3);
  cpu_.Update(frame, nullptr, false);
  EXPECT_EQ(layout(100, 50).Reduced, nullptr);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Closing while the worker waits ends it at once; nothing is made.
  cpu_.Reduce().Close();
  EXPECT_EQ(clock_.Sleepers(), 0);
  clock_.Advance(milliseconds(50));
  EXPECT_EQ(wakes_.Now(), 0);
  EXPECT_EQ(cpu_.Reduce().Took(), std::chrono::nanoseconds{0});

  // A request after Close starts a new worker.
  EXPECT_EQ(layout(100, 50).Reduced, nullptr);
  ASSERT_TRUE(wakes_.WaitFor(1));
  ASSERT_NE(layout(100, 50).Reduced, nullptr);

  // The same image after a clear is another picture.
  cpu_.Clear();
  cpu_.Update(frame, nullptr, false);
  EXPECT_EQ(layout(100, 50).Reduced, nullptr);
}

}  // namespace
}  // namespace quarn::remote_client
