#include "internal/exact/refiner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/exact/decode.h"
#include "internal/exact/held.h"
#include "internal/exact/test_pictures.h"

namespace quarn::exact {
namespace {

using std::chrono::milliseconds;

struct FakeTile {
  Kind kind = Kind::kPNG;
  std::size_t size = 100;
};

// A refiner on fake time whose encoder makes one tile a run, of the kind and
// size that tileOf chooses, on one worker so that tiles arrive in run order.
class ExactRefiner : public ::testing::Test {
 protected:
  void start(Grid g, std::uint32_t kbps = 1000) {
    grid = g;
    refiner.Reset(g, kbps);
    refiner.Spend(0);  // starts the bucket's clock: it fills from here on
  }

  base::Status pump(bool busy = false) { return refiner.Pump(busy, 9, 77, reader, sender); }

  // Encodes the pass to its end and sends what may go after `wait`.
  void refineAll(milliseconds wait = milliseconds(1000)) {
    ASSERT_TRUE(pump());
    refiner.Settle();
    clock.Advance(wait);
    ASSERT_TRUE(pump());
  }

  Set cells(std::initializer_list<int> list) const {
    Set s = grid.Empty();
    for (int i : list) s.Add(i);
    return s;
  }
  Set rows(int from, int to) const {
    Set s = grid.Empty();
    for (int y = from; y <= to; ++y) {
      for (int x = 0; x < grid.Cols(); ++x) s.Add(y * grid.Cols() + x);
    }
    return s;
  }
  std::vector<int> sentRows() const {
    std::vector<int> out;
    for (const proto::ExactTile& t : sent) out.push_back(t.Y);
    return out;
  }
  std::vector<exact::Run> encodedRuns() {
    std::lock_guard lock(mu);
    return encoded;
  }

  void TearDown() override { openGate(); }

  // While the gate is shut, encoders wait: a pass stays running.
  void shutGate() {
    std::lock_guard lock(mu);
    gateOpen = false;
  }
  void openGate() {
    std::lock_guard lock(mu);
    gateOpen = true;
    gateCv.notify_all();
  }

  base::FakeClock clock;
  Grid grid;
  std::function<FakeTile(const exact::Run&)> tileOf = [](const exact::Run&) { return FakeTile{}; };
  std::optional<base::Error> encodeError;
  std::mutex mu;
  std::condition_variable gateCv;
  bool gateOpen = true;
  std::vector<exact::Run> encoded;
  RunEncoder fakeEncoder() {
    return [this](const Grid&, base::ByteView, int, int, int,
                  const exact::Run& run) -> base::Result<std::vector<Tile>> {
      {
        std::unique_lock lock(mu);
        encoded.push_back(run);
        gateCv.wait(lock, [this] { return gateOpen; });
      }
      if (encodeError) return base::Fail(*encodeError);
      const FakeTile t = tileOf(run);
      return std::vector<Tile>{Tile{run, t.kind, base::Bytes(t.size, 0xab)}};
    };
  }
  Refiner refiner{RefinerOptions{.Clock = &clock, .Encode = fakeEncoder(), .Workers = 1}};

  std::vector<Rect> reads;
  std::optional<base::Error> readError;
  PixelReader reader = [this](const Rect& r, std::span<std::uint8_t> buf) -> base::Status {
    reads.push_back(r);
    EXPECT_EQ(buf.size(), static_cast<std::size_t>(r.Dx()) * r.Dy() * 4);
    if (readError) return base::Fail(*readError);
    return base::Ok();
  };
  std::vector<proto::ExactTile> sent;
  std::optional<base::Error> sendError;
  TileSender sender = [this](const proto::Message& m) -> base::Status {
    const auto* t = proto::MessageAs<proto::ExactTile>(&m);
    EXPECT_NE(t, nullptr);
    if (t != nullptr) sent.push_back(*t);
    if (sendError) return base::Fail(*sendError);
    return base::Ok();
  };
};

TEST_F(ExactRefiner, CellIsReadyAfterStayingStillFor200ms) {
  start(Grid{3 * 64, 64});
  refiner.Changed(nullptr);
  clock.Advance(milliseconds(150));
  ASSERT_TRUE(pump());
  EXPECT_FALSE(refiner.Encoding());
  EXPECT_TRUE(reads.empty());

  clock.Advance(milliseconds(50));
  ASSERT_TRUE(pump());
  ASSERT_EQ(reads.size(), 1u);  // the pass started
  EXPECT_EQ(reads[0], (Rect{0, 0, 192, 64}));
}

TEST_F(ExactRefiner, OnlyAChangeOfMoreThanHalfTheCellsCancelsThePass) {
  start(Grid{4 * 64, 64});
  shutGate();
  ASSERT_TRUE(pump());  // nothing changed yet: every cell counts as still
  ASSERT_TRUE(refiner.Encoding());

  Set half = cells({0, 1});
  refiner.Changed(&half);
  EXPECT_TRUE(refiner.Encoding());

  Set more = cells({0, 1, 2});
  refiner.Changed(&more);
  EXPECT_FALSE(refiner.Encoding());
  EXPECT_EQ(refiner.Pending(), 0u);
  EXPECT_EQ(refiner.Left(), 4u);
}

TEST_F(ExactRefiner, BusyRefinesFourRowsAroundThePointer) {
  struct Case {
    bool busy;
    std::optional<int> pointerRow;
    int firstRow, lastRow;
  };
  for (const Case c : {Case{true, 12, 9, 12}, Case{true, 1, 3, 6}, Case{true, std::nullopt, 3, 6},
                       Case{true, 7, 5, 8}, Case{false, 12, 3, 12}}) {
    Refiner r(RefinerOptions{.Clock = &clock, .Encode = fakeEncoder(), .Workers = 1});
    grid = Grid{64, 13 * 64};
    r.Reset(grid, 1000);
    const base::SteadyTime t0 = clock.Now();
    Set top = rows(0, 2);  // not yet still: only rows 3 to 12 are ready
    r.Changed(&top, t0);
    if (c.pointerRow) r.SetPointer(true, 5, *c.pointerRow * 64 + 5);
    reads.clear();
    ASSERT_TRUE(r.Pump(t0 + milliseconds(100), c.busy, 1, 1, reader, sender));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], (Rect{0, c.firstRow * 64, 64, (c.lastRow + 1) * 64}))
        << "pointer row " << c.pointerRow.value_or(-1) << " busy " << c.busy;
  }
}

