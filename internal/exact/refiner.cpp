/*
 * Encodes the cells of a picture that have stopped changing as exact tiles and sends them within a
 * byte budget. Changed marks cells dirty; Pump copies the pixels of still cells, has a pool encode
 * them as one pass, and sends finished tiles, best first. dirty_ holds the cells still to send,
 * queued_ those that a pass or pending tile covers, held_ those sent, and stale_ the held ones
 * that changed since. Until Reset gives a grid with cells, Changed and Pump do nothing.
 */
#include "internal/exact/refiner.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "internal/base/chan.h"

namespace quarn::exact {

namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kStill = std::chrono::milliseconds(200);
constexpr int kBusyRows = 4;
constexpr int kNearCells = 3;

const base::Error ErrTileOffRun{"exact: the encoder made a tile outside the picture"};

// Distance from v to the span [lo, hi] on one axis.
int distance(int v, int lo, int hi) { return v < lo ? lo - v : (v > hi ? v - hi : 0); }

int defaultWorkers() {
  const int half = static_cast<int>(std::thread::hardware_concurrency() / 2);
  return std::clamp(half, 1, 4);
}

}  // namespace

// What the workers of one pass share. They never touch the Refiner.
struct Refiner::PassState {
  explicit PassState(std::size_t capacity) : Tiles(capacity) {}

  exact::Grid Grid;
  base::Bytes Pixels;
  int Stride = 0;
  int OriginX = 0;
  int OriginY = 0;
  std::vector<Run> Runs;
  RunEncoder Encode;
  std::uint64_t Read = 0;
  std::atomic<std::size_t> Next{0};
  std::atomic<bool> Cancel{false};
  std::atomic<int> Active{0};
  // Room for every tile of the pass, so a worker never waits on it.
  base::Chan<RefineTile> Tiles;

  void Work() {
    while (!Cancel.load()) {
      const std::size_t i = Next.fetch_add(1);
      if (i >= Runs.size()) break;
      // Starts as a failure so that a throwing encoder yields an error record. An exception
      // leaving Work would skip the countdown of Active below, and the channel would never close.
      base::Result<std::vector<Tile>> made = base::Fail("exact: out of memory");
      try {
        made = Encode(Grid, Pixels, Stride, OriginX, OriginY, Runs[i]);
      } catch (const std::exception&) {
        // Left as the failure above.
      }
      if (!made) {
        Tiles.TrySend(RefineTile{.Err = made.error()});
        break;
      }
      for (Tile& t : *made) Tiles.TrySend(RefineTile{.Tile = std::move(t), .Read = Read});
    }
    // fetch_sub returns the count before it, so 1 marks the last worker out. Closing earlier would
    // cut off workers that still send; collect takes closed and empty as the end of the pass.
    if (Active.fetch_sub(1) == 1) Tiles.Close();
  }
};

// A pass's tasks share its state, so that a cancelled pass needs no keeping:
// its tasks stop at their next run and the state goes with the last of them.
struct Refiner::Pass {
  std::shared_ptr<PassState> State;
  base::Batch Batch;
};

Refiner::Refiner(RefinerOptions options)
    : clock_(options.Clock != nullptr ? options.Clock : &base::RealClock()),
      encode_(std::move(options.Encode)),
      workers_(options.Workers > 0 ? options.Workers : defaultWorkers()),
      pool_(workers_) {
  if (!encode_) {
    encode_ = [](const Grid& grid, base::ByteView pixels, int stride, int origin_x, int origin_y,
                 const Run& run) {
      return grid.EncodeRun(pixels, stride, origin_x, origin_y, run);
    };
  }
}

Refiner::~Refiner() { Stop(); }

void Refiner::ContinueFrom(std::uint64_t n) {
  seq_ = n;
  acked_.store(n);
}

void Refiner::Reset(Grid grid, std::uint32_t kbps) {
  Stop();
  grid_ = grid;
  const auto cells = static_cast<std::size_t>(grid.Cells());
  dirty_ = grid.Full();
  held_ = grid.Empty();
  stale_ = grid.Empty();
  queued_ = grid.Empty();
  changed_at_.assign(cells, nanoseconds{0});
  changed_in_.assign(cells, 0);
  base_.reset();
  changes_ = 0;
  flight_.clear();
  pointer_ok_ = false;
  // 1 kbit/s is 125 bytes a second. The burst is a quarter second's worth and the flight limit 150
  // ms's, both with a floor: 8000 kbps gives 1000000 bytes a second, 250000 of burst and 150000 in
  // flight.
  bucket_.Rate = 125.0 * kbps;
  bucket_.Burst = std::max(0.25 * bucket_.Rate, 163840.0);
  flight_limit_ = std::max<std::int64_t>(static_cast<std::int64_t>(bucket_.Rate * 15 / 100), 16384);
}

