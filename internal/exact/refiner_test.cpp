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
#include "internal/exact/pictures_test_util.h"

namespace quarn::exact {
namespace {

using std::chrono::milliseconds;

struct FakeTile {
  exact::Kind Kind = exact::Kind::kPNG;
  std::size_t Size = 100;
};

// A refiner on fake time whose encoder makes one tile a run, of the kind and
// size that tile_of_ chooses, on one worker so that tiles arrive in run order.
class ExactRefiner : public ::testing::Test {
 protected:
  void start(Grid g, std::uint32_t kbps = 1000) {
    grid_ = g;
    refiner_.Reset(g, kbps);
    refiner_.Spend(0);  // starts the bucket's clock: it fills from here on
  }

  base::Status pump(bool busy = false) { return refiner_.Pump(busy, 9, 77, reader_, sender_); }

  // Encodes the pass to its end and sends what may go after `wait`.
  void refineAll(milliseconds wait = milliseconds(1000)) {
    ASSERT_TRUE(pump());
    refiner_.Settle();
    clock_.Advance(wait);
    ASSERT_TRUE(pump());
  }

  Set cells(std::initializer_list<int> list) const {
    Set s = grid_.Empty();
    for (int i : list) s.Add(i);
    return s;
  }
  Set rows(int from, int to) const {
    Set s = grid_.Empty();
    for (int y = from; y <= to; ++y) {
      for (int x = 0; x < grid_.Cols(); ++x) s.Add(y * grid_.Cols() + x);
    }
    return s;
  }
  std::vector<int> sentRows() const {
    std::vector<int> out;
    for (const proto::ExactTile& t : sent_) out.push_back(t.Y);
    return out;
  }
  std::vector<exact::Run> encodedRuns() {
    std::lock_guard lock(mu_);
    return encoded_;
  }

  void TearDown() override { openGate(); }

  // While the gate is shut, encoders wait: a pass stays running.
  void shutGate() {
    std::lock_guard lock(mu_);
    gate_open_ = false;
  }
  void openGate() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
    gate_cv_.notify_all();
  }

  base::FakeClock clock_;
  Grid grid_;
  std::function<FakeTile(const exact::Run&)> tile_of_ = [](const exact::Run&) {
    return FakeTile{};
  };
  std::optional<base::Error> encode_error_;
  std::mutex mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  std::vector<exact::Run> encoded_;
  RunEncoder fakeEncoder() {
    return [this](const Grid&, base::ByteView, int, int, int,
                  const exact::Run& run) -> base::Result<std::vector<Tile>> {
      {
        std::unique_lock lock(mu_);
        encoded_.push_back(run);
        gate_cv_.wait(lock, [this] { return gate_open_; });
      }
      if (encode_error_) return base::Fail(*encode_error_);
      const FakeTile t = tile_of_(run);
      return std::vector<Tile>{Tile{run, t.Kind, base::Bytes(t.Size, 0xab)}};
    };
  }
  Refiner refiner_{RefinerOptions{.Clock = &clock_, .Encode = fakeEncoder(), .Workers = 1}};

