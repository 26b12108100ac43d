/*
 * Checks a list of pictures and plays them as a timed show on an agent that displays them.
 * Sender::Slideshow filters the paths, sends the first picture, waits until it is shown and then
 * starts a thread on Slides::run. That loop waits for the timer, commands, acknowledgements, a
 * transfer deadline or the end, and turns to slides whose pictures preload has usually sent
 * beforehand. Its progress becomes visible outside through the state that updateState publishes
 * under the Sender's mutex. A failed send or read ends the loop, while a refused command is just
 * answered with its error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "internal/base/wait.h"
#include "internal/presentation/picture_header.h"
#include "internal/presentation/sender.h"
#include "internal/presentation/sender_internal.h"
#include "internal/presentation/slideshow_internal.h"

namespace quarn::presentation {

namespace {

inline constexpr std::size_t kSlideCheckBuffer = 4096;
// The messages double as grouping keys in usablePictures and appear word for word in its note, as
// in "2 over 16 MiB, 1 unreadable".
inline const base::Error ErrSlideUnreadable{"unreadable"};
inline const base::Error ErrSlideTooLarge{"over 16 MiB"};
inline const base::Error ErrSlideNoPicture{"not a PNG or JPEG it can show"};

// Clears the job's flight when the show's loop leaves: nothing more goes
// out for it and its deadline timer stops.
class SlideFlightGuard {
 public:
  explicit SlideFlightGuard(PacketFlight& flight) : flight_(flight) {}
  ~SlideFlightGuard() { flight_.Clear(); }
  SlideFlightGuard(const SlideFlightGuard&) = delete;
  SlideFlightGuard& operator=(const SlideFlightGuard&) = delete;

 private:
  PacketFlight& flight_;
};

// The show's timer: armed for one due time at a time, left running while
// that time stays, so a wake-up for an answer or a command loses nothing.
class SlideTimer {
 public:
  void Arm(base::Clock& clock, base::SteadyTime due) {
    // A timer that has fired still counts as armed. Run therefore disarms it when it takes the
    // tick, or an unchanged due time would return here with the finished context.
    if (armed_ && due == due_) return;
    Disarm();
    std::tie(fired_, fire_) = base::WithCancel(base::Context::Background());
    due_ = due;
    armed_ = true;
    // A time already past is due now, not at the clock's next tick.
    if (due <= clock.Now()) {
      fire_();
    } else {
      // The callback holds its own copy of this arming's cancel function, so a late firing ends
      // the old context and not the one of a newer Arm.
      timer_ = clock.At(due, [fire = fire_] { fire(); });
    }
  }
  void Disarm() {
    timer_.Stop();
    timer_ = base::Timer();
    armed_ = false;
  }
  // The timer's end, or none while disarmed.
  const base::Context* Fired() const { return armed_ ? &fired_ : nullptr; }

 private:
  base::Context fired_ = base::Context::Background();
  base::CancelFunc fire_;
  base::Timer timer_;
  base::SteadyTime due_{};
  bool armed_ = false;
};

}  // namespace

base::Result<std::chrono::seconds> intervalOf(std::uint8_t seconds) {
  // Zero has to be taken before the range check, which would refuse it. Slides::change, where zero
  // is no valid choice, tests for it separately.
  if (seconds == 0) return kDefaultInterval;
  if (seconds < kMinInterval || seconds > kMaxInterval) return base::Fail(ErrInterval);
  return std::chrono::seconds(seconds);
}

// One running show, owned by its thread alone once started.
class Slides {
 public:
  // The first interval counts from construction, which Slideshow reaches after awaitShown
  // succeeded, so the time spent sending slide 1 is not taken from it.
  Slides(Sender& sender, Sender::Job job, std::vector<std::string> paths, const Options& options,
         std::chrono::seconds interval)
      : sender_(sender),
        job_(std::move(job)),
        paths_(std::move(paths)),
        loop_(options.Loop),
        interval_(interval),
        fade_(options.Fade),
        due_(sender.clock_->Now() + interval) {
    // Slide 1 already went out as the "show" message with Generation 1, so it counts as held from
    // the start.
    held_.Use(1);
  }

 private:
  // Started and published by Sender::Slideshow; everything else runs on the
  // show's thread.
  friend class Sender;
  Result run(const base::Context& ctx);
  void updateState();
  base::Status turn(const base::Context& ctx, std::int64_t p);
  base::Status send(const base::Context& ctx, std::int64_t i);
  base::Status preload(const base::Context& ctx);
  base::Status change(const base::Context& ctx, PlaybackChange& c);
  Result end(const base::Context& ctx);
  // Messages and held_ number slides from 1 while index_ counts from 0: index 0 is Generation 1.
  std::uint32_t number(std::int64_t i) const { return static_cast<std::uint32_t>(i + 1); }
  std::optional<std::int64_t> wrap(std::int64_t p) const;
  std::optional<std::int64_t> beside(std::int64_t p) const;
  std::int64_t count() const { return static_cast<std::int64_t>(paths_.size()); }

  Sender& sender_;
  Sender::Job job_;
  std::vector<std::string> paths_;
  // Moves only after the turn message was sent, so a failed turn leaves the old position.
  std::int64_t index_ = 0;
  bool paused_ = false;
  bool loop_;
  std::chrono::seconds interval_;
  bool fade_;
  // Left as it is by a pause, during which no timer is armed; resuming sets it anew.
  base::SteadyTime due_;
  SlideRecency held_;
};

// The remainder of a negative number is negative in C++, hence the added count: with 3 slides, -1
// gives -1, then 2, and 3 gives 0. There must be at least one path; Slideshow starts a show with
// two or more.
std::optional<std::int64_t> Slides::wrap(std::int64_t p) const {
  if (!loop_) return std::nullopt;
  return ((p % count()) + count()) % count();
}

// An empty result means that the show has no slide there. Turn and preload then do nothing, and
// run ends the show.
std::optional<std::int64_t> Slides::beside(std::int64_t p) const {
  if (p >= 0 && p < count()) return p;
  return wrap(p);
}

void Slides::updateState() {
  std::lock_guard lock(sender_.mu_);
  presentation::State s;
  s.Mode = "slides";
  s.Speed = 1;
  s.Paused = paused_;
  s.Slide = static_cast<int>(index_ + 1);
  s.Slides = static_cast<int>(count());
  s.Name = baseName(paths_[static_cast<std::size_t>(index_)]);
  s.Loop = loop_;
  s.Interval = static_cast<std::uint8_t>(interval_.count());
  s.Fade = fade_;
  // The state is built anew and replaces the old one whole, so the note must be carried over or it
  // would be lost at the first update.
  s.Note = job_->State.Note;
  job_->State = std::move(s);
}

base::Status Slides::send(const base::Context& ctx, std::int64_t i) {
  if (held_.Holds(number(i))) return base::Ok();
  // A show that stopped counting sends no more pictures.
  if (sender_.ended(job_)) return base::Fail(ErrSlideshowEnded);
  const std::string& path = paths_[static_cast<std::size_t>(i)];
  // The file is read at sending time, perhaps long after usablePictures checked it. A picture that
  // has changed for the worse since then fails here and ends the show.
  QUARN_ASSIGN_OR_RETURN(base::Bytes data, sender_.readPicture(path));
  // Marking before the send is harmless on failure, because an error from here ends the show and
  // held_ with it.
  held_.Use(number(i));
  proto::AIPresentation slide;
  slide.Operation = "slide";
  slide.ID = job_->ID;
  slide.Generation = number(i);
  slide.Name = mediaName(path);
  slide.Data = base::Blob(std::move(data));
  return sender_.sendPicture(ctx, job_, std::move(slide));
}

// The next slide goes first, as the timer will want it. With two looping slides both neighbours
// are the same one, and the second send finds it held. Current, next and previous make three
// slides, so they fit into the four that are held.
base::Status Slides::preload(const base::Context& ctx) {
  if (auto next = beside(index_ + 1)) QUARN_RETURN_IF_ERROR(send(ctx, *next));
  if (auto prev = beside(index_ - 1)) QUARN_RETURN_IF_ERROR(send(ctx, *prev));
  return base::Ok();
}

base::Status Slides::turn(const base::Context& ctx, std::int64_t p) {
  const auto q = beside(p);
  if (!q) return base::Ok();
  QUARN_RETURN_IF_ERROR(send(ctx, *q));
  // The job may have ended while the picture went out, and for a held slide send returns before
  // its own check.
  if (sender_.ended(job_)) return base::Fail(ErrSlideshowEnded);
  // Send does not refresh a slide that is already held. Without this, turning to 2 while holding
  // 2, 3, 4, 5 would let the preload of slide 1 push out the slide on screen.
  held_.Use(number(*q));
  proto::AIPresentation turn;
  turn.Operation = "turn";
  turn.ID = job_->ID;
  turn.Generation = number(*q);
  turn.Fade = fade_;
  QUARN_RETURN_IF_ERROR(sender_.send_(turn));
  index_ = *q;
  // Counted from now and not from the old due time, so a slide reached by a manual step also stays
  // for a whole interval.
  due_ = sender_.clock_->Now() + interval_;
  // Published before the preload, so the new position is visible while the neighbours are still
  // being sent.
  updateState();
  return preload(ctx);
}

// Runs one command on the show's thread and answers it through Done. A failure put in r alone
// refuses the command and the show goes on; one in err is answered too, but then ends the show
// through run.
base::Status Slides::change(const base::Context& ctx, PlaybackChange& c) {
  Result r{.Status = "playing"};
  base::Status err = base::Ok();
  const std::string& op = c.Operation;
  if (op == "slides-next") {
    err = turn(ctx, index_ + 1);
  } else if (op == "slides-prev") {
    err = turn(ctx, index_ - 1);
  } else if (op == "slides-fade") {
    fade_ = c.Options.Fade;
  } else if (op == "slides-loop") {
    loop_ = c.Options.Loop;
    // The wrapped neighbours are now next to the ends.
    if (loop_) err = preload(ctx);
  } else if (op == "slides-pause") {
    paused_ = true;
  } else if (op == "slides-resume") {
    // Resuming a show that is not paused must not push its due time back.
    if (paused_) {
      paused_ = false;
      due_ = sender_.clock_->Now() + interval_;
    }
  } else if (op == "slides-interval") {
    auto interval = intervalOf(c.Options.Interval);
    // intervalOf would turn zero into the default, so it is refused here by hand.
    if (!interval || c.Options.Interval == 0) {
      r = failure(ErrInterval);
    } else {
      // Time already waited counts towards the new interval.
      due_ += *interval - interval_;
      // Replaced last, since the shift of due_ needs the old value: from 10 s to 30 s, a turn due
      // at 10 s moves to 30 s.
      interval_ = *interval;
    }
  } else {
    r = failure("unknown slideshow change " + op);
  }
  if (paused_ && r.Code == kCodeOK) r.Status = "paused";
  // An ended show leaves the answer to the job's final result.
  if (!err && base::Is(err.error(), ErrSlideshowEnded)) return err;
  if (!err) r = failure(err.error());
  (void)c.Done.TrySend(std::move(r));
  return err;
}

// Ends the show after its last slide. If the job is still the latest and nobody is stopping it,
// this marks and stops it and reports "end", whatever the wait returns. Otherwise another stop or
// a newer job came first, and the job's own result stands.
Result Slides::end(const base::Context& ctx) {
  bool marked = false;
  {
    // Held across both the marking and stopMedia, while mu_ is released before that call.
    std::lock_guard start(sender_.start_mu_);
    {
      std::lock_guard lock(sender_.mu_);
      if (job_ == sender_.latest_ && !job_->Stopping) {
        job_->Stopping = true;
        job_->Ending = true;
        marked = true;
      }
    }
    if (marked) sender_.stopMedia(job_);
  }
  Result r = sender_.wait(ctx, job_);
  if (marked) return Result{.Status = "end"};
  return r;
}

Result Slides::run(const base::Context& ctx) {
  SlideFlightGuard clear(job_->Flight);
  base::Status st = preload(ctx);
  base::DoneOf done(job_->Done), ctx_done(ctx);
  base::RecvOf ready(job_->Ready);
  base::RecvOf changes(job_->Changes);
  SlideTimer timer;
  while (st) {
    // Each pass publishes the state again, which is how a changed fade, loop, pause or interval
    // gets out without a turn.
    updateState();
    if (paused_) {
      timer.Disarm();
    } else {
      timer.Arm(*sender_.clock_, due_);
    }
    std::optional<base::DoneOf> tick, deadline;
    if (const base::Context* f = timer.Fired()) tick.emplace(*f);
    if (const base::Context* d = job_->Flight.Deadline()) deadline.emplace(*d);
    // The case numbers below are positions in this list, so both must change together. A null
    // entry stands for a source that is absent now, such as the timer during a pause.
    switch (base::WaitAny({tick ? &*tick : nullptr, deadline ? &*deadline : nullptr, &ready,
                           &changes, &ctx_done, &done})) {
      case 0:
        timer.Disarm();
        // The last slide's interval has run out and there is no loop to go on with.
        if (!beside(index_ + 1)) return end(ctx);
        st = turn(ctx, index_ + 1);
        break;
      case 1:
        // A job that has already ended is not blamed on a slow connection.
        st = base::Fail(sender_.ended(job_) ? ErrSlideshowEnded : ErrTooSlow);
        break;
      case 2:
        if (ready.Value && !sender_.ended(job_)) st = job_->Flight.Acknowledge(sender_.send_);
        break;
      case 3:
        if (changes.Value) st = change(ctx, **changes.Value);
        break;
      case 4:
        st = base::Fail(*ctx.Err());
        break;
      default:
        st = base::Fail(ErrSlideshowEnded);
        break;
    }
  }
  timer.Disarm();
  // An ended show is no failure: the job's own final result is the answer. Other errors go back to
  // the thread in Slideshow, which records them and stops the picture.
  if (base::Is(st.error(), ErrSlideshowEnded)) return sender_.wait(ctx, job_);
  return failure(st.error());
}

base::Status Sender::checkPictureFile(const std::string& path) {
  auto file = openFile(path);
  if (!file) return base::Fail(ErrSlideUnreadable);
  mkv::File& f = **file;
  auto info = f.Stat();
  // A FIFO or a device is refused here, before anything waits on it.
  if (!info || !info->Regular || info->Size < 1) return base::Fail(ErrSlideUnreadable);
  if (info->Size > kMaxPicture) return base::Fail(ErrSlideTooLarge);
  // The buffer bounds each read, not how far the header may lie.
  base::Bytes buf(kSlideCheckBuffer);
  std::size_t at = 0, have = 0;
  // Hands the header reader bytes from buf and refills it once they are used up. It may give fewer
  // than asked for, and gives 0 at the end of the file.
  const ReadFunc read = [&](std::span<std::uint8_t> out) -> base::Result<std::size_t> {
    if (at == have) {
      QUARN_ASSIGN_OR_RETURN(have, f.Read(buf));
      at = 0;
      if (have == 0) return 0;
    }
    const std::size_t n = std::min(out.size(), have - at);
    std::memcpy(out.data(), buf.data() + at, n);
    at += n;
    return n;
  };
  auto header = ReadPictureHeader(read);
  (void)f.Close();
  if (!header || !pictureFits(*header)) return base::Fail(ErrSlideNoPicture);
  return base::Ok();
}

std::pair<std::vector<std::string>, std::string> Sender::usablePictures(
    const std::vector<std::string>& paths) {
  std::vector<std::string> usable;
  std::vector<std::string> reasons;  // in the order first met
  std::map<std::string, int> counts;
  for (const std::string& path : paths) {
    auto st = checkPictureFile(path);
    if (st) {
      usable.push_back(path);
      continue;
    }
    const std::string why = st.error().Message();
    if (counts[why]++ == 0) reasons.push_back(why);
  }
  if (reasons.empty()) return {std::move(usable), ""};
  std::string list;
  for (const std::string& why : reasons) {
    if (!list.empty()) list += ", ";
    // Counts appear only when there are several reasons: "2 of 2 skipped: unreadable", but "3 of 5
    // skipped: 2 over 16 MiB, 1 unreadable".
    list += reasons.size() > 1 ? fmt::format("{} {}", counts[why], why) : why;
  }
  const std::size_t skipped = paths.size() - usable.size();
  return {std::move(usable), fmt::format("{} of {} skipped: {}", skipped, paths.size(), list)};
}

base::Result<base::Bytes> Sender::readPicture(const std::string& path) {
  QUARN_ASSIGN_OR_RETURN(auto file, openFile(path));
  base::Bytes data(64 * 1024);
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      if (data.size() > kMaxPicture) break;
      // The buffer doubles up to one byte more than allowed. A file of exactly kMaxPicture bytes
      // then still reaches its end, while a longer one fills the extra byte and is refused below.
      data.resize(std::min(data.size() * 2, kMaxPicture + 1));
    }
    auto n = file->Read(std::span(data).subspan(have));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  (void)file->Close();
  if (have > kMaxPicture) return base::Fail(ErrPictureFile);
  data.resize(have);
  QUARN_RETURN_IF_ERROR(checkPicture(data));
  return data;
}

Result Sender::Slideshow(const base::Context& ctx, const std::vector<std::string>& paths,
                         const Options& options) {
  if (paths.empty()) return failure(kChoosePictures);
  // A single path skips the interval and header checks here and gets its errors from Show.
  if (paths.size() == 1) return Show(ctx, paths[0], options);
  auto interval = intervalOf(options.Interval);
  if (!interval) return failure(interval.error());
  auto [usable, note] = usablePictures(paths);
  if (usable.empty()) return failure(note);
  if (usable.size() == 1) {
    Result r = Show(ctx, usable[0], options);
    r.Note = note;
    return r;
  }
  auto first = readPicture(usable[0]);
  if (!first) return failure(first.error());
  proto::AIPresentation show;
  show.Operation = "show";
  show.Generation = 1;
  show.Screen = options.Screen;
  show.Fullscreen = options.Fullscreen;
  show.Name = mediaName(usable[0]);
  show.Data = base::Blob(std::move(*first));
  auto begun = beginMode(std::move(show), "slides");
  if (!begun) return failure(begun.error());
  const Job job = *begun;
  auto shown = awaitShown(ctx, job);
  // Shown means the agent has the whole picture: no chunk is left to wait
  // for.
  job->Flight.Clear();
  if (!shown) return shown.error();

  auto slides = std::make_shared<Slides>(*this, job, usable, options, *interval);
  // Done before the thread starts, so the state already describes slide 1 when this call returns.
  slides->updateState();
  runThread([this, slides, job] {
    // Under the session's context: the show outlives the call that began it.
    Result r = slides->run(ctx_);
    if (r.Code == kCodeError) {
      // The reason is kept before the stop goes out, so the agent's "stopped" does not replace it.
      keepFailure(job, r);
      stopMedia(job);
    }
  });

  Result r = presentationAnswer(*shown);
  r.Detail = fmt::format("slide 1 / {}", usable.size());
  r.Name = baseName(usable[0]);
  // The agent's remark is saved before the note takes its place, then appended, with a separator
  // only if both have text.
  const std::string remark = std::move(r.Note);
  r.Note = note;
  if (!note.empty() && !remark.empty()) r.Note += " · ";
  r.Note += remark;
  return r;
}

}  // namespace quarn::presentation
