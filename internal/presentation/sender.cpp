/*
 * Runs presentations as numbered jobs: a start registers a job under a fresh ID and sends a
 * message, and the answers that come in through Deliver are matched to it by that ID. finishMedia
 * is where a job ends: it stores the answer, updates what State reports and wakes the waiters.
 * start_mu_ puts starts, stops and view changes in order and is held while they are sent; mu_
 * guards the shared state and is released before sending. Where both are needed, start_mu_ is
 * taken first.
 */
#include "internal/presentation/sender.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "internal/presentation/media_files.h"
#include "internal/presentation/sender_internal.h"

namespace quarn::presentation {

namespace {

// Makes an answer locally, so that a job cut off by a failed send or by Close ends through
// finishMedia like one that was answered.
proto::AIPresentationResult answerOf(std::uint64_t id, std::string status) {
  proto::AIPresentationResult a;
  a.ID = id;
  a.Status = std::move(status);
  return a;
}

// Set while the Sender calls its `disconnect` back: a Close from there
// leaves the waiting to the Sender's end, since its caller may be one of
// the Sender's threads or hold start_mu_, which those threads take.
thread_local int tl_sender_disconnecting = 0;

bool stopsJob(std::string_view operation) {
  return operation == "play-stop" || operation == "show-clear" || operation == "slides-stop" ||
         operation == "live-stop";
}

}  // namespace

// Only the three statuses that cut a presentation short set a Code; others, such as "stopped",
// keep the default one.
Result presentationAnswer(const proto::AIPresentationResult& answer) {
  Result r;
  r.Status = answer.Status;
  r.Error = answer.Error;
  if (answer.Status == "error") {
    r.Code = kCodeError;
  } else if (answer.Status == "esc") {
    r.Code = kCodeEsc;
  } else if (answer.Status == "disconnected") {
    r.Code = kCodeDisconnected;
  } else if (answer.Status == "shown") {
    // With "shown", the Error text is a remark and no failure: "x" in Error becomes Note "x" with
    // Error empty. The clear is needed because a moved-from string has no guaranteed content.
    r.Note = std::move(r.Error);
    r.Error.clear();
  }
  return r;
}

Result failure(const base::Error& err) {
  Result r;
  r.Status = "error";
  r.Error = err.Message();
  r.Code = kCodeError;
  return r;
}

std::shared_ptr<Sender> Sender::New(base::Context ctx, SendFunc send,
                                    std::function<void()> disconnect) {
  return std::shared_ptr<Sender>(
      new Sender(std::move(ctx), std::move(send), std::move(disconnect)));
}

// An empty disconnect is replaced by a no-op, so stopMedia can call it unchecked.
Sender::Sender(base::Context ctx, SendFunc send, std::function<void()> disconnect)
    : ctx_(std::move(ctx)),
      send_(std::move(send)),
      disconnect_(disconnect ? std::move(disconnect) : [] {}) {}

Sender::~Sender() {
  // A running show ends with its job; its thread is joined here, before
  // the members it uses go.
  Close();
  joinThreads(true);
}

// Moves the chosen threads out under mu_; the join itself is done by the std::jthread destructors
// when the local vector goes.
void Sender::joinThreads(bool all) {
  std::vector<OwnThread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // A thread cannot join itself: one that ends the session from its own
      // call stays for the Sender's end.
      if ((all || it->WaitsOnClose) && it->Thread.get_id() != std::this_thread::get_id()) {
        threads.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined here, with the lock released: the threads take it on their way
  // out.
}

// Each start also collects the threads that have finished, so the list does not grow with every
// job.
void Sender::runThread(std::function<void()> fn, bool waits_on_close) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<OwnThread> over;  // joined once the lock is released
  std::lock_guard lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->Finished->load()) {
      over.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is set last, so a thread seen as finished has only its return left and joining it is
  // short. If fn takes mu_, it waits until its entry is listed.
  threads_.push_back(OwnThread{std::jthread([fn = std::move(fn), finished] {
                                 fn();
                                 finished->store(true);
                               }),
                               finished, waits_on_close});
}

// Starts a job, provided that the one it follows is still the latest and not stopping, and that
// its playlist is still the current one. A null `replaced` or `list` skips that check.
base::Result<Sender::Job> Sender::beginReplacing(proto::AIPresentation message,
                                                 const std::string& mode, const Job& replaced,
                                                 const std::shared_ptr<SoundList>& list) {
  // Held until the message is sent, so a stop or view for this job cannot go out ahead of its
  // start.
  std::lock_guard start(start_mu_);
  Job job;
  {
    std::lock_guard lock(mu_);
    if (ctx_.Done()) return base::Fail(*ctx_.Err());
    if ((replaced && (replaced->Stopping || replaced != latest_)) || (list && list != list_)) {
      return base::Fail(ErrPresentationStopped);
    }
    message.ID = ++serial_;
    job = std::make_shared<LocalMedia>(*clock_);
    job->ID = message.ID;
    job->Mode = mode;
    job->State.Mode = mode;
    job->State.Speed = 1;
    // Registered before sending: an answer may arrive before the send returns, and Deliver drops
    // answers whose ID it does not find.
    jobs_.emplace(job->ID, job);
    latest_ = job;
    last_ = {};
    view_full_ = message.Fullscreen;
    view_hidden_ = false;
  }
  // The job it replaces stops counting (ended) but stays registered until
  // its own final answer.
  base::Status sent =
      message.Data.empty() ? send_(message) : job->Flight.Start(send_, std::move(message));
  // Ending the job here releases anyone waiting on it and clears latest_; the caller gets the send
  // error itself.
  if (!sent) {
    std::lock_guard lock(mu_);
    finishMedia(job, answerOf(job->ID, "disconnected"));
    return base::Fail(sent.error());
  }
  return job;
}

base::Result<Sender::Job> Sender::beginMode(proto::AIPresentation message,
                                            const std::string& mode) {
  return beginReplacing(std::move(message), mode, nullptr, nullptr);
}

base::Result<Sender::Job> Sender::beginMedia(proto::AIPresentation message) {
  // Copied before the message is moved from.
  const std::string mode = message.Operation;
  return beginMode(std::move(message), mode);
}

// Call with mu_ held. The job is taken by value because Deliver passes the map's own pointer,
// which the erase below destroys. The first final answer wins: a second finds no entry and changes
// nothing.
void Sender::finishMedia(Job job, const proto::AIPresentationResult& answer) {
  auto it = jobs_.find(job->ID);
  if (it == jobs_.end() || it->second != job) return;
  job->Answer = answer;
  jobs_.erase(it);
  Result stored = presentationAnswer(answer);
  // A job that was already Ending reports "end" to State, while job->Answer keeps "stopped" for
  // those who wait on it.
  if (job->Ending && answer.Status == "stopped") stored = Result{.Status = "end"};
  if (job == music_job_) {
    music_last_ = stored;
    music_job_.reset();
  }
  if (job == latest_) {
    // A failure noted through keepFailure outranks the final answer, which may be just the
    // "stopped" that followed it.
    last_ = job->Failure ? *job->Failure : stored;
    latest_.reset();
  }
  // Comes last, so that waiters woken by it find the answer stored.
  job->CloseDone();
}

void Sender::keepFailure(const Job& job, const Result& failure) {
  std::lock_guard lock(mu_);
  job->Failure = failure;
  if (job == latest_) last_ = failure;
}

// Only asks for the stop; the job ends when its final answer arrives. A failed send ends the whole
// session through disconnect_.
void Sender::stopMedia(const Job& job) {
  if (job->Done.Done()) return;
  proto::AIPresentation stop;
  stop.Operation = "stop";
  stop.ID = job->ID;
  if (!send_(stop)) {
    // Counted per thread, so a Close made meanwhile on another thread still joins.
    ++tl_sender_disconnecting;
    disconnect_();
    --tl_sender_disconnecting;
  }
}

// True as well for a job that was replaced or has finished, since latest_ no longer points to it.
bool Sender::ended(const Job& job) {
  std::lock_guard lock(mu_);
  return job->Stopping || job != latest_;
}

Sender::Job Sender::currentMedia() {
  std::lock_guard lock(mu_);
  return latest_;
}

// Meaningful once Done is closed; before that, Answer has not been filled in.
Result Sender::finalResult(const Job& job) {
  std::lock_guard lock(mu_);
  return presentationAnswer(job->Answer);
}

// If ctx ends first, only the waiting is given up: the job goes on. When both are ready, the index
// WaitAny returns decides.
Result Sender::wait(const base::Context& ctx, const Job& job) {
  base::DoneOf done(job->Done), ctx_done(ctx);
  if (base::WaitAny({&done, &ctx_done}) == 0) return finalResult(job);
  return failure(*ctx.Err());
}

// "ready" and "shown" are interim answers and leave the job running; any other status ends it.
void Sender::Deliver(const proto::AIPresentationResult& answer) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(answer.ID);
  if (it == jobs_.end()) return;
  if (answer.Status == "ready" || answer.Status == "shown") {
    // Never waits: with kReadyQueue answers untaken, this one is dropped.
    (void)it->second->Ready.TrySend(answer);
    return;
  }
  finishMedia(it->second, answer);
}

