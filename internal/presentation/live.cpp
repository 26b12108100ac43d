// The live screen share: one job of mode "live" whose frames come from a
// host's capture source, paced one packet at a time by the packet flight,
// with lossless refinement of still regions while both ends can.

#include "internal/presentation/live.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/wait.h"
#include "internal/exact/refiner.h"
#include "internal/presentation/alarm_internal.h"
#include "internal/presentation/sender.h"
#include "internal/presentation/sender_internal.h"

namespace quarn::presentation {

namespace {

using namespace std::chrono_literals;

const base::Logger kShareLog{"SHARE"};

constexpr std::chrono::milliseconds kSharePoll = 250ms;
// The longest idle() waits, so that the loop comes back to look at the cover and the reopen time.
constexpr std::chrono::milliseconds kShareIdleWake = 250ms;
// The shorter wait while the refiner still has cells left, so tiles go on between frames.
constexpr std::chrono::milliseconds kShareRefineWake = 20ms;
constexpr std::chrono::milliseconds kShareChangedRecently = 200ms;
// Waits between failed openings double from here: 100, 200, 400, 800, 1600, then 2000 ms each
// time.
constexpr std::chrono::milliseconds kShareFirstBackoff = 100ms;
constexpr std::chrono::milliseconds kShareMaxBackoff = 2s;
constexpr std::chrono::milliseconds kShareReopenAfterTitle = 1s;

constexpr std::string_view kShareNoRefineHere =
    "Video only: sharing from this computer does not refine a still picture yet";
constexpr std::string_view kShareNoRefineThere =
    "Video only: the agent there does not refine a shared screen yet";
// The agent's refusal of a codec it has no decoder for.
constexpr std::string_view kShareCannotDecode = "Windows cannot decode";
constexpr std::string_view kSharePausedSuffix = " · paused";

const base::Error ErrShareEmptyPicture{"the picture is empty"};
const base::Error ErrShareNoSource{"the shared screen could not be opened"};
const base::Error ErrShareNoReadBack{"the source does not read its picture back"};

Result shareStopped() { return Result{.Status = "stopped"}; }
Result shareDisconnected() { return Result{.Status = "disconnected", .Code = kCodeDisconnected}; }

}  // namespace

// The share's working record, owned by its thread; only the job record and
// the Refiner it points to are shared with other threads.
class LiveShare {
 public:
  LiveShare(Sender& sender, LiveOpener opener, std::string name, std::uint8_t screen)
      : sender_(sender), opener_(std::move(opener)), name_(std::move(name)), screen_(screen) {}
  LiveShare(const LiveShare&) = delete;
  LiveShare& operator=(const LiveShare&) = delete;

  // Opens the source and begins the job, sends the first outcome to `first`
  // and then runs the share until it ends.
  void Start(const base::Context& ctx, bool fullscreen, base::Chan<Result>& first);

 private:
  using Job = Sender::Job;
  struct Refinability {
    std::optional<exact::Grid> Grid;
    std::string Reason;  // why not, when there is no grid
  };

  std::expected<Job, Result> begin(const base::Context& ctx, const LiveFormat& format,
                                   bool fullscreen, const Job& previous, bool exact);
  Refinability canRefine(LiveSource& source);
  void refineBegin(const Refinability& how, LiveSource& source);
  void refineEnd();
  Result run(const base::Context& ctx);
  Result loop(const base::Context& ctx);
  std::optional<Result> idle(const base::Context& ctx);
  base::Status sendFrame(const LiveFrame& frame);
  std::optional<Result> reopen(const base::Context& ctx);
  void reset();
  base::Status title();
  void change(PlaybackChange& change);
  void updateState();
  base::Status pump();
  void takeChanges();
  base::Status sendTile(const proto::Message& message);
  base::Status prime();
  void closeSource();
  bool jobEnded() { return sender_.ended(job_); }
  base::SteadyTime now() { return sender_.clock_->Now(); }

