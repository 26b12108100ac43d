// The receiving side of lossless refinement: the video reader checks each
// tile and clear against the generation's grid and queues a job; the
// refinement worker decodes tiles off the video reader, acknowledges each
// one, and queues ops for the window, which applies those of the frame it
// shows.
#include <chrono>
#include <limits>
#include <memory>

#include "client/internal/viewer/connection.h"
#include "client/internal/viewer/refinement_internal.h"
#include "internal/exact/decode.h"

namespace quarn::viewer {

namespace {

constexpr std::int64_t kMaxTileCells = 32;
// Within this time of the last main frame the window redraws for the video
// anyway; tiles then wake it at most once in this time.
constexpr std::chrono::nanoseconds kExactWake = std::chrono::milliseconds(50);

const base::Error kEmptyPicture{"exact pixels for an empty picture"};

std::int64_t wallNanos(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Wall().time_since_epoch())
      .count();
}

}  // namespace

namespace internal {

base::Result<exact::Op> exactTileOp(const exact::Grid& grid, std::uint64_t& last_seq,
                                    const proto::ExactTile& tile) {
  const exact::Run run{tile.X, tile.Y, tile.W, tile.H};
  // Fits checks each side on its own; the 16-bit sides cannot overflow the
  // product.
  if (grid.Cells() == 0 || !grid.Fits(run) ||
      std::int64_t{tile.W} * std::int64_t{tile.H} > kMaxTileCells ||
      last_seq == std::numeric_limits<std::uint64_t>::max() || tile.Seq != last_seq + 1) {
    return base::Fail(proto::ErrInvalidExactTile);
  }
  last_seq = tile.Seq;
  exact::Op op;
  op.Generation = tile.Generation;
  op.Source = tile.SourceSeq;
  op.Run = run;
  op.Grid = grid;
  return op;
}

base::Status decodeExactTile(exact::Op& op, const proto::ExactTile& tile) {
  const exact::Rect r = op.Grid.Pixels(op.Run);
  QUARN_ASSIGN_OR_RETURN(op.Pixels, exact::Decode(tile.Data.View(), tile.Kind, r.Dx(), r.Dy()));
  return base::Ok();
}

}  // namespace internal

base::Status Connection::exactQueue(ExactJob job) {
  return exact_jobs_.Send(session_->Context, std::make_unique<ExactJob>(std::move(job)));
}

base::Status Connection::exactWork() {
  const base::Context& ctx = session_->Context;
  for (;;) {
    base::Result<std::unique_ptr<ExactJob>> next = exact_jobs_.Recv(ctx);
    if (!next) return base::Ok();  // the session ended
    const std::unique_ptr<ExactJob>& job = *next;
    std::uint64_t bytes = 0;
    bool photo = false;
    std::uint32_t left = 0;
    if (job->Tile) {
      const proto::ExactTile& tile = *job->Tile;
      QUARN_RETURN_IF_ERROR(internal::decodeExactTile(job->Op, tile));
      proto::ExactAck ack;
      ack.Generation = tile.Generation;
      ack.Seq = tile.Seq;
      QUARN_RETURN_IF_ERROR(session_->Control->Send(ack));
      bytes = tile.Data.size();
      photo = tile.Kind == proto::ExactTile::kJPEG;
      left = tile.Left;
    }
    const bool tile = job->Tile.has_value();
    exact_ops_.Push(std::move(job->Op));
    if (tile) {
      std::lock_guard lock(mu_);
      ++stats_.ExactTiles;
      stats_.ExactBytes += bytes;
      stats_.ExactLeft = left;
      if (photo) {
        ++stats_.ExactPhotoTiles;
        stats_.ExactPhotoBytes += bytes;
      }
    }
    exactShow();
  }
}

void Connection::exactShow() {
  if (wallNanos(clock_) - last_main_.load() >= kExactWake.count()) {
    // The main video is still: nothing else would make the window redraw.
    invalidate_();
    return;
  }
  if (exact_later_.exchange(true)) return;
  exact_timer_ = clock_.After(kExactWake, [this] {
    exact_later_.store(false);
    if (exact_ops_.Waiting()) invalidate_();
  });
}

base::Status Connection::exactBegin(ExactState& es, const proto::VideoConfig& c) {
  exact::Grid grid;
  if (c.Exact) {
    grid = exact::Grid{c.VisibleWidth, c.VisibleHeight};
    if (grid.Cells() == 0) return base::Fail(kEmptyPicture);
  }
  es.Grid = grid;
  {
    std::lock_guard lock(mu_);
    stats_.ExactTiles = stats_.ExactBytes = 0;
    stats_.ExactPhotoTiles = stats_.ExactPhotoBytes = 0;
    stats_.ExactLeft = static_cast<std::uint64_t>(grid.Cells());
  }
  ExactJob job;
  job.Op.Generation = c.Generation;
  job.Op.Reset = true;
  job.Op.Grid = grid;
  if (c.Exact) job.Op.Origin = exact::OpOrigin{c.VisibleX, c.VisibleY};
  return exactQueue(std::move(job));
}

base::Status Connection::exactTile(ExactState& es, const proto::ExactTile& tile) {
  QUARN_ASSIGN_OR_RETURN(exact::Op op, internal::exactTileOp(es.Grid, es.Seq, tile));
  return exactQueue(ExactJob{std::move(op), tile});
}

base::Status Connection::exactClear(ExactState& es, const proto::ExactClear& clear) {
  if (es.Grid.Cells() == 0) return base::Fail(proto::ErrInvalidExactClear);
  base::Result<exact::Set> set = exact::SetFromBytes(clear.Cells.View(), es.Grid.Cells());
  if (!set) return base::Fail(proto::ErrInvalidExactClear);
  {
    std::lock_guard lock(mu_);
    stats_.ExactLeft += static_cast<std::uint64_t>(set->Count());
  }
  ExactJob job;
  job.Op.Generation = clear.Generation;
  job.Op.Source = clear.SourceSeq;
  job.Op.Clear = std::move(*set);
  return exactQueue(std::move(job));
}

}  // namespace quarn::viewer