void Sender::DeliverExact(const proto::ExactAck& ack) {
  std::lock_guard lock(mu_);
  // Generation is the job's ID; acknowledgements for a finished job, or one without Refine, are
  // ignored.
  auto it = jobs_.find(ack.Generation);
  if (it == jobs_.end() || !it->second->Refine) return;
  it->second->Refine->Acknowledge(ack.Seq);
}

void Sender::Close() {
  {
    std::lock_guard lock(mu_);
    // Loops over a copy, because finishMedia erases from jobs_.
    const auto jobs = jobs_;
    for (const auto& [id, job] : jobs) finishMedia(job, answerOf(id, "disconnected"));
  }
  if (tl_sender_disconnecting == 0) joinThreads(false);
}

// The prefix of the operation picks the mode, "play" if none fits. Stops go to stopJob, other
// operations to the running job, whose mode must match.
Result Sender::Change(const base::Context& ctx, const std::string& operation,
                      const Options& options) {
  if (operation.starts_with("music-")) return changeMusic(ctx, operation, options);
  std::string op = operation;
  std::string mode = "play";
  if (op == "show-clear") {
    mode = "show";
    std::lock_guard lock(mu_);
    if (latest_ && latest_->Mode == "slides") {
      // Clearing while slides run means stopping them, so "show-clear" goes on as "slides-stop".
      mode = "slides";
      op = "slides-stop";
    }
  } else if (op.starts_with("slides-")) {
    mode = "slides";
  } else if (op.starts_with("live-")) {
    mode = "live";
  }
  if (mode == "play") {
    // Between two files of a sound playlist no job runs.
    std::lock_guard start(start_mu_);
    std::lock_guard lock(mu_);
    if (!latest_ && list_) {
      if (op == "play-stop") {
        // A later beginReplacing that is given this list finds it no longer current and fails, so
        // no further file starts.
        list_.reset();
        return Result{.Status = "stopped"};
      }
      return Result{.Status = "playing"};
    }
  }
  if (stopsJob(op)) return stopJob(ctx, mode);
  Job job = currentMedia();
  if (!job || job->Mode != mode) return failure("there is no active " + mode + " on this computer");
  return command(ctx, job, op, options);
}