  Sender& sender_;
  LiveOpener opener_;
  // Passed to the opener; true after the agent refused the first codec, and kept for later
  // reopenings.
  bool fallback_ = false;

  Job job_;
  std::unique_ptr<LiveSource> source_;  // none while reopening
  LiveFormat format_;

  std::string name_;
  std::uint8_t screen_ = 0;

  bool paused_ = false;
  bool covered_ = false;
  bool primed_ = false;
  bool title_paused_ = false;

  std::optional<base::SteadyTime> polled_;
  base::SteadyTime reopen_at_{};
  std::chrono::nanoseconds backoff_ = kShareFirstBackoff;
  // Holds reopening back until title() has sent the paused title.
  bool await_title_ = false;

  std::shared_ptr<exact::Refiner> refine_;
  std::string note_;
  bool agent_refines_ = false;
  // Set when reading the picture back failed; refinement then rests until a source is opened
  // again.
  bool refine_off_ = false;

  std::uint64_t last_at_ = 0;
  // False until a frame has gone out since refineBegin or reset; no tile leaves before that.
  bool main_sent_ = false;
  std::optional<base::SteadyTime> changed_at_;
};

// Tries twice at most. Each way out has put one result into `first`, which Live needs because it
// waits there without a time limit. The retry with the fallback happens only when the agent
// refused a codec other than H.264; on the second attempt the refusal is reported.
void LiveShare::Start(const base::Context& ctx, bool fullscreen, base::Chan<Result>& first) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    fallback_ = attempt == 1;
    auto opened = opener_(fallback_);
    if (!opened || !*opened) {
      (void)first.TrySend(failure(opened ? ErrShareNoSource : opened.error()));
      return;
    }
    std::unique_ptr<LiveSource> source = std::move(*opened);
    const LiveFormat format = source->Format();
    const Refinability how = canRefine(*source);
    auto job = begin(ctx, format, fullscreen, nullptr, how.Grid.has_value());
    if (!job) {
      source->Close();
      if (attempt == 0 && format.Codec != proto::Codec::kH264 &&
          job.error().Error.starts_with(kShareCannotDecode)) {
        continue;
      }
      (void)first.TrySend(job.error());
      return;
    }
    job_ = std::move(*job);
    source_ = std::move(source);
    format_ = format;
    refineBegin(how, *source_);
    updateState();
    (void)first.TrySend(Result{.Status = "sharing", .Name = name_});
    // Under the session's context: the share outlives the call that began it.
    Result r = run(sender_.ctx_);
    // A result with any other code, such as the one for a lost connection, skips both steps.
    if (r.Code == kCodeError) {
      sender_.keepFailure(job_, r);
      sender_.stopMedia(job_);
    }
    return;
  }
}

// Asks the agent to play a live stream and blocks until a ready result arrives, the job ends or
// the context does. It also sets agent_refines_, which refineBegin reads, so that call must come
// after this one. `previous` is the job being replaced, null for the first.
std::expected<Sender::Job, Result> LiveShare::begin(const base::Context& ctx,
                                                    const LiveFormat& format, bool fullscreen,
                                                    const Job& previous, bool exact) {
  proto::AIPresentation play;
  play.Operation = "play";
  play.Generation = 1;
  play.Screen = screen_;
  play.Fullscreen = fullscreen;
  play.Codec = static_cast<std::uint8_t>(format.Codec);
  play.Width = format.Width;
  play.Height = format.Height;
  play.VisibleWidth = format.VisibleWidth;
  play.VisibleHeight = format.VisibleHeight;
  play.Name = name_;
  play.Live = true;
  play.Exact = exact;
  auto job = sender_.beginReplacing(std::move(play), "live", previous, nullptr);
  if (!job) {
    if (base::Is(job.error(), ErrPresentationStopped)) return std::unexpected(shareStopped());
    return std::unexpected(failure(job.error()));
  }
  base::DoneOf ctx_done(ctx), done((*job)->Done);
  base::RecvOf ready((*job)->Ready);
  for (;;) {
    // The case numbers follow the list's order; a result other than ready makes the loop wait
    // again.
    switch (base::WaitAny({&ctx_done, &done, &ready})) {
      case 0:
        sender_.stopMedia(*job);
        return std::unexpected(failure(*ctx.Err()));
      case 1:
        return std::unexpected(sender_.finalResult(*job));
      default:
        if (ready.Value && ready.Value->Status == "ready") {
          agent_refines_ = exact && ready.Value->Exact;
          return *job;
        }
    }
  }
}