  std::vector<Rect> reads_;
  std::optional<base::Error> read_error_;
  PixelReader reader_ = [this](const Rect& r, std::span<std::uint8_t> buf) -> base::Status {
    reads_.push_back(r);
    EXPECT_EQ(buf.size(), static_cast<std::size_t>(r.Dx()) * r.Dy() * 4);
    if (read_error_) return base::Fail(*read_error_);
    return base::Ok();
  };
  std::vector<proto::ExactTile> sent_;
  std::optional<base::Error> send_error_;
  TileSender sender_ = [this](const proto::Message& m) -> base::Status {
    const auto* t = proto::MessageAs<proto::ExactTile>(&m);
    EXPECT_NE(t, nullptr);
    if (t != nullptr) sent_.push_back(*t);
    if (send_error_) return base::Fail(*send_error_);
    return base::Ok();
  };
};

TEST_F(ExactRefiner, CellIsReadyAfterStayingStillFor200ms) {
  start(Grid{3 * 64, 64});
  refiner_.Changed(nullptr);
  clock_.Advance(milliseconds(150));
  ASSERT_TRUE(pump());
  EXPECT_FALSE(refiner_.Encoding());
  EXPECT_TRUE(reads_.empty());

  clock_.Advance(milliseconds(50));
  ASSERT_TRUE(pump());
  ASSERT_EQ(reads_.size(), 1u);  // the pass started
  EXPECT_EQ(reads_[0], (Rect{0, 0, 192, 64}));
}

TEST_F(ExactRefiner, OnlyAChangeOfMoreThanHalfTheCellsCancelsThePass) {
  start(Grid{4 * 64, 64});
  shutGate();
  ASSERT_TRUE(pump());  // nothing changed yet: every cell counts as still
  ASSERT_TRUE(refiner_.Encoding());

  Set half = cells({0, 1});
  refiner_.Changed(&half);
  EXPECT_TRUE(refiner_.Encoding());

  Set more = cells({0, 1, 2});
  refiner_.Changed(&more);
  EXPECT_FALSE(refiner_.Encoding());
  EXPECT_EQ(refiner_.Pending(), 0u);
  EXPECT_EQ(refiner_.Left(), 4u);
}

TEST_F(ExactRefiner, BusyRefinesFourRowsAroundThePointer) {
  struct Case {
    bool Busy;
    std::optional<int> PointerRow;
    int FirstRow, LastRow;
  };
  for (const Case c : {Case{true, 12, 9, 12}, Case{true, 1, 3, 6}, Case{true, std::nullopt, 3, 6},
                       Case{true, 7, 5, 8}, Case{false, 12, 3, 12}}) {
    Refiner r(RefinerOptions{.Clock = &clock_, .Encode = fakeEncoder(), .Workers = 1});
    grid_ = Grid{64, 13 * 64};
    r.Reset(grid_, 1000);
    const base::SteadyTime t0 = clock_.Now();
    Set top = rows(0, 2);  // not yet still: only rows 3 to 12 are ready
    r.Changed(&top, t0);
    if (c.PointerRow) r.SetPointer(true, 5, *c.PointerRow * 64 + 5);
    reads_.clear();
    ASSERT_TRUE(r.Pump(t0 + milliseconds(100), c.Busy, 1, 1, reader_, sender_));
    ASSERT_EQ(reads_.size(), 1u);
    EXPECT_EQ(reads_[0], (Rect{0, c.FirstRow * 64, 64, (c.LastRow + 1) * 64}))
        << "pointer row " << c.PointerRow.value_or(-1) << " busy " << c.Busy;
  }
}

TEST_F(ExactRefiner, FlightLimitAndBucketPaceTiles) {
  start(Grid{64, 3 * 64});  // 1000 kbit/s: flight limit 18750 bytes
  tile_of_ = [](const exact::Run& r) {
    return FakeTile{Kind::kPNG, r.Y == 0 ? 20000u : r.Y == 1 ? 1000u : 30000u};
  };
  refineAll();
  // 20000 bytes went with nothing in flight; 1000 more would pass the limit.
  ASSERT_EQ(sentRows(), (std::vector<int>{0}));
  ASSERT_TRUE(pump());
  EXPECT_EQ(sentRows(), (std::vector<int>{0}));

  refiner_.Acknowledge(sent_.back().Seq);
  ASSERT_TRUE(pump());
  // The 1000-byte tile goes; the 30000-byte one would pass the limit behind it.
  EXPECT_EQ(sentRows(), (std::vector<int>{0, 1}));

  // The main video drains the shared bucket; with nothing in flight the large
  // tile waits only for tokens.
  refiner_.Acknowledge(sent_.back().Seq);
  refiner_.Spend(1'000'000);  // no lower than -Burst: -163840
  clock_.Advance(milliseconds(1550));
  ASSERT_TRUE(pump());
  EXPECT_EQ(sent_.size(), 2u);  // 125000 x 1.55 - 163840 = 29910 tokens
  clock_.Advance(milliseconds(1));
  // Even a busy pump sends it now: nothing is in flight.
  ASSERT_TRUE(refiner_.Pump(true, 9, 77, reader_, sender_));
  EXPECT_EQ(sentRows(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(refiner_.Stats().Bytes, 51000u);
}

TEST_F(ExactRefiner, BusyHoldsTilesWhileAnyIsInFlight) {
  start(Grid{64, 2 * 64});
  ASSERT_TRUE(pump(true));
  refiner_.Settle();
  clock_.Advance(milliseconds(1000));
  ASSERT_TRUE(pump(true));
  EXPECT_EQ(sent_.size(), 1u);
  refiner_.Acknowledge(sent_.back().Seq);
  ASSERT_TRUE(pump(true));
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(ExactRefiner, SequenceNumbersRiseAndAcknowledgementsNeverFall) {
  start(Grid{2 * 64, 64});
  refiner_.ContinueFrom(40);
  EXPECT_EQ(refiner_.Acked(), 40u);
  refineAll();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].Seq, 41u);

  Refiner fresh;
  fresh.Acknowledge(7);
  fresh.Acknowledge(5);
  EXPECT_EQ(fresh.Acked(), 7u);
}

TEST_F(ExactRefiner, BeforeMainClearsExactlyTheStaleCells) {
  start(Grid{2 * 64, 2 * 64});
  EXPECT_FALSE(refiner_.BeforeMain(9, 77));
  refineAll();
  ASSERT_EQ(sent_.size(), 2u);
  const proto::ExactTile& t = sent_[1];
  EXPECT_EQ(t.Generation, 9u);
  EXPECT_EQ(t.SourceSeq, 77u);
  EXPECT_EQ(t.Seq, 2u);
  EXPECT_EQ((std::vector<int>{t.X, t.Y, t.W, t.H}), (std::vector<int>{0, 1, 2, 1}));
  EXPECT_EQ(t.Kind, 0);
  EXPECT_EQ(t.Left, 0u);
  EXPECT_EQ(t.Data.size(), 100u);
  EXPECT_EQ(refiner_.Left(), 0u);
  EXPECT_FALSE(refiner_.BeforeMain(9, 78));

  Set two = cells({1, 2});
  refiner_.Changed(&two);
  auto clear = refiner_.BeforeMain(10, 80);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->Generation, 10u);
  EXPECT_EQ(clear->SourceSeq, 80u);
  EXPECT_EQ(clear->Cells, base::Blob(base::Bytes{0x06}));
  EXPECT_FALSE(refiner_.BeforeMain(10, 81));  // no longer held
  EXPECT_EQ(refiner_.Left(), 2u);

  // A change of everything clears only what is still held.
  refiner_.Changed(nullptr);
  clear = refiner_.BeforeMain(10, 82);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->Cells, base::Blob(base::Bytes{0x09}));
  EXPECT_EQ(refiner_.Left(), 4u);
}

