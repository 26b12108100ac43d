/*
 * Tests lossless refinement at two levels. Runs and sequence numbers go straight to the tile
 * check, while whole sessions against a fake agent send a configuration first, since it sets the
 * grid, and then tiles and clears on the video channel. The video reader checks them, the worker
 * decodes and acknowledges, and the tests read acknowledgements from the control channel, ops from
 * TakeExact and counters from Snapshot. Delayed wake-ups run on a fake clock that the tests
 * advance by hand, whereas waits for a redraw use real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "client/internal/viewer/refinement_internal.h"
#include "client/internal/viewer/session_test_util.h"
#include "internal/exact/grid.h"

namespace quarn::viewer {
namespace {

using namespace std::chrono_literals;

// 1366 x 768: 22 columns (the last one 22 pixels wide) and 12 rows.
constexpr std::uint16_t kWidth = 1366;
constexpr std::uint16_t kHeight = 768;
// 22 x 12 gives 264 cells, numbered 0 to 263; a set of them takes 264 / 8 = 33 bytes.
const exact::Grid kGrid{kWidth, kHeight};

// The visible size equals the coded size, and it is the visible size that exactBegin turns into
// the grid. With `exact` false the grid stays empty, so a tile or clear that follows is refused.
proto::VideoConfig config(std::uint64_t generation, bool exact, std::uint16_t width = kWidth,
                          std::uint16_t height = kHeight) {
  proto::VideoConfig c;
  c.Generation = generation;
  c.Codec = 3;
  c.Width = width;
  c.Height = height;
  c.VisibleWidth = width;
  c.VisibleHeight = height;
  c.FPS = 60;
  c.Exact = exact;
  return c;
}

// Pixels of w x h: flat grey, or for a photo smooth colour with grain,
// which the encoder sends as JPEG.
base::Bytes pixels(int w, int h, bool photo) {
  base::Bytes px(static_cast<std::size_t>(w) * h * 4, 0x80);
  if (!photo) return px;
  // The fixed seed gives the same grain on each run, so the encoder's choice between PNG and JPEG
  // does not vary.
  std::mt19937 rng(1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        // The waves stay within 128 ± 60 and the grain within ± 6, so values lie between 62 and
        // 194 and the grain is not flattened by the clamp. The channel number shifts the phase,
        // which makes the picture coloured.
        const double v = 128 + 60 * std::sin(x / 9.0 + c) * std::cos(y / 7.0 - c) +
                         static_cast<int>(rng() % 13) - 6;
        px[(static_cast<std::size_t>(y) * w + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return px;
}

// A tile of one cell row of `grid`: PNG of flat grey, or a photo.
proto::ExactTile tile(const exact::Grid& grid, exact::Run run, std::uint64_t seq,
                      std::uint64_t generation = 1, std::uint64_t source = 1, bool photo = false) {
  const exact::Rect r = grid.Pixels(run);
  base::Bytes px = pixels(r.Dx(), r.Dy(), photo);
  // The buffer holds just the run's pixels, so its stride is the run's width times 4 and its
  // corner is the run's own. At the right or bottom edge the rectangle is already cut.
  auto tiles = grid.EncodeRun(px, r.Dx() * 4, r.MinX, r.MinY, run);
  EXPECT_TRUE(tiles && tiles->size() == 1);
  proto::ExactTile t;
  t.Generation = generation;
  t.SourceSeq = source;
  t.Seq = seq;
  t.X = static_cast<std::uint16_t>(run.X);
  t.Y = static_cast<std::uint16_t>(run.Y);
  t.W = static_cast<std::uint16_t>(run.W);
  t.H = static_cast<std::uint16_t>(run.H);
  // A placeholder that the viewer copies into ExactLeft; tests that check the counter set their
  // own value.
  t.Left = 100;
  t.Kind = static_cast<std::uint8_t>(tiles->front().Kind);
  t.Data = base::Blob(tiles->front().Data);
  return t;
}

// A main-stream frame the reader accepts without decoding: not a keyframe
// right after a configuration.
proto::VideoFrame frame(std::uint64_t seq, std::uint64_t generation = 1) {
  proto::VideoFrame f;
  f.Generation = generation;
  f.Seq = seq;
  f.SourceSeq = seq;
  f.Data = base::Blob(base::Bytes{0, 0, 1});
  return f;
}

TEST(ExactTileOpTest, EachSideAndTheSequenceAreChecked) {
  struct Case {
    std::string Name;
    exact::Run Run;
    bool Valid;
  };
  // 4 x 8 is exactly the limit of 32 cells and 6 x 6 is 36. The 32 x 1 run passes that limit, so
  // the grid's 22 columns must refuse it. Column 65535 plus one would wrap to 0 in 16 bits and
  // seem to fit.
  const std::vector<Case> cases = {
      {"4 x 8 cells", {0, 0, 4, 8}, true},
      {"6 x 6 cells", {0, 0, 6, 6}, false},
      {"last column", {21, 11, 1, 1}, true},
      {"one column past the right edge", {21, 0, 2, 1}, false},
      {"one row past the bottom", {0, 11, 1, 2}, false},
      {"no width", {0, 0, 0, 1}, false},
      {"far column", {65535, 0, 1, 1}, false},
      {"wider than the grid", {0, 0, 32, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    proto::ExactTile t;
    t.Generation = 3;
    t.SourceSeq = 8;
    t.Seq = 5;
    t.X = static_cast<std::uint16_t>(c.Run.X);
    t.Y = static_cast<std::uint16_t>(c.Run.Y);
    t.W = static_cast<std::uint16_t>(c.Run.W);
    t.H = static_cast<std::uint16_t>(c.Run.H);
    // The tile's Seq of 5 is the right one after 4, so the run alone decides each case.
    std::uint64_t last = 4;
    auto op = internal::exactTileOp(kGrid, last, t);
    ASSERT_EQ(op.has_value(), c.Valid);
    if (c.Valid) {
      EXPECT_EQ(last, 5u);
      EXPECT_EQ(op->Generation, 3u);
      EXPECT_EQ(op->Source, 8u);
      EXPECT_EQ(op->Grid, kGrid);
    } else {
      EXPECT_EQ(op.error().Message(), "invalid exact tile");
      EXPECT_EQ(last, 4u) << "a refused tile leaves the sequence";
    }
  }

  proto::ExactTile t;
  t.W = t.H = 1;
  // The last row guards the wrap: the largest number plus one is 0, so a plain comparison with the
  // next number would accept Seq 0. `last` is a copy, which the check may advance.
  for (auto [last, seq, valid] : {std::tuple<std::uint64_t, std::uint64_t, bool>{0, 1, true},
                                  {0, 2, false},
                                  {1, 1, false},
                                  {std::numeric_limits<std::uint64_t>::max(), 0, false}}) {
    SCOPED_TRACE(seq);
    t.Seq = seq;
    EXPECT_EQ(internal::exactTileOp(kGrid, last, t).has_value(), valid);
  }
  std::uint64_t last = 0;
  t.Seq = 1;
  EXPECT_FALSE(internal::exactTileOp(exact::Grid{}, last, t)) << "refinement off";
}

class RefinementTest : public testing::SessionTest {};

TEST_F(RefinementTest, TilesAreAcknowledgedQueuedAndCounted) {
  start();
  ASSERT_TRUE(video_->Send(config(1, true)));
  // The configuration and its reset op (on a still picture) wake the window.
  ASSERT_TRUE(waitInvalidated(2));
  // exactBegin resets the counters before it queues the reset op, so they are in place once that
  // op has woken the window.
  Stats s = conn_->Snapshot();
  EXPECT_EQ(s.ExactLeft, 264u) << "22 x 12 cells";
  EXPECT_EQ(s.ExactTiles, 0u);

  // The last column is 1366 - 21 x 64 = 22 pixels wide: a tile of that
  // size decodes and arrives in the op.
  const int woken = invalidated();
  proto::ExactTile edge = tile(kGrid, {21, 0, 1, 1}, 1, 1, 5);
  // Neither the helper's 100 nor 264 - 1 = 263, so the count checked below must come from the
  // message.
  edge.Left = 200;
  ASSERT_TRUE(video_->Send(edge));
  // The worker acknowledges before it queues the op and updates the counters. The acknowledgement
  // therefore proves only the decoding; the wake-up, which comes last, shows that the op can be
  // taken.
  auto ack = next<proto::ExactAck>(*control_);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Generation, 1u);
  EXPECT_EQ(ack->Seq, 1u);
  ASSERT_TRUE(waitInvalidated(woken + 1)) << "a still picture wakes the window at once";

  std::vector<exact::Op> ops = conn_->TakeExact(1, 4);
  ASSERT_EQ(ops.size(), 1u) << "the tile waits for its source frame";
  EXPECT_TRUE(ops[0].Reset);
  EXPECT_EQ(ops[0].Grid, kGrid);
  exact::Held held;
  ASSERT_TRUE(held.Apply(ops[0]));
  ops = conn_->TakeExact(1, 5);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Run.X, 21);
  EXPECT_EQ(ops[0].Pixels.size(), 22u * 64 * 4);
  EXPECT_TRUE(held.Apply(ops[0]));
  EXPECT_EQ(held.Count(), 1);

  s = conn_->Snapshot();
  EXPECT_EQ(s.ExactTiles, 1u);
  EXPECT_EQ(s.ExactBytes, edge.Data.size());
  EXPECT_EQ(s.ExactLeft, 200u);
  EXPECT_EQ(s.ExactPhotoTiles, 0u);

  // A photo tile comes as JPEG and is also counted on its own.
  const int before_photo = invalidated();
  proto::ExactTile photo = tile(kGrid, {0, 1, 1, 1}, 2, 1, 5, true);
  ASSERT_EQ(photo.Kind, proto::ExactTile::kJPEG);
  photo.Left = 200;
  ASSERT_TRUE(video_->Send(photo));
  ack = next<proto::ExactAck>(*control_);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Seq, 2u);
  ASSERT_TRUE(waitInvalidated(before_photo + 1));
  ops = conn_->TakeExact(1, 5);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(held.Apply(ops[0]));
  EXPECT_EQ(held.Count(), 2);
  s = conn_->Snapshot();
  EXPECT_EQ(s.ExactTiles, 2u);
  EXPECT_EQ(s.ExactBytes, edge.Data.size() + photo.Data.size());
  EXPECT_EQ(s.ExactPhotoTiles, 1u);
  EXPECT_EQ(s.ExactPhotoBytes, photo.Data.size());

  proto::ExactClear clear;
  clear.Generation = 1;
  clear.SourceSeq = 6;
  // The first and last cells of the grid. Clearing them adds 2 to the 200 left that the last tile
  // reported.
  exact::Set cells = kGrid.Empty();
  cells.Add(0);
  cells.Add(263);
  clear.Cells = base::Blob(cells.ToBytes());
  ASSERT_TRUE(video_->Send(clear));
  // A clear gets no acknowledgement, so its op is polled for. The reader raises ExactLeft before
  // queuing the job, so the counter is right once the op is seen.
  ASSERT_TRUE(waitFor([&] {
    ops = conn_->TakeExact(1, 6);
    return !ops.empty();
  }));
  EXPECT_EQ(conn_->Snapshot().ExactLeft, 202u);
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_TRUE(ops[0].Clear);
  EXPECT_EQ(ops[0].Clear->Count(), 2);

  // A new generation: new grid, counters from zero, and the tile sequence
  // runs on.
  ASSERT_TRUE(video_->Send(config(2, true, 640, 480)));
  // The reader itself resets the counters, so a ping answered after the configuration is enough;
  // the worker need not have run.
  roundTrip(*video_);
  s = conn_->Snapshot();
  // 640 / 64 = 10 columns and 480 / 64 = 7.5, rounded up to 8 rows.
  EXPECT_EQ(s.ExactLeft, 80u);
  EXPECT_EQ(s.ExactTiles, 0u);
  EXPECT_EQ(s.ExactBytes, 0u);
  EXPECT_EQ(s.ExactPhotoTiles, 0u);
  EXPECT_EQ(s.ExactPhotoBytes, 0u);
  ASSERT_TRUE(video_->Send(tile(exact::Grid{640, 480}, {9, 7, 1, 1}, 3, 2, 1)));
  ack = next<proto::ExactAck>(*control_);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Generation, 2u);
  EXPECT_EQ(ack->Seq, 3u);
  EXPECT_FALSE(conn_->Err());
}

TEST_F(RefinementTest, ViolationsEndTheSession) {
  proto::VideoConfig plain = config(1, false);
  proto::VideoConfig exact1 = config(1, true);
  proto::VideoConfig exact2 = config(2, true);
  proto::ExactTile first = tile(kGrid, {0, 0, 1, 1}, 1);
  proto::ExactTile third = tile(kGrid, {1, 0, 1, 1}, 3);
  proto::ExactTile first_gen2 = tile(kGrid, {0, 0, 1, 1}, 1, 2);
  proto::ExactTile square = first;
  square.W = square.H = 6;
  // Encoded at column 20, where two columns just fit, then moved to 21, where they would end at 23
  // of 22.
  proto::ExactTile beyond = tile(kGrid, {20, 0, 2, 1}, 1);
  beyond.X = 21;
  // A whole 64-pixel cell's image where the grid has 22 pixels left.
  proto::ExactTile uncut = tile(exact::Grid{kWidth + 42, kHeight}, {21, 0, 1, 1}, 1);
  proto::ExactClear clear;
  clear.Generation = 1;
  clear.Cells = base::Blob(base::Bytes(34, 0));  // 264 cells are 33 bytes
  proto::ExactClear clear_off = clear;
  clear_off.Cells = base::Blob(base::Bytes(1, 1));

  struct Case {
    std::string Name;
    std::vector<const proto::Message*> Msgs;
    std::string Want;
  };
  // Most of these are refused by the video reader before any decoding, so the 6 x 6 tile may carry
  // the image of a single cell. The uncut image passes the reader's checks, as its run is valid;
  // the worker ends the session when it decodes 64 pixels of width instead of 22.
  const std::vector<Case> cases = {
      {"refinement off", {&plain, &first}, "invalid exact tile"},
      {"skipped Seq", {&exact1, &first, &third}, "invalid exact tile"},
      {"repeated Seq", {&exact1, &first, &first}, "invalid exact tile"},
      {"Seq starting again in a new generation",
       {&exact1, &first, &exact2, &first_gen2},
       "invalid exact tile"},
      {"6 x 6 cells", {&exact1, &square}, "invalid exact tile"},
      {"past the right edge", {&exact1, &beyond}, "invalid exact tile"},
      {"image not cut at the edge", {&exact1, &uncut}, "exact: tile of another size"},
      {"clear of another size", {&exact1, &clear}, "invalid exact clear"},
      {"clear while off", {&plain, &clear_off}, "invalid exact clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    start();
    EXPECT_EQ(endsWith(*video_, c.Msgs), c.Want);
    // Drops the finished connection before start() replaces the agent it talked to.
    conn_.reset();
  }
}

TEST_F(RefinementTest, TilesWhileVideoFlowsWakeTheWindowOnce) {
  start();
  ASSERT_TRUE(video_->Send(config(1, true)));
  // The configuration and its reset op wake the window; from then on only
  // tiles do.
  ASSERT_TRUE(waitInvalidated(2));
  std::uint64_t seq = 0;
  auto send_frame = [&] {
    ASSERT_TRUE(video_->Send(frame(++seq)));
    // The frame is no keyframe, so the reader asks for one; waiting for that request keeps the
    // test in step with the reader.
    ASSERT_TRUE(next<proto::KeyframeReq>(*control_));
  };
  send_frame();
  clock_.Advance(16ms);
  send_frame();

  // A burst of ten tiles, then one more: its acknowledgement comes after the
  // tenth tile's wake-up decision.
  const int woken = invalidated();
  for (std::uint64_t i = 1; i <= 11; ++i) {
    ASSERT_TRUE(video_->Send(tile(kGrid, {static_cast<int>(i), 0, 1, 1}, i)));
  }
  for (std::uint64_t i = 1; i <= 11; ++i) {
    auto ack = next<proto::ExactAck>(*control_);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Seq, i);
  }
  // The first tile sets the timer and the others find exact_later_ already set. That holds for the
  // eleventh too, even if its decision is still to come.
  EXPECT_EQ(clock_.Timers(), 1) << "one delayed wake-up for the burst";
  EXPECT_EQ(invalidated(), woken) << "frames are arriving: no wake-up at once";

  clock_.Advance(16ms);
  send_frame();
  // The tiles came at 16 ms on the fake clock, and 16 + 16 + 34 = 66 ms is when the timer is due.
  // Nothing has taken the ops, so the callback asks for a redraw.
  clock_.Advance(34ms);  // 50 ms after the first tile
  EXPECT_TRUE(waitInvalidated(woken + 1)) << "the delayed wake-up finds ops waiting";
  EXPECT_EQ(clock_.Timers(), 0);

  // The picture stands still: each tile wakes the window at once.
  clock_.Advance(50ms);
  // The last frame came at 32 ms and the clock now stands at 116, so 84 ms have passed, more than
  // the 50 that count as flowing video.
  for (std::uint64_t i = 12; i <= 13; ++i) {
    // Read before sending, since the wake-up may come before the acknowledgement has been received
    // here.
    const int before = invalidated();
    ASSERT_TRUE(video_->Send(tile(kGrid, {static_cast<int>(i), 1, 1, 1}, i)));
    ASSERT_TRUE(next<proto::ExactAck>(*control_));
    EXPECT_TRUE(waitInvalidated(before + 1));
  }
  EXPECT_EQ(clock_.Timers(), 0);
  EXPECT_FALSE(conn_->Err());
}

}  // namespace
}  // namespace quarn::viewer