LiveShare::Refinability LiveShare::canRefine(LiveSource& source) {
  if (auto* refiner = dynamic_cast<LiveRefiner*>(&source)) {
    base::Result<exact::Grid> grid = refiner->Refinable();
    if (grid && grid->Cells() == 0) grid = base::Fail(ErrShareEmptyPicture);
    if (grid) return {*grid, ""};
    kShareLog.Printf("no refinement: {}", grid.error());
  }
  return {std::nullopt, std::string(kShareNoRefineHere)};
}

void LiveShare::refineBegin(const Refinability& how, LiveSource& source) {
  refineEnd();
  note_ = how.Reason;
  main_sent_ = false;
  refine_off_ = false;
  // This computer's own reason wins; the agent's is shown only when the source could refine.
  if (note_.empty() && !agent_refines_) note_ = kShareNoRefineThere;
  if (!note_.empty() || !how.Grid) {
    kShareLog.Printf("{}", note_);
    return;
  }
  auto refiner = std::make_shared<exact::Refiner>(exact::RefinerOptions{.Clock = sender_.clock_});
  std::uint64_t from = 0;
  {
    // The tile number lives in the Sender and outlasts the job, so numbering goes on across
    // refiners: after tile 57 the new one starts at 58. The refiner gets its number before the job
    // record makes it visible to other threads.
    std::lock_guard lock(sender_.mu_);
    from = sender_.exact_seq_;
    refiner->ContinueFrom(from);
    job_->Refine = refiner;
  }
  // canRefine gave a grid, so the source reads back.
  const std::uint32_t kbps = dynamic_cast<LiveRefiner&>(source).BitrateKbps();
  refiner->Reset(*how.Grid, kbps);
  refine_ = std::move(refiner);
  kShareLog.Printf("refining {}×{} at {} kbit/s, tiles from {}", how.Grid->Width, how.Grid->Height,
                   kbps, from + 1);
}

void LiveShare::refineEnd() {
  if (!refine_) return;
  refine_->Stop();
  const exact::RefinerStats stats = refine_->Stats();
  kShareLog.Printf("refined: {} tiles, {} bytes (photo {} tiles, {} bytes), {} cells left",
                   stats.Tiles, stats.Bytes, stats.PhotoTiles, stats.PhotoBytes, refine_->Left());
  // The job keeps its pointer: late acknowledgements land there harmlessly.
  refine_.reset();
}

Result LiveShare::run(const base::Context& ctx) {
  Result r = loop(ctx);
  closeSource();
  refineEnd();
  job_->Flight.Clear();
  return r;
}