TEST_F(ExactRefiner, PassEncodesRunsNearThePointerThenTheLatestChanged) {
  // One column of 8 rows: one run a row. Rows 1 and 6 changed, 6 later.
  struct Case {
    std::optional<int> PointerRow;
    bool Changes;
    std::vector<int> Order;
  };
  const Case cases[] = {
      {std::nullopt, false, {0, 1, 2, 3, 4, 5, 6, 7}},
      {5, false, {3, 4, 5, 6, 7, 0, 1, 2}},
      {std::nullopt, true, {6, 1, 0, 2, 3, 4, 5, 7}},
      {0, true, {1, 0, 2, 6, 3, 4, 5, 7}},
  };
  for (const Case& c : cases) {
    Refiner r(RefinerOptions{.Clock = &clock_, .Encode = fakeEncoder(), .Workers = 1});
    grid_ = Grid{64, 8 * 64};
    r.Reset(grid_, 1000);
    if (c.PointerRow) r.SetPointer(true, 0, *c.PointerRow * 64);
    if (c.Changes) {
      Set one = cells({1});
      r.Changed(&one);
      clock_.Advance(milliseconds(50));
      Set six = cells({6});
      r.Changed(&six);
      clock_.Advance(milliseconds(200));
    }
    {
      std::lock_guard lock(mu_);
      encoded_.clear();
    }
    ASSERT_TRUE(r.Pump(false, 1, 1, reader_, sender_));
    r.Settle();
    std::vector<int> order;
    for (const exact::Run& run : encodedRuns()) order.push_back(run.Y);
    EXPECT_EQ(order, c.Order) << "pointer row " << c.PointerRow.value_or(-1);
  }
}

TEST_F(ExactRefiner, ResetKeepsNumbersCountersAndTokensButNotTheFlight) {
  start(Grid{2 * 64, 64});
  refineAll();
  ASSERT_EQ(sent_.size(), 1u);  // unacknowledged

  refiner_.Reset(Grid{64, 64}, 1000);
  // At once: the bucket still has its tokens, and the old flight is gone, so
  // even a busy pump sends.
  ASSERT_TRUE(pump(true));
  refiner_.Settle();
  ASSERT_TRUE(pump(true));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].Seq, 2u);
  EXPECT_EQ(refiner_.Stats().Tiles, 2u);
  EXPECT_EQ(refiner_.Stats().Bytes, 200u);
}