Result Sender::stopJob(const base::Context& ctx, const std::string& mode) {
  Job job;
  base::SteadyTime at;
  {
    std::lock_guard start(start_mu_);
    {
      std::lock_guard lock(mu_);
      if (!latest_ || latest_->Mode != mode) {
        return failure("there is no active " + mode + " on this computer");
      }
      job = latest_;
      // Set before the stop is sent: from here ended() is true and beginReplacing refuses to
      // follow this job.
      job->Stopping = true;
    }
    at = clock_->Now();
    stopMedia(job);
  }
  // Waits with start_mu_ released, so others can start or stop meanwhile. Asked at 1000 ms and
  // answered at 1040 ms, the detail reads "off in 40 ms".
  Result r = wait(ctx, job);
  if (r.Status == "stopped") {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - at);
    r.Detail = fmt::format("off in {} ms", ms.count());
  }
  return r;
}

// Hands the change to the job's own queue and waits for its reply. The change is shared, so it
// outlives a caller who gives up; it is not withdrawn then.
Result Sender::command(const base::Context& ctx, const Job& job, const std::string& operation,
                       const Options& options) {
  auto change = std::make_shared<PlaybackChange>();
  change->Operation = operation;
  change->Options = options;
  base::DoneOf done(job->Done), ctx_done(ctx);
  // A value here means the change was not handed over: index 0 is the job's end, otherwise ctx
  // ended.
  if (auto stopped = job->Changes.Send(change, {&done, &ctx_done})) {
    return *stopped == 0 ? finalResult(job) : failure(*ctx.Err());
  }
  base::RecvOf answer(change->Done);
  switch (base::WaitAny({&answer, &done, &ctx_done})) {
    case 0:
      if (answer.Value) return *answer.Value;
      return finalResult(job);
    case 1:
      return finalResult(job);
    default:
      return failure(*ctx.Err());
  }
}