TEST_F(ExactRefiner, FlightLimitAndBucketPaceTiles) {
  start(Grid{64, 3 * 64});  // 1000 kbit/s: flight limit 18750 bytes
  tileOf = [](const exact::Run& r) {
    return FakeTile{Kind::kPNG, r.Y == 0 ? 20000u : r.Y == 1 ? 1000u : 30000u};
  };
  refineAll();
  // 20000 bytes went with nothing in flight; 1000 more would pass the limit.
  ASSERT_EQ(sentRows(), (std::vector<int>{0}));
  ASSERT_TRUE(pump());
  EXPECT_EQ(sentRows(), (std::vector<int>{0}));

  refiner.Acknowledge(sent.back().Seq);
  ASSERT_TRUE(pump());
  // The 1000-byte tile goes; the 30000-byte one would pass the limit behind it.
  EXPECT_EQ(sentRows(), (std::vector<int>{0, 1}));

  // The main video drains the shared bucket; with nothing in flight the large
  // tile waits only for tokens.
  refiner.Acknowledge(sent.back().Seq);
  refiner.Spend(1'000'000);  // no lower than -Burst: -163840
  clock.Advance(milliseconds(1550));
  ASSERT_TRUE(pump());
  EXPECT_EQ(sent.size(), 2u);  // 125000 x 1.55 - 163840 = 29910 tokens
  clock.Advance(milliseconds(1));
  // Even a busy pump sends it now: nothing is in flight.
  ASSERT_TRUE(refiner.Pump(true, 9, 77, reader, sender));
  EXPECT_EQ(sentRows(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(refiner.Stats().Bytes, 51000u);
}

TEST_F(ExactRefiner, BusyHoldsTilesWhileAnyIsInFlight) {
  start(Grid{64, 2 * 64});
  ASSERT_TRUE(pump(true));
  refiner.Settle();
  clock.Advance(milliseconds(1000));
  ASSERT_TRUE(pump(true));
  EXPECT_EQ(sent.size(), 1u);
  refiner.Acknowledge(sent.back().Seq);
  ASSERT_TRUE(pump(true));
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(ExactRefiner, SequenceNumbersRiseAndAcknowledgementsNeverFall) {
  start(Grid{2 * 64, 64});
  refiner.ContinueFrom(40);
  EXPECT_EQ(refiner.Acked(), 40u);
  refineAll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Seq, 41u);

  Refiner fresh;
  fresh.Acknowledge(7);
  fresh.Acknowledge(5);
  EXPECT_EQ(fresh.Acked(), 7u);
}

TEST_F(ExactRefiner, BeforeMainClearsExactlyTheStaleCells) {
  start(Grid{2 * 64, 2 * 64});
  EXPECT_FALSE(refiner.BeforeMain(9, 77));
  refineAll();
  ASSERT_EQ(sent.size(), 2u);
  const proto::ExactTile& t = sent[1];
  EXPECT_EQ(t.Generation, 9u);
  EXPECT_EQ(t.SourceSeq, 77u);
  EXPECT_EQ(t.Seq, 2u);
  EXPECT_EQ((std::vector<int>{t.X, t.Y, t.W, t.H}), (std::vector<int>{0, 1, 2, 1}));
  EXPECT_EQ(t.Kind, 0);
  EXPECT_EQ(t.Left, 0u);
  EXPECT_EQ(t.Data.size(), 100u);
  EXPECT_EQ(refiner.Left(), 0u);
  EXPECT_FALSE(refiner.BeforeMain(9, 78));

  Set two = cells({1, 2});
  refiner.Changed(&two);
  auto clear = refiner.BeforeMain(10, 80);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->Generation, 10u);
  EXPECT_EQ(clear->SourceSeq, 80u);
  EXPECT_EQ(clear->Cells, base::Blob(base::Bytes{0x06}));
  EXPECT_FALSE(refiner.BeforeMain(10, 81));  // no longer held
  EXPECT_EQ(refiner.Left(), 2u);

  // A change of everything clears only what is still held.
  refiner.Changed(nullptr);
  clear = refiner.BeforeMain(10, 82);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->Cells, base::Blob(base::Bytes{0x09}));
  EXPECT_EQ(refiner.Left(), 4u);
}

