// File playback: one video or sound file paced by a playhead on the
// caller's thread, lists of sound files one after another, and the volume.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "internal/base/wait.h"
#include "internal/presentation/alarm_internal.h"
#include "internal/presentation/media_files_internal.h"
#include "internal/presentation/sender.h"
#include "internal/presentation/sender_internal.h"
#include "internal/presentation/sound_internal.h"

namespace quarn::presentation {

namespace {

inline const base::Error ErrPlaySpeed{"use playback speed 1, 2 or 4"};
inline const base::Error ErrStartBeyond{"the start position is beyond the recording"};
inline const base::Error ErrSeekBeyond{"the seek position is beyond the recording"};
inline const base::Error ErrOnlyPlaylist{"only a playlist has a next and a previous file"};
// Ends a file of a list so that the list moves to another one.
inline const base::Error ErrOtherFile{"another file of the playlist"};
// Longest pacing wait in microseconds: what a signed 64-bit count of
// nanoseconds holds.
inline constexpr std::uint64_t kMaxPaceMicros = 9223372036854775;

bool validSpeed(std::uint8_t speed) { return speed == 1 || speed == 2 || speed == 4; }

// playList reads the code: after a failure, kCodeError is what lets it try another file, so a lost
// connection ends the list.
Result disconnectedResult(const base::Error& err) {
  return Result{.Status = "disconnected", .Error = err.Message(), .Code = kCodeDisconnected};
}

// Runs its function when the scope ends.
class PlayScopeExit {
 public:
  // An empty function is allowed and does nothing. Functions that capture locals by reference need
  // those locals declared before the guard.
  explicit PlayScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~PlayScopeExit() {
    if (fn_) fn_();
  }
  PlayScopeExit(const PlayScopeExit&) = delete;
  PlayScopeExit& operator=(const PlayScopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

// Finds the place a step leads to in the list as it is now, which may differ from the list when
// current started. Returns nothing for an empty list, or past either end unless the source loops.
std::optional<std::size_t> SoundList::After(const std::vector<std::string>& paths,
                                            const std::string& current, int step) const {
  if (paths.empty()) return std::nullopt;
  const auto n = static_cast<std::int64_t>(paths.size());
  std::int64_t place = 0;
  // If current is gone, Index stands in for it. With Index 1, a step of 1 starts from place 0 and
  // gives 1, the file that moved up; a step of -1 starts from 1 and gives 0.
  auto it = std::find(paths.begin(), paths.end(), current);
  if (it != paths.end()) {
    place = it - paths.begin();
  } else {
    // Gone from the list: the file that took its place comes next.
    place = static_cast<std::int64_t>(Index) - (step > 0 ? 1 : 0);
  }
  const std::int64_t next = place + step;
  if (next >= 0 && next < n) return static_cast<std::size_t>(next);
  if (!Source || !Source->Loop()) return std::nullopt;
  // The second modulo keeps the place positive: with three files, -1 becomes 2 and 3 becomes 0.
  return static_cast<std::size_t>(((next % n) + n) % n);
}

// One played file, owned by the caller's thread.
class Playback {
 public:
  Playback(Sender& sender, Sender::Job job, mkv::PacketReader& reader, std::uint64_t duration,
           std::uint8_t speed, SoundOut* sound, std::string note, std::shared_ptr<SoundList> list,
           std::string path)
      : sender_(sender),
        job_(std::move(job)),
        reader_(reader),
        duration_(duration),
        speed_(speed),
        sound_(sound),
        note_(std::move(note)),
        list_(std::move(list)),
        path_(std::move(path)) {}

 private:
  // Started by Sender::playFile; everything runs on the caller's thread.
  friend class Sender;
  // Must succeed before run(), which relies on next_ or eof_ being set.
  base::Status restart(std::uint64_t position);
  Result run(const base::Context& ctx);
  base::Status readNext();
  // The file position at which the next step is due; once the packets are used up, that is the
  // file's duration.
  std::uint64_t nextTime() const { return eof_ ? duration_ : next_->SendAtMicros; }
  std::uint64_t playhead();
  // The playhead is base_ plus the time since clock_ times the speed, so both are set together
  // whenever that relation would change.
  void anchor(std::uint64_t position) {
    base_ = position;
    clock_ = now();
  }
  base::SteadyTime now() { return sender_.clock_->Now(); }
  base::Status send(const proto::AIPresentation& m) { return sender_.send_(m); }
  // Stamps the job and the current generation, which tells messages sent after a seek from those
  // before it.
  proto::AIPresentation message(std::string op) const {
    proto::AIPresentation m;
    m.Operation = std::move(op);
    m.ID = job_->ID;
    m.Generation = generation_;
    return m;
  }
  base::Status sendPrime();
  void updateState();
  base::Status sendSoundPacket();
  base::Status flushSound();
  // The result playback ends with, if the turn ends it.
  std::optional<Result> paced(const base::Context& ctx);
  std::optional<Result> acknowledged();
  std::optional<Result> change(PlaybackChange& c);

  Sender& sender_;
  Sender::Job job_;
  mkv::PacketReader& reader_;
  std::uint64_t duration_;
  // Read one packet ahead, because its send time decides how long to wait. Empty once the file has
  // ended.
  std::optional<mkv::Packet> next_;
  bool eof_ = false;
  // True from a restart until the packets before the asked position have been handed on; the
  // playhead stands still meanwhile.
  bool priming_ = false;
  bool paused_ = false;
  std::uint8_t speed_;
  // Starts at the value that playFile puts into the "play" message, and grows with each seek.
  std::uint32_t generation_ = 1;
  std::uint64_t base_ = 0;
  base::SteadyTime clock_{};
  // Owned by playFile, which keeps it alive until after run(); null when the file plays without
  // sound.
  SoundOut* sound_;
  std::string note_;
  std::shared_ptr<SoundList> list_;
  std::string path_;
};

base::Status Playback::readNext() {
  QUARN_ASSIGN_OR_RETURN(auto packet, reader_.Next());
  next_ = std::move(packet);
  eof_ = !next_.has_value();
  return base::Ok();
}

// The position is anchored before the first packet is read, and priming_ holds the playhead there
// until paced() has caught up.
base::Status Playback::restart(std::uint64_t position) {
  QUARN_RETURN_IF_ERROR(reader_.Seek(position));
  // From where it was asked: the reader may land on an earlier keyframe.
  anchor(position);
  priming_ = true;
  return readNext();
}

// From base 10,000,000, 1.5 seconds at speed 2 give 13,000,000. With the flight not open, the
// result stops at the next packet's time, but never falls below base_.
std::uint64_t Playback::playhead() {
  std::uint64_t at = base_;
  if (!paused_ && !priming_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now() - clock_);
    at += static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)) * speed_;
  }
  // Held back while the flight is not open: playback stalls rather than
  // run ahead of what was delivered.
  if (!job_->Flight.Open()) at = std::min(at, std::max(nextTime(), base_));
  return at;
}

void Playback::updateState() {
  // Computed before the lock, which then covers just the copying. mu_ guards the job's state and
  // the list's.
  const std::uint64_t position = playhead();
  std::lock_guard lock(sender_.mu_);
  presentation::State s;
  s.Mode = "play";
  s.Position = position;
  s.Duration = duration_;
  s.Speed = speed_;
  s.Paused = paused_;
  s.Sound = sound_ != nullptr;
  s.Note = note_;
  if (list_) {
    // Index counts from zero, the state from one.
    s.Slide = static_cast<int>(list_->Index + 1);
    s.Slides = static_cast<int>(list_->Paths.size());
    s.Name = baseName(path_);
    list_->State = s;
  }
  job_->State = std::move(s);
}

// Announces base_, not the moving playhead, so callers first bring base_ to the current position.
base::Status Playback::sendPrime() {
  proto::AIPresentation prime = message("prime");
  prime.AtMicros = base_;
  return send(prime);
}

// At speeds other than 1 no sound is sent at all. While priming, sound before the asked position
// is dropped, whereas video from there still goes out as preroll.
base::Status Playback::sendSoundPacket() {
  if (sound_ == nullptr || speed_ != 1) return base::Ok();
  if (priming_ && next_->AtMicros < base_) return base::Ok();
  // A packet the sound output cannot take is left out; the file goes on.
  auto batches = sound_->Add(*next_, job_->ID, generation_);
  if (!batches) return base::Ok();
  for (const auto& m : *batches) QUARN_RETURN_IF_ERROR(send(m));
  return base::Ok();
}

// Sends what the sound output still holds once the last packet has been read.
base::Status Playback::flushSound() {
  if (sound_ == nullptr || speed_ != 1) return base::Ok();
  for (const auto& m : sound_->Finish(job_->ID, generation_)) QUARN_RETURN_IF_ERROR(send(m));
  return base::Ok();
}

// Does one step that run() found due: finish priming, end the file, or send the packet at hand and
// read the next. An empty return means playback goes on.
std::optional<Result> Playback::paced(const base::Context& ctx) {
  if (priming_ && (eof_ || next_->SendAtMicros >= base_)) {
    if (auto st = sendPrime(); !st) return disconnectedResult(st.error());
    // The clock starts after the prime is sent, so the time spent on preroll does not count as
    // playing time.
    clock_ = now();
    priming_ = false;
    return std::nullopt;
  }
  if (eof_) {
    // The job is not over yet: after "end" the result still has to come from wait().
    if (auto st = send(message("end")); !st) return disconnectedResult(st.error());
    return sender_.wait(ctx, job_);
  }
  // Video goes through the flight, which paces further packets by acknowledgements; sound goes out
  // directly.
  if (!next_->Audio) {
    proto::AIPresentation packet = message("packet");
    packet.AtMicros = next_->AtMicros;
    packet.Keyframe = next_->Keyframe;
    packet.Preroll = priming_;
    // The data is moved out, so next_ must not be used again until readNext() replaces it below.
    packet.Data = base::Blob(std::move(next_->Data));
    if (auto st = job_->Flight.Start(sender_.send_, std::move(packet)); !st) {
      return failure(st.error());
    }
  } else if (auto st = sendSoundPacket(); !st) {
    return disconnectedResult(st.error());
  }
  if (auto st = readNext(); !st) return failure(st.error());
  if (eof_) {
    if (auto st = flushSound(); !st) return disconnectedResult(st.error());
  }
  return std::nullopt;
}

std::optional<Result> Playback::acknowledged() {
  PacketFlight& flight = job_->Flight;
  if (sender_.ended(job_)) {
    flight.Clear();
    return std::nullopt;
  }
  const bool was_open = flight.Open();
  // Taken before the acknowledgement, while a closed flight still holds the playhead back. If
  // playback stalled at 2 seconds and 3 have passed, opening the flight would otherwise jump to 3;
  // anchoring at the held position continues from 2.
  const std::uint64_t held = playhead();
  if (auto st = flight.Acknowledge(sender_.send_); !st) return failure(st.error());
  if (!was_open && flight.Open()) {
    anchor(held);
    // Sound needs the corrected position too. While priming or paused this is left out, because
    // the end of priming and the resume send their own prime.
    if (sound_ != nullptr && !priming_ && !paused_) {
      if (auto st = sendPrime(); !st) return disconnectedResult(st.error());
    }
  }
  return std::nullopt;
}

// Applies one command between two steps. The answer goes to c.Done in any case; the return value
// is set just when the command also ends playback.
std::optional<Result> Playback::change(PlaybackChange& c) {
  Result r{.Status = "playing"};
  std::optional<Result> ends;
  // A failed command ends playback with its failure.
  auto fail = [&](const base::Error& err) {
    r = failure(err);
    ends = r;
  };
  const std::string& op = c.Operation;
  if (op == "play-seek") {
    // A duration of 0 turns this check off. A refused seek leaves playback as it was.
    if (duration_ != 0 && duration_ < c.Options.From) {
      r = failure(ErrSeekBeyond);
    } else if (auto st = restart(c.Options.From); !st) {
      // The reader moves first, then the old packet's rest is discarded and the generation raised,
      // so "seek" and all later messages carry the new one.
      fail(st.error());
    } else {
      // The rest of the packet being cut belongs to the old generation.
      job_->Flight.Discard();
      ++generation_;
      if (sound_ != nullptr) sound_->Reset();
      if (auto sent = send(message("seek")); !sent) {
        fail(sent.error());
      } else {
        r.Status = "seeking";
      }
    }
  } else if (op == "play-pause") {
    // Must come before paused_ is set: a paused playhead is just base_, and the time since the
    // last anchor would be lost.
    base_ = playhead();
    paused_ = true;
    r.Status = "paused";
    if (sound_ != nullptr) {
      proto::AIPresentation pause = message("pause");
      pause.Generation = 0;
      if (auto st = send(pause); !st) fail(st.error());
    }
  } else if (op == "play-resume") {
    // Resuming a file that is not paused changes nothing and still answers "playing".
    if (paused_) {
      clock_ = now();
      paused_ = false;
      if (sound_ != nullptr && !priming_) {
        if (auto st = sendPrime(); !st) fail(st.error());
      }
    }
  } else if (op == "play-speed") {
    if (!validSpeed(c.Options.Speed)) {
      r = failure(ErrPlaySpeed);
    } else {
      // Anchored at the old speed first. Without it, 10 seconds played at speed 1 would count as
      // 20 after a change to 2.
      anchor(playhead());
      speed_ = c.Options.Speed;
      r.Detail = fmt::format("speed {}", speed_);
      if (sound_ != nullptr) {
        base::Status st = base::Ok();
        {
          // start_mu_ is taken before mu_, as in SetSound, and held through the send, so a volume
          // change cannot slip between the new speed and its sound message.
          std::lock_guard start(sender_.start_mu_);
          {
            std::lock_guard lock(sender_.mu_);
            job_->State.Speed = speed_;
          }
          st = sender_.sendSound(job_, speed_);
        }
        // A paused file stays silent until it resumes.
        if (st && !priming_ && !paused_) st = sendPrime();
        if (!st) fail(st.error());
      }
    }
  } else if (op == "play-next" || op == "play-prev" || op == "play-song") {
    if (!list_) {
      r = failure(ErrOnlyPlaylist);
    } else {
      list_->Jump = op == "play-prev" ? -1 : 1;
      list_->Song = op == "play-song" ? c.Options.Song : "";
      // At the end of a list that does not loop, next or previous has nowhere to go, so the
      // current file plays on. If that file is no longer listed, the jump happens anyway.
      bool stays = false;
      if (op != "play-song") {
        const auto songs = list_->Source->Songs();
        const bool listed = std::find(songs.begin(), songs.end(), path_) != songs.end();
        stays = listed && !list_->After(songs, path_, list_->Jump);
      }
      // Ends this file just for playList, which reads Jump and Song to pick the next one.
      if (!stays) ends = Result{.Status = "jump"};
    }
  }
  (void)c.Done.TrySend(r);
  return ends;
}

// Each turn publishes the state, arms a timer if a step is due later, and handles one event.
// Packets, answers and commands thus never overlap.
Result Playback::run(const base::Context& ctx) {
  PlayScopeExit clear([this] { job_->Flight.Clear(); });
  base::DoneOf done(job_->Done), ctx_done(ctx);
  base::RecvOf ready(job_->Ready);
  base::RecvOf changes(job_->Changes);
  for (;;) {
    updateState();
    // Without a timer, as when paused or while the flight is closed, the loop sleeps until an
    // event arrives. While priming the wait stays 0, so preroll goes out without pacing.
    std::optional<ClockAlarm> timer;
    if (!paused_ && job_->Flight.Open() && !sender_.ended(job_)) {
      std::uint64_t wait = 0;
      const std::uint64_t at = playhead();
      if (!priming_ && at < nextTime()) {
        // Rounded up: nothing leaves before the playhead reaches it.
        wait = std::min((nextTime() - at + speed_ - 1) / speed_, kMaxPaceMicros);
      }
      timer.emplace(*sender_.clock_, std::chrono::microseconds(wait));
    }
    std::optional<base::DoneOf> tick, deadline;
    if (timer) tick.emplace(timer->Fired());
    if (const base::Context* d = job_->Flight.Deadline()) deadline.emplace(*d);
    std::optional<Result> ends;
    // The case numbers follow the order of this list; an absent timer or deadline leaves nullptr
    // in its place.
    switch (base::WaitAny({tick ? &*tick : nullptr, deadline ? &*deadline : nullptr, &ready,
                           &changes, &ctx_done, &done})) {
      case 0:
        // A timer armed before the job was stopped or replaced sends nothing.
        if (sender_.ended(job_)) return sender_.wait(ctx, job_);
        ends = paced(ctx);
        break;
      case 1:
        // A deadline that belongs to an ended job is not reported as too slow; the job's own
        // result counts.
        if (sender_.ended(job_)) return sender_.wait(ctx, job_);
        return failure(ErrTooSlow);
      case 2:
        if (ready.Value) ends = acknowledged();
        break;
      case 3:
        // The timer was set for the position and speed before the command; the next turn works out
        // a new one.
        timer.reset();
        if (changes.Value) ends = change(**changes.Value);
        break;
      case 4:
        return failure(*ctx.Err());
      default:
        return sender_.finalResult(job_);
    }
    if (ends) return *ends;
  }
}

// A speed other than 1 mutes the sound whatever the user's setting, which itself stays unchanged.
// The message is sent after mu_ is released.
base::Status Sender::sendSound(const Job& job, std::uint8_t speed) {
  proto::AIPresentation sound;
  sound.Operation = "sound";
  sound.ID = job->ID;
  {
    std::lock_guard lock(mu_);
    sound.Volume = volume_;
    sound.Muted = muted_ || speed != 1;
  }
  return send_(sound);
}

// Stores the setting for later jobs and tells those now running. Volumes above 100 are cut to 100.
base::Status Sender::SetSound(std::uint8_t volume, bool muted) {
  std::lock_guard start(start_mu_);
  Job job, music;
  std::uint8_t speed = 0;
  bool sound = false;
  {
    std::lock_guard lock(mu_);
    volume_ = std::min<std::uint8_t>(volume, 100);
    muted_ = muted;
    // The jobs are copied under the lock and messaged after it, since sendSound takes mu_ itself.
    job = latest_;
    if (job) {
      speed = job->State.Speed;
      sound = job->Sound;
    }
    music = music_job_;
  }
  // A failed send to the music does not keep the file from being told; the errors are gathered and
  // returned together.
  std::vector<base::Error> errors;
  if (music) {
    // Speed 1 makes the muting of the music depend on the user's setting alone.
    if (auto st = sendSound(music, 1); !st) errors.push_back(st.error());
  }
  if (job && sound && !ended(job)) {
    if (auto st = sendSound(job, speed); !st) errors.push_back(st.error());
  }
  if (errors.empty()) return base::Ok();
  if (errors.size() == 1) return base::Fail(errors[0]);
  return base::Fail(base::Join(std::move(errors)));
}

// Plays one file from opening to result. The scope guards run in reverse order: the job is
// stopped, the held music released, and then the sound output closed.
Result Sender::playFile(const base::Context& ctx, const std::string& path,
                        const std::shared_ptr<SoundList>& list, const Options& options) {
  if (!validSpeed(options.Speed)) return failure(ErrPlaySpeed);
  auto opened = openVideo(path);
  if (!opened) return failure(opened.error());
  OpenedVideo& video = *opened;
  const VideoInfo& info = video.Info;
  const bool has_video = info.Video.Width != 0;
  if (info.DurationUS != 0 && info.DurationUS < options.From) return failure(ErrStartBeyond);

  std::unique_ptr<SoundOut> sound;
  std::optional<base::Error> unusable = info.SoundErr;
  if (info.Sound) {
    auto out = openSound(&*info.Sound, transcoder_);
    if (out) {
      sound = std::move(*out);
    } else {
      unusable = out.error();
    }
  }
  std::string note;
  if (!sound && unusable) {
    // Unusable sound is fatal for a file without video. With video the file plays silently and the
    // note says why.
    if (!has_video) return failure(*unusable);
    note = "No sound: " + unusable->Message();
  }
  // Released when the file is done, after its job.
  PlayScopeExit close_sound([&sound] {
    if (sound) sound->Close();
  });

  proto::AIPresentation play;
  play.Operation = "play";
  play.Generation = 1;
  play.Screen = options.Screen;
  play.Fullscreen = options.Fullscreen;
  play.Name = mediaName(path);
  if (has_video) {
    play.Codec = static_cast<std::uint8_t>(info.Video.Codec);
    play.Width = info.Video.Width;
    play.Height = info.Video.Height;
    play.VisibleWidth = info.Video.VisibleWidth;
    play.VisibleHeight = info.Video.VisibleHeight;
    play.Rotation = info.Rotation;
  }
  if (sound) {
    std::lock_guard lock(mu_);
    play.Audio = sound->Wire();
    play.Rate = sound->Rate();
    play.Channels = sound->Channels();
    play.Volume = volume_;
    play.Muted = muted_ || options.Speed != 1;
  }

  // The background music stays silent while a file with sound plays.
  std::function<void()> release;
  if (sound) release = holdMusic();
  PlayScopeExit unhold([&release] {
    if (release) release();
  });

  auto begun = beginReplacing(std::move(play), "play", nullptr, list);
  // Having been stopped before it could begin is an outcome, not an error.
  if (!begun) {
    if (base::Is(begun.error(), ErrPresentationStopped)) return Result{.Status = "stopped"};
    return failure(begun.error());
  }
  const Job job = *begun;
  {
    // Filled in before the agent answers, so the state is complete from the start. SetSound reads
    // Sound and Speed under the same lock.
    std::lock_guard lock(mu_);
    job->Sound = sound != nullptr;
    presentation::State& s = job->State;
    s.Mode = "play";
    s.Position = options.From;
    s.Duration = info.DurationUS;
    s.Speed = options.Speed;
    s.Sound = sound != nullptr;
    s.Note = note;
    if (list) {
      s.Slide = static_cast<int>(list->Index + 1);
      s.Slides = static_cast<int>(list->Paths.size());
      s.Name = baseName(path);
      list->State = s;
    }
  }
  // Covers all returns below, including a failed restart.
  PlayScopeExit stop([this, &job] { stopMedia(job); });

  // The agent's first answer: it took the job.
  {
    base::DoneOf done(job->Done), ctx_done(ctx);
    base::RecvOf ready(job->Ready);
    // Here an answer means the job was accepted; packets are read and sent after that.
    switch (base::WaitAny({&ready, &done, &ctx_done})) {
      case 0:
        break;
      case 1:
        return finalResult(job);
      default:
        return failure(*ctx.Err());
    }
  }

  Playback playback(*this, job, *video.Reader, info.DurationUS, options.Speed, sound.get(), note,
                    list, path);
  if (auto st = playback.restart(options.From); !st) return failure(st.error());
  Result r = playback.run(ctx);
  r.Name = baseName(path);
  // A note that came with the result is kept before the one about missing sound.
  if (r.Note.empty()) r.Note = note;
  return r;
}

Result Sender::Play(const base::Context& ctx, const std::string& path, const Options& options) {
  return playFile(ctx, path, nullptr, options);
}

Result Sender::Playlist(const base::Context& ctx, const std::vector<std::string>& paths,
                        const Options& options) {
  if (paths.empty()) return failure(kChooseMedia);
  // A single file is played without a list, so it keeps its start position, and next and previous
  // are refused.
  if (paths.size() == 1) return Play(ctx, paths[0], options);
  auto list = std::make_shared<SoundList>();
  list->Source = std::make_shared<FixedPlaylist>(paths, false);
  return playList(ctx, list, paths[0], options);
}

Result Sender::playList(const base::Context& ctx, const std::shared_ptr<SoundList>& list,
                        const std::string& first, const Options& options) {
  {
    std::lock_guard lock(mu_);
    list_ = list;
  }
  // Another playList call may have put its own list here, which must stay.
  PlayScopeExit drop([this, &list] {
    std::lock_guard lock(mu_);
    if (list_ == list) list_.reset();
  });
  // The source is asked again after each file, so changes to the list take effect at the next one.
  std::vector<std::string> songs = list->Source->Songs();
  std::optional<std::size_t> at;
  auto found = std::find(songs.begin(), songs.end(), first);
  // A first file that is not in the list starts the list at its beginning.
  at = found != songs.end() ? static_cast<std::size_t>(found - songs.begin()) : 0;
  std::size_t failures = 0;
  Result last;
  // The start position is dropped, so all files of a list begin at 0.
  Options from_start = options;
  from_start.From = 0;
  for (;;) {
    if (!at || *at >= songs.size()) {
      // A list never ends by jumping out of it.
      if (last.Status == "jump") last = Result{.Status = "end", .Name = last.Name};
      return last;
    }
    // Refreshed before each file: Jump and Song may still hold the last command, and Index must
    // mark the place After() falls back on.
    list->Paths = songs;
    list->Index = *at;
    list->Jump = 1;
    list->Song.clear();
    const std::string played = songs[*at];
    last = playFile(ctx, played, list, from_start);
    if (last.Status == "jump" || last.Status == "end") {
      failures = 0;
    } else if (last.Code == kCodeError && failures + 1 < list->Paths.size()) {
      ++failures;
    } else {
      return last;
    }
    {
      std::lock_guard lock(mu_);
      // A different list has taken over during the file, so this one must not start another.
      if (list_ != list) return last;
    }
    songs = list->Source->Songs();
    const int step = last.Status == "jump" ? list->Jump : 1;
    auto song = std::find(songs.begin(), songs.end(), list->Song);
    // A chosen song that has left the list is ignored, and the step from the played file decides.
    if (!list->Song.empty() && song != songs.end()) {
      at = static_cast<std::size_t>(song - songs.begin());
    } else {
      at = list->After(songs, played, step);
    }
  }
}

}  // namespace quarn::presentation