base::Status Sender::View(bool fullscreen, bool hidden) {
  std::lock_guard start(start_mu_);
  Job job;
  {
    std::lock_guard lock(mu_);
    job = latest_;
    if (!job) return base::Fail(ErrNothingShown);
    if (job->Done.Done()) return base::Ok();
    view_full_ = fullscreen;
    view_hidden_ = hidden;
  }
  proto::AIPresentation view;
  view.Operation = "view";
  view.ID = job->ID;
  view.Fullscreen = fullscreen;
  view.Hidden = hidden;
  return send_(view);
}

// A running job comes first, then a playlist between two files, then the last result.
presentation::State Sender::State() {
  std::lock_guard lock(mu_);
  if (latest_) return latest_->State;
  if (list_) return list_->State;
  presentation::State s;
  s.Last = last_;
  return s;
}

// A single existing file is started by its kind. Folders, several paths or a missing one are
// searched for pictures first, so sounds play only if no picture is found.
Result Sender::Present(const base::Context& ctx, const std::vector<std::string>& paths,
                       const Options& options) {
  if (paths.size() == 1) {
    // The error_code form does not throw; a path that cannot be read falls through to the search
    // below.
    std::error_code ec;
    const auto status = std::filesystem::status(paths[0], ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      if (mediaKind(paths[0]) == "show") return Show(ctx, paths[0], options);
      return Start(ctx, paths[0], options);
    }
  }
  auto pictures = Pictures(paths);
  if (!pictures) return failure(pictures.error());
  if (!pictures->Paths.empty()) return Slideshow(ctx, pictures->Paths, options);
  auto sounds = Sounds(paths);
  if (!sounds || sounds->empty()) {
    // A file that is no picture was among them: most likely a video.
    return failure(pictures->Skipped > 0 ? kVideoAlone : kChooseMedia);
  }
  return Playlist(ctx, *sounds, options);
}

// Videos and sounds share Play; kinds other than these and "show" are refused.
Result Sender::Start(const base::Context& ctx, const std::string& path, const Options& options) {
  const std::string kind = mediaKind(path);
  if (kind == "show") return Show(ctx, path, options);
  if (kind == "play" || kind == "sound") return Play(ctx, path, options);
  return failure(kChooseFile);
}

}  // namespace quarn::presentation