void Refiner::SetPointer(bool visible, int x, int y) {
  if (grid_.Cells() == 0) return;
  pointer_ok_ = visible && x >= 0 && y >= 0;
  pointer_ = Point{x / kCellSize, y / kCellSize};
}

void Refiner::Changed(const Set* cells, base::SteadyTime now) {
  const std::int64_t all = grid_.Cells();
  if (all == 0) return;
  if (cells != nullptr && cells->Size() != all) cells = nullptr;
  // Dating the base an hour back puts the initial 0 in changed_at_ well before the first change,
  // so cells that never changed pass the test in ready at once.
  if (!base_) base_ = now - std::chrono::hours(1);
  const nanoseconds elapsed = now - *base_;
  ++changes_;
  // With more than half the cells changed, the pass and its pending tiles are dropped. Otherwise
  // they stay, and pick weeds out the outdated tiles.
  if (cells == nullptr || 2 * cells->Count() > all) Stop();
  if (cells != nullptr) {
    dirty_ |= *cells;
    stale_ |= *cells & held_;
    // Lets a later pass read the new pixels even while an old tile of these cells still waits.
    queued_.Subtract(*cells);
    const auto words = cells->Words();
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        changed_at_[i] = elapsed;
        changed_in_[i] = changes_;
      }
    }
  } else {
    dirty_.Fill();
    stale_ |= held_;
    std::fill(changed_at_.begin(), changed_at_.end(), elapsed);
    std::fill(changed_in_.begin(), changed_in_.end(), changes_);
  }
}

void Refiner::Spend(std::int64_t bytes, base::SteadyTime now) {
  if (grid_.Cells() == 0) return;
  bucket_.fill(now);
  // The balance may go below zero, but the debt ends at one burst: with a burst of 163840,
  // charging 1000000 to a balance of 100000 leaves -163840.
  bucket_.have_ = std::max(bucket_.have_ - static_cast<double>(bytes), -bucket_.Burst);
}

std::optional<proto::ExactClear> Refiner::BeforeMain(std::uint64_t generation,
                                                     std::uint64_t source_seq) {
  if (grid_.Cells() == 0 || !(stale_ & held_).Any()) return std::nullopt;
  proto::ExactClear clear;
  clear.Generation = generation;
  clear.SourceSeq = source_seq;
  clear.Cells = stale_.ToBytes();
  held_.Subtract(stale_);
  stale_.Clear();
  return clear;
}

void Refiner::Acknowledge(std::uint64_t seq) {
  std::uint64_t cur = acked_.load();
  // Only ever raises acked_. A failed exchange reloads cur, so with 7 stored a late 5 ends the
  // loop, and of two racing calls the higher number stays.
  while (seq > cur && !acked_.compare_exchange_weak(cur, seq)) {
  }
}

// Drops unread and pending tiles alike. Clearing queued_ is what lets their cells, still dirty,
// enter a later pass; cells already sent stay in held_.
void Refiner::Stop() {
  if (pass_) {
    pass_->State->Cancel.store(true);
    pass_.reset();
  }
  pending_.clear();
  age_credit_ = 0;
  queued_.Clear();
}

std::uint32_t Refiner::Left() const {
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(dirty_.Count(), std::numeric_limits<std::uint32_t>::max()));
}

void Refiner::Settle() {
  if (pass_) pass_->Batch.Wait();
}

template <class F>
void Refiner::eachCell(const Run& run, F&& f) const {
  const std::int64_t cols = grid_.Cols();
  for (int y = run.Y; y < run.Y + run.H; ++y) {
    for (int x = run.X; x < run.X + run.W; ++x) f(static_cast<std::size_t>(y * cols + x));
  }
}

bool Refiner::near(const Run& run) const {
  if (!pointer_ok_) return false;
  // The distance is the larger of the two axes, 0 inside the run. For columns 4 to 7 and a pointer
  // in the same rows, column 9 is near (2) and column 10 is not (3).
  return std::max(distance(pointer_.X, run.X, run.X + run.W - 1),
                  distance(pointer_.Y, run.Y, run.Y + run.H - 1)) < kNearCells;
}

nanoseconds Refiner::lastChange(const Run& run) const {
  nanoseconds last{0};
  eachCell(run, [&](std::size_t i) { last = std::max(last, changed_at_[i]); });
  return last;
}