TEST_F(ExactRefiner, PassEncodesRunsNearThePointerThenTheLatestChanged) {
  // One column of 8 rows: one run a row. Rows 1 and 6 changed, 6 later.
  struct Case {
    std::optional<int> pointerRow;
    bool changes;
    std::vector<int> order;
  };
  const Case cases[] = {
      {std::nullopt, false, {0, 1, 2, 3, 4, 5, 6, 7}},
      {5, false, {3, 4, 5, 6, 7, 0, 1, 2}},
      {std::nullopt, true, {6, 1, 0, 2, 3, 4, 5, 7}},
      {0, true, {1, 0, 2, 6, 3, 4, 5, 7}},
  };
  for (const Case& c : cases) {
    Refiner r(RefinerOptions{.Clock = &clock, .Encode = fakeEncoder(), .Workers = 1});
    grid = Grid{64, 8 * 64};
    r.Reset(grid, 1000);
    if (c.pointerRow) r.SetPointer(true, 0, *c.pointerRow * 64);
    if (c.changes) {
      Set one = cells({1});
      r.Changed(&one);
      clock.Advance(milliseconds(50));
      Set six = cells({6});
      r.Changed(&six);
      clock.Advance(milliseconds(200));
    }
    {
      std::lock_guard lock(mu);
      encoded.clear();
    }
    ASSERT_TRUE(r.Pump(false, 1, 1, reader, sender));
    r.Settle();
    std::vector<int> order;
    for (const exact::Run& run : encodedRuns()) order.push_back(run.Y);
    EXPECT_EQ(order, c.order) << "pointer row " << c.pointerRow.value_or(-1);
  }
}

TEST_F(ExactRefiner, ResetKeepsNumbersCountersAndTokensButNotTheFlight) {
  start(Grid{2 * 64, 64});
  refineAll();
  ASSERT_EQ(sent.size(), 1u);  // unacknowledged

  refiner.Reset(Grid{64, 64}, 1000);
  // At once: the bucket still has its tokens, and the old flight is gone, so
  // even a busy pump sends.
  ASSERT_TRUE(pump(true));
  refiner.Settle();
  ASSERT_TRUE(pump(true));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Seq, 2u);
  EXPECT_EQ(refiner.Stats().Tiles, 2u);
  EXPECT_EQ(refiner.Stats().Bytes, 200u);
}