// Each pass takes at most one change, reopens the source if its time has come, publishes state and
// title, and then either waits in idle() or asks for a frame. A frame is fetched only when the
// flight is empty, so no frames pile up behind a slow agent.
Result LiveShare::loop(const base::Context& ctx) {
  for (;;) {
    // Looked at first, so a pending change is answered before a cancelled context or an ended job
    // is noticed.
    if (auto c = job_->Changes.TryRecv()) {
      change(**c);
    } else if (ctx.Done()) {
      return failure(*ctx.Err());
    } else if (job_->Done.Done()) {
      return sender_.finalResult(job_);
    }
    if (!source_ && !await_title_ && now() >= reopen_at_) {
      if (auto r = reopen(ctx)) return *r;
    }
    if (source_ && (!polled_ || now() - *polled_ >= kSharePoll)) {
      covered_ = source_->Covered();
      polled_ = now();
    }
    updateState();
    if (!title()) return shareDisconnected();
    if (paused_ || covered_ || !source_ || job_->Flight.Busy() || jobEnded()) {
      if (auto r = idle(ctx)) return *r;
      continue;
    }
    auto next = source_->Next();
    if (!next) {
      if (base::Is(next.error(), ErrCaptureAnew)) {
        reset();
        continue;
      }
      return failure(next.error());
    }
    // The refiner must learn what changed before this pass sends a tile, or it would work from an
    // outdated picture.
    takeChanges();
    base::Status st = *next ? sendFrame(**next) : pump();
    if (!st) return failure(st.error());
  }
}

std::optional<Result> LiveShare::idle(const base::Context& ctx) {
  if (auto st = pump(); !st) return failure(st.error());
  base::Clock& clock = *sender_.clock_;
  ClockAlarm tick(clock, kShareIdleWake);
  std::optional<ClockAlarm> quick;
  if (refine_ && refine_->Left() > 0 && main_sent_ && !refine_off_) {
    quick.emplace(clock, kShareRefineWake);
  }
  base::RecvOf ready(job_->Ready);
  base::RecvOf changes(job_->Changes);
  std::optional<base::DoneOf> deadline;
  if (const base::Context* d = job_->Flight.Deadline()) deadline.emplace(*d);
  base::DoneOf ctx_done(ctx), job_done(job_->Done), tick_done(tick.Fired());
  std::optional<base::DoneOf> quick_done;
  if (quick) quick_done.emplace(quick->Fired());
  if (sender_.live_idle_) sender_.live_idle_(*job_);
  // An absent wait stays in the list as nullptr, so the case numbers below do not shift: 2 is the
  // deadline whether or not there is one.
  switch (base::WaitAny({&ready, &changes, deadline ? &*deadline : nullptr, &ctx_done, &job_done,
                         &tick_done, quick_done ? &*quick_done : nullptr})) {
    case 0:
      if (!ready.Value) break;
      // Clearing the flight drops the rest of the packet rather than sending it for an ended job.
      if (jobEnded()) {
        job_->Flight.Clear();
        break;
      }
      if (auto st = job_->Flight.Acknowledge(sender_.send_); !st) return failure(st.error());
      // The acknowledgement may have let the last chunk out, which is when prime has its turn.
      if (auto st = prime(); !st) return failure(st.error());
      break;
    case 1:
      if (changes.Value) change(**changes.Value);
      break;
    case 2:
      if (jobEnded()) return sender_.wait(ctx, job_);
      return failure(ErrTooSlow);
    // The loop checks the context and the job at the top of its next pass; the alarms only serve
    // to get there.
    default:
      break;
  }
  return std::nullopt;
}

base::Status LiveShare::sendFrame(const LiveFrame& frame) {
  if (refine_) {
    if (auto clear = refine_->BeforeMain(job_->ID, frame.AtMicros)) {
      QUARN_RETURN_IF_ERROR(sender_.send_(*clear));
    }
  }
  proto::AIPresentation packet;
  packet.Operation = "packet";
  packet.Generation = 1;
  packet.ID = job_->ID;
  packet.Data = frame.Data;
  packet.AtMicros = frame.AtMicros;
  packet.Keyframe = frame.Keyframe;
  QUARN_RETURN_IF_ERROR(job_->Flight.Start(sender_.send_, std::move(packet)));
  if (refine_) {
    refine_->Spend(static_cast<std::int64_t>(frame.Data.size()));
    last_at_ = frame.AtMicros;
    main_sent_ = true;
  }
  QUARN_RETURN_IF_ERROR(prime());
  return pump();
}

