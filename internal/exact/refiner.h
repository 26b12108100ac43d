// The sending side of lossless refinement: it keeps per-cell state over the
// grid, notices cells that stayed still for 200 ms, encodes them on worker
// threads and sends the tiles in a chosen order, paced by a token bucket
// shared with the main video and by a limit on unacknowledged bytes. The
// worker threads live as long as the Refiner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/worker_pool.h"
#include "internal/exact/bucket.h"
#include "internal/exact/cell_set.h"
#include "internal/exact/grid.h"
#include "internal/proto/message.h"
#include "internal/proto/video_control.h"

namespace quarn::exact {

// Fills buf, exactly rect.Dx() x rect.Dy() x 4 bytes, with the picture's
// pixels of rect: blue, green, red, ignored; rows packed.
using PixelReader = std::function<base::Status(const Rect& rect, std::span<std::uint8_t> buf)>;
// Sends one message (a proto::ExactTile) on the session.
using TileSender = std::function<base::Status(const proto::Message& msg)>;
// Encodes one run of a pass; called on worker threads.
using RunEncoder = std::function<base::Result<std::vector<Tile>>(
    const Grid& grid, base::ByteView pixels, int stride, int origin_x, int origin_y,
    const Run& run)>;

struct RefinerOptions {
  base::Clock* Clock = nullptr;  // the real clock when null
  RunEncoder Encode;             // Grid::EncodeRun when empty
  int Workers = 0;               // encoding threads; 0: half the processors, 1 to 4
};

struct RefinerStats {
  std::uint64_t Tiles = 0;
  std::uint64_t Bytes = 0;
  std::uint64_t PhotoTiles = 0;  // of them, JPEG tiles
  std::uint64_t PhotoBytes = 0;
};

// Owned by one thread; only Acknowledge may be called from others.
// Expected order: ContinueFrom, Reset; per local frame SetPointer and
// Changed, BeforeMain (its ExactClear goes before the main frame), the main
// frame, Spend with its size; Pump whenever the sender is idle; Acknowledge
// for each ExactAck; Stop at the end.
class Refiner {
 public:
  explicit Refiner(RefinerOptions options = {});
  ~Refiner();
  Refiner(const Refiner&) = delete;
  Refiner& operator=(const Refiner&) = delete;

  // Tile numbers continue after n, the highest one used on the session.
  void ContinueFrom(std::uint64_t n);
  // A new grid, every cell dirty, pacing for kbps. The bucket's tokens, the
  // tile numbers and the counters carry over.
  void Reset(Grid grid, std::uint32_t kbps);
  void SetPointer(bool visible, int x, int y);
  // A change of the cells in the set, or of everything when cells is null
  // (or of another size). A change of more than half the cells cancels the
  // running pass.
  void Changed(const Set* cells, base::SteadyTime now);
  void Changed(const Set* cells) { Changed(cells, clock_->Now()); }
  // Charges main video bytes to the shared bucket.
  void Spend(std::int64_t bytes, base::SteadyTime now);
  void Spend(std::int64_t bytes) { Spend(bytes, clock_->Now()); }
  // The held cells that changed, to be cleared on the receiver before the
  // next main frame; none when there are none.
  std::optional<proto::ExactClear> BeforeMain(std::uint64_t generation, std::uint64_t source_seq);
  // Collects encoded tiles, starts a pass when cells are ready and none
  // runs, and sends what pacing allows. Errors of the reader, the encoder
  // and send are returned.
  base::Status Pump(base::SteadyTime now, bool busy, std::uint64_t generation,
                    std::uint64_t source_seq, const PixelReader& read, const TileSender& send);
  base::Status Pump(bool busy, std::uint64_t generation, std::uint64_t source_seq,
                    const PixelReader& read, const TileSender& send) {
    return Pump(clock_->Now(), busy, generation, source_seq, read, send);
  }
  // Raises the acknowledged tile number; never lowers it. Any thread.
  void Acknowledge(std::uint64_t seq);
  // Cancels the running pass and drops every encoded tile.
  void Stop();
  // Cells still to refine.
  std::uint32_t Left() const;

  std::uint64_t Acked() const { return acked_.load(); }
  std::uint64_t Seq() const { return seq_; }
  RefinerStats Stats() const { return stats_; }
  // Whether a pass exists: from its start until Pump collects its end.
  bool Encoding() const { return pass_ != nullptr; }
  // Encoded tiles waiting to be sent.
  std::size_t Pending() const { return pending_.size(); }
  // Waits until the running pass's workers have finished.
  void Settle();

 private:
  struct PassState;
  struct Pass;
  struct RefineTile {
    exact::Tile Tile;
    std::uint64_t Read = 0;  // value of changes_ when its pass began
    std::chrono::nanoseconds Changed{0};
    std::uint64_t Order = 0;
    std::optional<base::Error> Err;
  };
  struct Flight {
    std::uint64_t Seq = 0;
    std::int64_t Size = 0;
  };
  struct Pick {
    std::size_t Index = 0;
    bool Aged = false;
  };

  Set ready(base::SteadyTime now) const;
  base::Status begin(Set ready, bool busy, const PixelReader& read);
  base::Status collect();
  std::optional<Pick> pick();
  bool first(const RefineTile& a, const RefineTile& b) const;
  bool near(const Run& run) const;
  std::chrono::nanoseconds lastChange(const Run& run) const;
  template <class F>
  void eachCell(const Run& run, F&& f) const;

  base::Clock* clock_;
  RunEncoder encode_;
  int workers_;

  Grid grid_;
  Set dirty_;
  Set held_;
  Set stale_;
  Set queued_;
  std::vector<std::chrono::nanoseconds> changed_at_;
  std::optional<base::SteadyTime> base_;
  std::uint64_t changes_ = 0;
  std::vector<std::uint64_t> changed_in_;
  Point pointer_;
  bool pointer_ok_ = false;
  Bucket bucket_;
  std::int64_t flight_limit_ = 0;
  std::deque<Flight> flight_;
  std::uint64_t seq_ = 0;
  std::atomic<std::uint64_t> acked_{0};
  std::unique_ptr<Pass> pass_;
  std::vector<RefineTile> pending_;
  std::uint64_t order_ = 0;
  std::int64_t age_credit_ = 0;
  RefinerStats stats_;
  // Last, so that it ends first: its destructor lets the tasks of cancelled
  // passes finish their run and joins the threads.
  base::WorkerPool pool_;
};

}  // namespace quarn::exact