Set Refiner::ready(base::SteadyTime now) const {
  Set r = dirty_;
  r.Subtract(queued_);
  if (!base_) return r;  // nothing changed yet: every cell counts as still
  // A cell that last changed at 5.0 s becomes ready at 5.2 s, when the limit reaches 5.0.
  const nanoseconds limit = (now - *base_) - kStill;
  for (std::int64_t i = 0; i < r.Size(); ++i) {
    if (r.Has(i) && changed_at_[static_cast<std::size_t>(i)] > limit) r.Remove(i);
  }
  return r;
}

base::Status Refiner::begin(Set ready, bool busy, const PixelReader& read) {
  auto [b, ok] = grid_.Bounds(ready);
  if (!ok) return base::Ok();
  if (busy && b.H > kBusyRows) {
    // While the picture moves, refine one band of rows, around the pointer
    // when it is known.
    int from = b.Y;
    // Starts two rows above the pointer but stays within the bounds: with ready rows 0 to 16, a
    // pointer in row 10 gives rows 8 to 11, and one in row 16 gives 13 to 16.
    if (pointer_ok_) from = std::min(std::max(b.Y, pointer_.Y - 2), b.Y + b.H - kBusyRows);
    const std::int64_t cols = grid_.Cols();
    auto band = [&](int first) {
      Set s = grid_.Empty();
      for (int y = first; y < first + kBusyRows; ++y) {
        for (int x = 0; x < cols; ++x) {
          if (ready.Has(y * cols + x)) s.Add(y * cols + x);
        }
      }
      return s;
    };
    Set cut = band(from);
    if (!cut.Any()) cut = band(b.Y);
    ready = std::move(cut);
    b = grid_.Bounds(ready).first;
  }

  const Rect r = grid_.Pixels(b);
  auto state = std::make_shared<PassState>(static_cast<std::size_t>(ready.Count()) + 8);
  state->Pixels.resize(static_cast<std::size_t>(r.Dx()) * static_cast<std::size_t>(r.Dy()) * 4);
  // Comes before the cells are marked in queued_, so that after a failed read they stay ready for
  // another try.
  QUARN_RETURN_IF_ERROR(read(r, state->Pixels));

  queued_ |= ready;
  // Runs near the pointer first, then the latest changed; row order between
  // equals.
  struct Keyed {
    exact::Run Run;
    bool Near;
    nanoseconds Changed;
    std::size_t Index;
  };
  std::vector<Keyed> keyed;
  for (const Run& run : grid_.Runs(ready)) {
    keyed.push_back({run, near(run), lastChange(run), keyed.size()});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    if (x.Near != y.Near) return x.Near;
    if (x.Changed != y.Changed) return x.Changed > y.Changed;
    return x.Index < y.Index;
  });
  std::vector<Run> runs;
  for (const Keyed& k : keyed) runs.push_back(k.Run);

  state->Grid = grid_;
  state->Stride = r.Dx() * 4;
  state->OriginX = r.MinX;
  state->OriginY = r.MinY;
  state->Runs = std::move(runs);
  state->Encode = encode_;
  // Ties the tiles to the pixels just read: a later change gives its cells a higher number in
  // changed_in_, which pick compares with this one.
  state->Read = changes_;
  const int n = std::min<int>(workers_, static_cast<int>(state->Runs.size()));
  // Must be set before the tasks start, or a worker that finishes early would count down from 0
  // and the close would be missed.
  state->Active.store(n);
  auto batch = pool_.Run(static_cast<std::size_t>(n), [state](std::size_t) { state->Work(); });
  if (!batch) {
    Stop();
    return base::Fail(batch.error());
  }
  pass_ = std::make_unique<Pass>(Pass{std::move(state), std::move(*batch)});
  return base::Ok();
}

base::Status Refiner::collect() {
  while (pass_) {
    base::Chan<RefineTile>& tiles = pass_->State->Tiles;
    // Closed is read first: once closed, an empty channel stays empty.
    const bool closed = tiles.Closed();
    std::optional<RefineTile> e = tiles.TryRecv();
    if (!e) {
      if (closed) pass_.reset();
      break;
    }
    if (e->Err) {
      base::Error err = *e->Err;
      Stop();
      return base::Fail(err);
    }
    // Must come before lastChange, which indexes changed_at_ by the tile's cells without a check.
    if (!grid_.Fits(e->Tile.Run)) {
      Stop();
      return base::Fail(ErrTileOffRun);
    }
    e->Changed = lastChange(e->Tile.Run);
    e->Order = ++order_;
    pending_.push_back(std::move(*e));
  }
  return base::Ok();
}