std::optional<Result> LiveShare::reopen(const base::Context& ctx) {
  auto opened = opener_(fallback_);
  if (!opened || !*opened) {
    // Uses the wait before doubling it. A failed opening is no error for the share, which stays in
    // reopening and tries again.
    reopen_at_ = now() + backoff_;
    backoff_ = std::min<std::chrono::nanoseconds>(2 * backoff_, kShareMaxBackoff);
    return std::nullopt;
  }
  std::unique_ptr<LiveSource> source = std::move(*opened);
  // The job may have ended while the opener worked. Until source_ takes it over, each early return
  // must close the source itself, because closeSource() does not know it.
  if (jobEnded()) {
    source->Close();
    return shareStopped();
  }
  const LiveFormat format = source->Format();
  // The same format keeps the job and its flight; another one needs a new job, since the play
  // message states the format.
  if (format != format_) {
    bool full = false;
    bool hidden = false;
    {
      std::lock_guard lock(sender_.mu_);
      full = sender_.view_full_;
      hidden = sender_.view_hidden_;
    }
    const Refinability how = canRefine(*source);
    auto job = begin(ctx, format, full, job_, how.Grid.has_value());
    if (!job) {
      source->Close();
      return job.error();
    }
    // The replaced job sends nothing more; its deadline timer goes with it.
    job_->Flight.Clear();
    job_ = std::move(*job);
    format_ = format;
    // begin() sent the plain name and no prime, so both marks go back; a share paused meanwhile
    // gets its suffix again from title().
    primed_ = false;
    title_paused_ = false;
    refineBegin(how, *source);
    // The play message carries fullscreen but not hidden, so a hidden view is hidden again here.
    if (hidden && !sender_.View(full, true)) {
      source->Close();
      return shareDisconnected();
    }
  }
  source_ = std::move(source);
  // True only when the format stayed the same, as refineBegin clears refine_off_ itself; the new
  // source gets another chance to be read back.
  if (refine_ && refine_off_) {
    refine_off_ = false;
    note_.clear();
  }
  return std::nullopt;
}

void LiveShare::reset() {
  closeSource();
  if (refine_) {
    refine_->Changed(nullptr);
    main_sent_ = false;
  }
  backoff_ = kShareFirstBackoff;
  // await_title_ is cleared only when title() sends a change. With the paused title already out
  // there would be none and the share would never reopen, so the time is set directly.
  if (title_paused_) {
    reopen_at_ = now() + kShareReopenAfterTitle;
  } else {
    await_title_ = true;
  }
}

base::Status LiveShare::title() {
  const bool due = paused_ || covered_ || !source_;
  if (due == title_paused_) return base::Ok();
  title_paused_ = due;
  QUARN_RETURN_IF_ERROR(
      sender_.retitle(job_, due ? name_ + std::string(kSharePausedSuffix) : name_));
  // With the paused title sent, the second until reopening starts now.
  if (await_title_ && !source_) {
    await_title_ = false;
    reopen_at_ = now() + kShareReopenAfterTitle;
  }
  return base::Ok();
}

// Only sets the flag and answers the caller; state and title follow in the loop. An unknown
// operation changes nothing but is answered as well, so its caller does not wait in vain.
void LiveShare::change(PlaybackChange& change) {
  Result r{.Status = "sharing"};
  if (change.Operation == "live-pause") {
    paused_ = true;
  } else if (change.Operation == "live-resume") {
    paused_ = false;
  } else {
    r = failure("unknown sharing change " + change.Operation);
  }
  if (paused_) r.Status = "paused";
  (void)change.Done.TrySend(std::move(r));
}

void LiveShare::updateState() {
  presentation::State s;
  s.Mode = "live";
  s.Speed = 1;
  s.Paused = paused_;
  s.Name = name_;
  s.Covered = covered_;
  s.Reopening = !source_;
  s.Note = note_;
  std::lock_guard lock(sender_.mu_);
  job_->State = std::move(s);
}