TEST_F(ExactRefiner, TileOfACellChangedAfterItsReadIsNeverSent) {
  start(Grid{8 * 64, 64});
  ASSERT_TRUE(pump());
  refiner_.Settle();
  Set three = cells({3});
  refiner_.Changed(&three);
  clock_.Advance(milliseconds(100));
  ASSERT_TRUE(pump());  // the tile is dropped; its other cells are free again
  EXPECT_TRUE(sent_.empty());
  ASSERT_TRUE(pump());  // a new pass for them, without the changed cell
  refiner_.Settle();
  ASSERT_TRUE(pump());
  EXPECT_EQ(encodedRuns(), (std::vector<exact::Run>{{0, 0, 8, 1}, {0, 0, 3, 1}, {4, 0, 4, 1}}));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(refiner_.Left(), 1u);
}

TEST_F(ExactRefiner, OldTileOvertakenWithCreditGoesAtLast) {
  start(Grid{8 * 64, 8 * 64});
  refiner_.SetPointer(true, 5, 3 * 64 + 5);
  refineAll();  // every cell held; 8 tiles in flight
  ASSERT_EQ(sent_.size(), 8u);
  sent_.clear();

  tile_of_ = [](const exact::Run& r) {
    return r.Y == 0 ? FakeTile{Kind::kJPEG, 300} : FakeTile{Kind::kPNG, 450};
  };
  Set far = rows(0, 0);
  refiner_.Changed(&far);
  clock_.Advance(milliseconds(100));
  Set near_rows = rows(2, 4);
  refiner_.Changed(&near_rows);
  clock_.Advance(milliseconds(100));
  ASSERT_TRUE(pump(true));  // row 0 is ready: its pass starts
  refiner_.Settle();
  clock_.Advance(milliseconds(100));
  ASSERT_TRUE(pump(true));  // row 0's tile waits (busy, 800 bytes in flight); rows 2-4 encode
  refiner_.Settle();
  EXPECT_TRUE(sent_.empty());

  refiner_.Acknowledge(8);
  clock_.Advance(milliseconds(100));
  ASSERT_TRUE(pump());
  // Near PNG tiles overtake the far JPEG one, earning a third of their size
  // each; at 300 the credit pays for the oldest tile.
  EXPECT_EQ(sentRows(), (std::vector<int>{2, 3, 0, 4}));
  EXPECT_EQ(refiner_.Stats().PhotoTiles, 1u);
  EXPECT_EQ(refiner_.Stats().PhotoBytes, 300u);
}

TEST_F(ExactRefiner, PumpReturnsErrorsOfReaderEncoderAndSend) {
  start(Grid{2 * 64, 64});
  read_error_ = base::Error("screen gone");
  auto st = pump();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "screen gone");
  EXPECT_FALSE(refiner_.Encoding());

  read_error_.reset();
  encode_error_ = base::Error("encoder broke");
  st = pump();  // the worker's error may arrive within this pump or with the next
  if (st) {
    refiner_.Settle();
    st = pump();
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encoder broke");
  EXPECT_EQ(refiner_.Pending(), 0u);
  EXPECT_EQ(refiner_.Left(), 2u);

  encode_error_.reset();
  send_error_ = base::Error("peer gone");
  ASSERT_TRUE(pump());
  refiner_.Settle();
  clock_.Advance(milliseconds(500));
  st = pump();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "peer gone");
}

TEST_F(ExactRefiner, EmptyGridDoesNothing) {
  start(Grid{0, 0});
  refiner_.Changed(nullptr);
  refiner_.SetPointer(true, 1, 1);
  ASSERT_TRUE(pump());
  EXPECT_FALSE(refiner_.Encoding());
  EXPECT_FALSE(refiner_.BeforeMain(1, 1));
  EXPECT_EQ(refiner_.Left(), 0u);
  EXPECT_TRUE(reads_.empty());
}

TEST(ExactRefinerEndToEnd, RealTilesRebuildThePicture) {
  // The real encoder over a 100 x 70 picture; the receiver decodes every tile
  // into a held store, which must then hold the picture exactly.
  base::FakeClock clock;
  const Grid grid{100, 70};
  testing::Picture pic = testing::Flat(100, 70, 40, 90, 140);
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
    QUARN_ASSIGN_OR_RETURN(base::Bytes payload, m.EncodePayload());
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