// Near the pointer goes first, then PNG before other kinds, then the latest change. Order is
// unique, so two tiles never tie.
bool Refiner::first(const RefineTile& a, const RefineTile& b) const {
  if (pointer_ok_) {
    const bool na = near(a.Tile.Run), nb = near(b.Tile.Run);
    if (na != nb) return na;
  }
  if (a.Tile.Kind != b.Tile.Kind) return a.Tile.Kind == Kind::kPNG;
  if (a.Changed != b.Changed) return a.Changed > b.Changed;
  return a.Order < b.Order;
}

std::optional<Refiner::Pick> Refiner::pick() {
  // A tile whose cells changed after its pixels were read is outdated; its
  // unchanged cells may become ready again.
  std::erase_if(pending_, [&](const RefineTile& t) {
    bool outdated = false;
    eachCell(t.Tile.Run, [&](std::size_t i) { outdated = outdated || changed_in_[i] > t.Read; });
    if (outdated) {
      // Frees only the unchanged cells. Changed already took the others out of queued_, and a
      // newer pass may have queued them again, a mark that must stay.
      eachCell(t.Tile.Run, [&](std::size_t i) {
        if (changed_in_[i] <= t.Read) queued_.Remove(static_cast<std::int64_t>(i));
      });
    }
    return outdated;
  });
  if (pending_.empty()) {
    age_credit_ = 0;
    return std::nullopt;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < pending_.size(); ++i) {
    if (first(pending_[i], pending_[best])) best = i;
  }
  // Credit earned by overtaking lets the oldest tile go at last.
  if (best != 0 && age_credit_ >= static_cast<std::int64_t>(pending_[0].Tile.Data.size())) {
    return Pick{0, true};
  }
  return Pick{best, false};
}

// Takes what the workers have finished without waiting for the rest, and starts a pass only when
// none is left. Tiles that a limit holds back stay in pending_ for a later call.
base::Status Refiner::Pump(base::SteadyTime now, bool busy, std::uint64_t generation,
                           std::uint64_t source_seq, const PixelReader& read,
                           const TileSender& send) {
  if (grid_.Cells() == 0) return base::Ok();
  QUARN_RETURN_IF_ERROR(collect());
  if (!pass_) {
    Set r = ready(now);
    if (r.Any()) QUARN_RETURN_IF_ERROR(begin(std::move(r), busy, read));
  }
  for (;;) {
    QUARN_RETURN_IF_ERROR(collect());
    const std::optional<Pick> p = pick();
    if (!p) break;

    const std::uint64_t acked = acked_.load();
    while (!flight_.empty() && flight_.front().Seq <= acked) flight_.pop_front();
    std::int64_t in_flight = 0;
    for (const Flight& f : flight_) in_flight += f.Size;
    const auto size = static_cast<std::int64_t>(pending_[p->Index].Tile.Data.size());
    // With nothing in flight one tile of any size may go.
    if (in_flight > 0 && (busy || in_flight + size > flight_limit_)) break;
    // Asked last, so that a tile held back by the flight limit uses up no budget.
    if (!bucket_.Take(size, now)) break;

    RefineTile t = std::move(pending_[p->Index]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(p->Index));
    if (p->Aged) {
      age_credit_ -= size;
    } else if (p->Index != 0) {
      age_credit_ += size / 3;
    } else {
      age_credit_ = 0;
    }
    eachCell(t.Tile.Run, [&](std::size_t i) {
      const auto cell = static_cast<std::int64_t>(i);
      dirty_.Remove(cell);
      held_.Add(cell);
      queued_.Remove(cell);
    });
    ++seq_;
    flight_.push_back(Flight{seq_, size});
    ++stats_.Tiles;
    stats_.Bytes += static_cast<std::uint64_t>(size);
    if (t.Tile.Kind == Kind::kJPEG) {
      ++stats_.PhotoTiles;
      stats_.PhotoBytes += static_cast<std::uint64_t>(size);
    }
    const Run& run = t.Tile.Run;
    proto::ExactTile msg;
    msg.Generation = generation;
    msg.SourceSeq = source_seq;
    msg.Seq = seq_;
    msg.X = static_cast<std::uint16_t>(run.X);
    msg.Y = static_cast<std::uint16_t>(run.Y);
    msg.W = static_cast<std::uint16_t>(run.W);
    msg.H = static_cast<std::uint16_t>(run.H);
    msg.Kind = static_cast<std::uint8_t>(t.Tile.Kind);
    // Counted after this tile's cells left dirty_, so the tile that completes the picture carries
    // 0.
    msg.Left = Left();
    msg.Data = std::move(t.Tile.Data);
    QUARN_RETURN_IF_ERROR(send(msg));
  }
  return base::Ok();
}

}  // namespace quarn::exact