base::Status LiveShare::pump() {
  if (!refine_ || refine_off_ || !main_sent_ || !source_ || paused_ || covered_ || jobEnded()) {
    return base::Ok();
  }
  auto* source = dynamic_cast<LiveRefiner*>(source_.get());
  // One status covers both callbacks, so a read error is noted aside: a failed read turns
  // refinement off and the video goes on, while a failed send ends the share.
  std::optional<base::Error> read_err;
  auto read = [&](const exact::Rect& rect, std::span<std::uint8_t> buf) -> base::Status {
    base::Status st = source ? source->ReadPixels(rect, buf) : base::Fail(ErrShareNoReadBack);
    if (!st) read_err = st.error();
    return st;
  };
  auto send = [this](const proto::Message& m) { return sendTile(m); };
  const base::SteadyTime at = now();
  // A change 199 ms ago still counts as recent, one 200 ms ago does not.
  const bool recent = changed_at_ && at - *changed_at_ < kShareChangedRecently;
  base::Status st = refine_->Pump(at, recent, job_->ID, last_at_, read, send);
  if (st || !read_err) return st;
  kShareLog.Printf("the picture cannot be read back: {}", *read_err);
  refine_off_ = true;
  note_ = kShareNoRefineHere;
  return base::Ok();
}

void LiveShare::takeChanges() {
  if (!refine_) return;
  auto* source = dynamic_cast<LiveRefiner*>(source_.get());
  if (!source) return;
  LiveChanges changes = source->Changes();
  if (changes.Pointer) {
    refine_->SetPointer(changes.Pointer->Visible, changes.Pointer->X, changes.Pointer->Y);
  }
  if (changes.Changed) {
    changed_at_ = now();
    refine_->Changed(changes.Cells ? &*changes.Cells : nullptr, *changed_at_);
  }
}

base::Status LiveShare::sendTile(const proto::Message& message) {
  {
    // The lock covers the check and the number, not the send. Recording the highest number lets
    // the next refiner continue above it.
    std::lock_guard lock(sender_.mu_);
    // A tile of a job that was stopped or replaced is dropped.
    if (job_->Stopping || job_ != sender_.latest_) return base::Ok();
    if (message.Type() == proto::ExactTile::kType) {
      const auto& tile = static_cast<const proto::ExactTile&>(message);
      sender_.exact_seq_ = std::max(sender_.exact_seq_, tile.Seq);
    }
  }
  return sender_.send_(message);
}

base::Status LiveShare::prime() {
  // Goes on only while the whole packet is out but not yet acknowledged. A first frame of 40000
  // bytes sends 16384 with a window of 1; its first acknowledgement opens the window to 2, the
  // other two chunks leave, and the prime follows.
  if (primed_ || !job_->Flight.Busy() || job_->Flight.Sending()) return base::Ok();
  primed_ = true;
  proto::AIPresentation p;
  p.Operation = "prime";
  p.ID = job_->ID;
  p.Generation = 1;
  return sender_.send_(p);
}

void LiveShare::closeSource() {
  if (!source_) return;
  source_->Close();
  source_.reset();
}

Result Sender::Live(const base::Context& ctx, const std::string& name, LiveOpener opener,
                    const Options& options) {
  // Shared with the thread, which can outlive this call. Room for one result lets TrySend succeed
  // though nobody is receiving yet.
  auto first = std::make_shared<base::Chan<Result>>(1);
  runThread([this, first, ctx, name, opener = std::move(opener), screen = options.Screen,
             full = options.Fullscreen] {
    LiveShare share(*this, opener, name, screen);
    share.Start(ctx, full, *first);
  });
  // A cancelled ctx is not watched here: begin() sees it and its failure arrives through the
  // channel. Once sharing, this returns and the thread goes on.
  auto r = first->Recv(base::Context::Background());
  return r ? *r : failure(r.error());
}

}  // namespace quarn::presentation