TEST_F(ExactRefiner, TileOfACellChangedAfterItsReadIsNeverSent) {
  start(Grid{8 * 64, 64});
  ASSERT_TRUE(pump());
  refiner.Settle();
  Set three = cells({3});
  refiner.Changed(&three);
  clock.Advance(milliseconds(100));
  ASSERT_TRUE(pump());  // the tile is dropped; its other cells are free again
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(pump());  // a new pass for them, without the changed cell
  refiner.Settle();
  ASSERT_TRUE(pump());
  EXPECT_EQ(encodedRuns(), (std::vector<exact::Run>{{0, 0, 8, 1}, {0, 0, 3, 1}, {4, 0, 4, 1}}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(refiner.Left(), 1u);
}

TEST_F(ExactRefiner, OldTileOvertakenWithCreditGoesAtLast) {
  start(Grid{8 * 64, 8 * 64});
  refiner.SetPointer(true, 5, 3 * 64 + 5);
  refineAll();  // every cell held; 8 tiles in flight
  ASSERT_EQ(sent.size(), 8u);
  sent.clear();

  tileOf = [](const exact::Run& r) {
    return r.Y == 0 ? FakeTile{Kind::kJPEG, 300} : FakeTile{Kind::kPNG, 450};
  };
  Set far = rows(0, 0);
  refiner.Changed(&far);
  clock.Advance(milliseconds(100));
  Set nearRows = rows(2, 4);
  refiner.Changed(&nearRows);
  clock.Advance(milliseconds(100));
  ASSERT_TRUE(pump(true));  // row 0 is ready: its pass starts
  refiner.Settle();
  clock.Advance(milliseconds(100));
  ASSERT_TRUE(pump(true));  // row 0's tile waits (busy, 800 bytes in flight); rows 2-4 encode
  refiner.Settle();
  EXPECT_TRUE(sent.empty());

  refiner.Acknowledge(8);
  clock.Advance(milliseconds(100));
  ASSERT_TRUE(pump());
  // Near PNG tiles overtake the far JPEG one, earning a third of their size
  // each; at 300 the credit pays for the oldest tile.
  EXPECT_EQ(sentRows(), (std::vector<int>{2, 3, 0, 4}));
  EXPECT_EQ(refiner.Stats().PhotoTiles, 1u);
  EXPECT_EQ(refiner.Stats().PhotoBytes, 300u);
}

TEST_F(ExactRefiner, PumpReturnsErrorsOfReaderEncoderAndSend) {
  start(Grid{2 * 64, 64});
  readError = base::Error("screen gone");
  auto st = pump();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "screen gone");
  EXPECT_FALSE(refiner.Encoding());

  readError.reset();
  encodeError = base::Error("encoder broke");
  st = pump();  // the worker's error may arrive within this pump or with the next
  if (st) {
    refiner.Settle();
    st = pump();
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encoder broke");
  EXPECT_EQ(refiner.Pending(), 0u);
  EXPECT_EQ(refiner.Left(), 2u);

  encodeError.reset();
  sendError = base::Error("peer gone");
  ASSERT_TRUE(pump());
  refiner.Settle();
  clock.Advance(milliseconds(500));
  st = pump();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "peer gone");
}

TEST_F(ExactRefiner, EmptyGridDoesNothing) {
  start(Grid{0, 0});
  refiner.Changed(nullptr);
  refiner.SetPointer(true, 1, 1);
  ASSERT_TRUE(pump());
  EXPECT_FALSE(refiner.Encoding());
  EXPECT_FALSE(refiner.BeforeMain(1, 1));
  EXPECT_EQ(refiner.Left(), 0u);
  EXPECT_TRUE(reads.empty());
}

TEST(ExactRefinerEndToEnd, RealTilesRebuildThePicture) {
  // The real encoder over a 100 x 70 picture; the receiver decodes every tile
  // into a held store, which must then hold the picture exactly.
  base::FakeClock clock;
  const Grid grid{100, 70};
  fixtures::Picture pic = fixtures::Flat(100, 70, 40, 90, 140);
  for (int x = 0; x < 100; ++x) pic.At(x, x % 70)[1] = 250;  // a diagonal line
  Refiner refiner(RefinerOptions{.Clock = &clock});
  refiner.Reset(grid, 8000);
  refiner.Spend(0);
  PixelReader read = [&](const Rect& r, std::span<std::uint8_t> buf) {
    for (int y = r.MinY; y < r.MaxY; ++y) {
      std::copy_n(pic.At(r.MinX, y), r.Dx() * 4,
                  buf.begin() + static_cast<std::ptrdiff_t>(y - r.MinY) * r.Dx() * 4);
    }
    return base::Ok();
  };
  Held held;
  held.Keep = true;
  held.Reset(grid, {});
  TileSender send = [&](const proto::Message& m) -> base::Status {
    // Across the wire codec, as the viewer would receive it.
    QUARN_ASSIGN_OR_RETURN(base::Bytes payload, m.encodePayload());
    QUARN_ASSIGN_OR_RETURN(proto::ExactTile t, proto::ExactTile::Decode(base::Blob(payload)));
    const Rect r = grid.Pixels(exact::Run{t.X, t.Y, t.W, t.H});
    QUARN_ASSIGN_OR_RETURN(base::Bytes px, Decode(t.Data, t.Kind, r.Dx(), r.Dy()));
    return held.Tile(exact::Run{t.X, t.Y, t.W, t.H}, px);
  };
  ASSERT_TRUE(refiner.Pump(false, 1, 1, read, send));
  refiner.Settle();
  clock.Advance(milliseconds(500));
  ASSERT_TRUE(refiner.Pump(false, 1, 1, read, send));
  EXPECT_EQ(refiner.Stats().Tiles, 2u);
  EXPECT_EQ(held.Count(), 4);
  base::Bytes want;
  for (std::size_t i = 0; i < pic.Pix.size(); i += 4) {
    want.insert(want.end(), {pic.Pix[i + 2], pic.Pix[i + 1], pic.Pix[i], 255});
  }
  EXPECT_TRUE(std::ranges::equal(held.Pixels(), want));
}

}  // namespace
}  // namespace quarn::exact
