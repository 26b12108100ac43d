// The Musicbox: a list of songs played in the background on a thread of its
// own, beside whatever else the Sender presents, silent while a file with
// sound plays.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/base/wait.h"
#include "internal/presentation/alarm_internal.h"
#include "internal/presentation/media_files.h"
#include "internal/presentation/media_files_internal.h"
#include "internal/presentation/sender.h"
#include "internal/presentation/sender_internal.h"
#include "internal/presentation/sound_internal.h"

namespace quarn::presentation {

namespace {

inline const base::Error ErrMusicEmpty{"The Musicbox is empty: add songs first."};
inline const base::Error ErrNoMusic{"no music plays on this computer"};
inline const base::Error ErrNotSong{"not an MP3, OGG or FLAC file"};
inline const base::Error ErrSongSilent{"it has no sound"};
inline const base::Error ErrNoMusicFiles{"The music has no MP3, OGG or FLAC files."};
inline constexpr std::string_view kChooseMusic =
    "Choose MP3, OGG or FLAC files, or a folder with some.";
inline constexpr std::string_view kMusicWaits =
    "The music waits while a video or sound file plays.";
// After its last packet a song lasts at least this much longer.
inline constexpr std::uint64_t kSongTailMicros = 100000;

}  // namespace

// One open song and its clock.
struct SongPlay {
  OpenedVideo Video;
  std::unique_ptr<SoundOut> Sound;
  std::uint64_t Duration = 0;
  // Number of this song within its Musicbox; its "track", "prime" and "end" messages and its sound
  // batches carry it.
  std::uint32_t Generation = 0;
  // Read one packet ahead, so that Due knows when it has to go out; empty once Eof is set.
  std::optional<mkv::Packet> Next;
  bool Eof = false;
  // "end" was sent for it.
  bool Ended = false;
  // Presentation time of the last packet sent.
  std::uint64_t Last = 0;
  // The song's position at the time Clock.
  std::uint64_t Head = 0;
  base::SteadyTime Clock{};

  // A failed read returns before Next and Eof change, so the packet already handled still stands
  // in Next; step clears it in that case.
  base::Status ReadNext() {
    QUARN_ASSIGN_OR_RETURN(auto packet, Video.Reader->Next());
    Next = std::move(packet);
    Eof = !Next.has_value();
    return base::Ok();
  }
  // The reader goes before the file it reads from is closed.
  void Close() {
    if (Sound) Sound->Close();
    Video.Reader.reset();
    if (Video.File) (void)Video.File->Close();
  }
  // Head plus the time since Clock: with Head 4000000 and a Clock 1.5 seconds old the result is
  // 5500000. A Clock later than `now` counts as 0, since a negative count would wrap when made
  // unsigned. Clock stands still during a silence, so the result is the song's position only while
  // it plays.
  std::uint64_t Playhead(base::SteadyTime now) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - Clock);
    return Head + static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  }
  // The position at which step has to run next: the next packet's send time or, after the last
  // packet, the end of the song. With Duration 3000000 and Last 2980000 that end is 3080000; with
  // Last 2800000 it is 3000000. Next must be set unless Eof is.
  std::uint64_t Due() const {
    if (!Eof) return Next->SendAtMicros;
    return std::max(Duration, Last + kSongTailMicros);
  }
};

// One Musicbox, owned by its thread.
class Music {
 public:
  Music(Sender& sender, Sender::Job job, std::shared_ptr<presentation::Playlist> list, bool held)
      : sender_(sender), job_(std::move(job)), list_(std::move(list)), held_(held) {}
  ~Music() { closeSong(); }

 private:
  // Started by Sender::StartMusic on the Musicbox's own thread.
  friend class Sender;
  // Plays until the Musicbox ends; the open song is closed then.
  void run(const base::Context& ctx, const std::string& first) {
    loop(ctx, first);
    closeSong();
  }
  void loop(const base::Context& ctx, const std::string& first);
  base::Status change(PlaybackChange& c);
  base::Status step();
  // Plays the song at `at`, or the first playable one from there in
  // direction `d`; none drops the open song.
  base::Status play(std::optional<std::size_t> at, int d);
  base::Status open(const std::string& path, std::size_t at);
  base::Status begin();
  base::Status stopSong();
  base::Status setSilence(bool paused, bool held);
  void publish();
  std::optional<std::size_t> place(const std::vector<std::string>& songs);
  // The user's pause and the hold by another file are kept apart, so lifting one does not end a
  // silence the other still asks for.
  bool silent() const { return paused_ || held_; }
  std::optional<std::size_t> following(const std::vector<std::string>& songs);
  std::optional<std::size_t> after(std::size_t i, std::size_t n, int d);
  void closeSong() {
    if (song_) song_->Close();
    song_.reset();
  }
  base::SteadyTime now() { return sender_.clock_->Now(); }
  // Other threads set Stopping under the Sender's mutex, so it is read under it too.
  bool stopping() {
    std::lock_guard lock(sender_.mu_);
    return job_->Stopping;
  }
  proto::AIPresentation message(std::string op, std::uint32_t generation) const {
    proto::AIPresentation m;
    m.Operation = std::move(op);
    m.ID = job_->ID;
    m.Generation = generation;
    return m;
  }
  base::Status send(const proto::AIPresentation& m) { return sender_.send_(m); }

  Sender& sender_;
  Sender::Job job_;
  std::shared_ptr<presentation::Playlist> list_;
  std::uint32_t generation_ = 0;
  std::unique_ptr<SongPlay> song_;
  std::string path_;
  // Where path_ was last found in the list. It keeps its value when that song is removed, which
  // lets following and change go on from the gap.
  std::size_t index_ = 0;
  bool paused_ = false;
  bool held_;
  std::string note_;
};

// The index `d` steps from `i` in a list of `n`, or none past either end unless the list loops.
// With n = 5, one step on from 4 gives 5 % 5 = 0, and one back from 0 gives ((-1 % 5) + 5) % 5 =
// 4; the added size is needed because % keeps the minus sign.
std::optional<std::size_t> Music::after(std::size_t i, std::size_t n, int d) {
  if (n == 0) return std::nullopt;
  const auto size = static_cast<std::int64_t>(n);
  const std::int64_t j = static_cast<std::int64_t>(i) + d;
  if (j >= 0 && j < size) return static_cast<std::size_t>(j);
  if (!list_->Loop()) return std::nullopt;
  return static_cast<std::size_t>(((j % size) + size) % size);
}

// Finds the current song again in a fresh copy of the list, which may have changed since. The old
// index is tried first, so a song listed twice keeps its own place; the search would give the
// first of the two. Moves index_ along with the song.
std::optional<std::size_t> Music::place(const std::vector<std::string>& songs) {
  if (path_.empty()) return std::nullopt;
  if (index_ < songs.size() && songs[index_] == path_) return index_;
  auto it = std::find(songs.begin(), songs.end(), path_);
  if (it == songs.end()) return std::nullopt;
  index_ = static_cast<std::size_t>(it - songs.begin());
  return index_;
}

// The song to play when the current one is over. If b is removed from a, b, c while it plays at
// index 1, index 1 now holds c, and that comes next. If the removed song was the last, the list
// starts over or, without looping, there is none.
std::optional<std::size_t> Music::following(const std::vector<std::string>& songs) {
  const std::size_t n = songs.size();
  if (auto p = place(songs)) return after(*p, n, 1);
  // The song that moved into the removed song's place.
  if (index_ < n) return index_;
  if (n == 0) return std::nullopt;
  return after(n - 1, n, 1);
}

// Builds the state that MusicState hands to other threads, hence the lock. A note on a skipped
// song takes precedence over the one that says the music waits, and a paused Musicbox does not
// show the latter.
void Music::publish() {
  std::lock_guard lock(sender_.mu_);
  presentation::State s;
  s.Mode = "music";
  s.Speed = 1;
  s.Paused = paused_;
  s.Sound = song_ != nullptr;
  s.Note = note_;
  if (held_ && !paused_ && note_.empty()) s.Note = kMusicWaits;
  if (song_) {
    s.Name = baseName(path_);
    s.Song = path_;
  }
  job_->State = std::move(s);
}

// Everything is built in a local song and moved to song_ only after the first packet was read. A
// failure on the way closes just that local song and leaves path_ and index_ alone, so play can
// try the next one.
base::Status Music::open(const std::string& path, std::size_t at) {
  if (mediaKind(path) != "sound") return base::Fail(ErrNotSong);
  QUARN_ASSIGN_OR_RETURN(OpenedVideo video, openVideo(path));
  auto song = std::make_unique<SongPlay>();
  song->Video = std::move(video);
  const VideoInfo& info = song->Video.Info;
  if (!info.Sound) {
    song->Close();
    return base::Fail(info.SoundErr ? *info.SoundErr : ErrSongSilent);
  }
  auto sound = openSound(&*info.Sound, sender_.transcoder_);
  if (!sound || !*sound) {
    song->Close();
    return base::Fail(sound ? ErrSongSilent : sound.error());
  }
  song->Sound = std::move(*sound);
  if (auto sought = song->Video.Reader->Seek(0); !sought) {
    song->Close();
    return base::Fail(sought.error());
  }
  song->Duration = info.DurationUS;
  // Raised before the first read, so a song that fails there leaves a gap in the numbers but none
  // is used twice.
  song->Generation = ++generation_;
  song->Clock = now();
  if (auto st = song->ReadNext(); !st) {
    song->Close();
    return st;
  }
  song_ = std::move(song);
  path_ = path;
  index_ = at;
  return base::Ok();
}

// Announces the open song, then starts it with "prime". While silent the "prime" is left out;
// setSilence sends it once the silence ends.
base::Status Music::begin() {
  proto::AIPresentation track = message("track", song_->Generation);
  track.Name = mediaName(path_);
  track.Audio = song_->Sound->Wire();
  track.Rate = song_->Sound->Rate();
  track.Channels = song_->Sound->Channels();
  {
    std::lock_guard lock(sender_.mu_);
    track.Volume = sender_.volume_;
    track.Muted = sender_.muted_;
  }
  QUARN_RETURN_IF_ERROR(send(track));
  song_->Head = 0;
  // Set again after the send, so the time spent on opening and announcing does not count as
  // played.
  song_->Clock = now();
  if (silent()) return base::Ok();
  return send(message("prime", song_->Generation));
}

// song_ is emptied before the send, so no song stays open even if "end" cannot be sent. A song
// that ran out has sent its "end" in step already and gets no second one.
base::Status Music::stopSong() {
  if (!song_) return base::Ok();
  std::unique_ptr<SongPlay> song = std::move(song_);
  song->Close();
  if (song->Ended) return base::Ok();
  return send(message("end", song->Generation));
}

// An error returned from here means that a message could not be sent; a song that does not open is
// only noted and passed over. When nothing opens, song_ stays empty, and loop takes that as the
// end of the Musicbox.
base::Status Music::play(std::optional<std::size_t> at, int d) {
  QUARN_RETURN_IF_ERROR(stopSong());
  const std::vector<std::string> songs = list_->Songs();
  const std::size_t n = songs.size();
  std::optional<std::string> skipped;
  // At most one try for each song: a looping list in which no song opens would otherwise go round
  // forever.
  for (std::size_t tries = 0; tries < n && at && *at < n; ++tries) {
    const std::string& path = songs[*at];
    if (auto st = open(path, *at); st) {
      note_ = skipped ? "Song skipped: " + *skipped : "";
      return begin();
    } else {
      skipped = fmt::format("{}: {}", baseName(path), st.error().Message());
    }
    at = after(*at, n, d);
  }
  if (skipped) note_ = "Song skipped: " + *skipped;
  return base::Ok();
}

// Runs when the timer for Due fires, so a song is open and not silent. Before Eof it sends one
// packet and reads the next; after it, it waits for the song to sound out and goes on to the
// following one.
base::Status Music::step() {
  SongPlay& song = *song_;
  if (song.Eof) {
    // play replaces song_, so `song` must not be touched after this call.
    if (song.Playhead(now()) >= song.Due()) return play(following(list_->Songs()), 1);
    return base::Ok();
  }
  if (song.Next->Audio) {
    // A packet the sound output cannot take is left out; the song goes on.
    if (auto batches = song.Sound->Add(*song.Next, job_->ID, song.Generation)) {
      for (const auto& m : *batches) QUARN_RETURN_IF_ERROR(send(m));
    }
    song.Last = song.Next->AtMicros;
  }
  // A song that cannot be read further ends there.
  if (!song.ReadNext()) {
    song.Next.reset();
    song.Eof = true;
  }
  // What the sound output still holds goes out before "end". The song stays open after that, until
  // the playhead reaches Due.
  if (song.Eof) {
    for (const auto& m : song.Sound->Finish(job_->ID, song.Generation)) {
      QUARN_RETURN_IF_ERROR(send(m));
    }
    song.Ended = true;
    return send(message("end", song.Generation));
  }
  return base::Ok();
}

// Sends something only when silence as a whole begins or ends: a pause during a hold just stores
// the flag, and lifting the hold then keeps the music silent.
base::Status Music::setSilence(bool paused, bool held) {
  const bool was = silent();
  paused_ = paused;
  held_ = held;
  if (!song_ || was == silent()) return base::Ok();
  if (silent()) {
    // Freeze the position before Clock moves, as Playhead needs the old Clock. A song primed at 10
    // s and paused at 14 s keeps Head 4000000; resumed at 30 s it goes on from there, the 16
    // silent seconds not counted.
    song_->Head = song_->Playhead(now());
    song_->Clock = now();
    return send(message("pause", 0));
  }
  song_->Clock = now();
  proto::AIPresentation prime = message("prime", song_->Generation);
  prime.AtMicros = song_->Head;
  return send(prime);
}

base::Status Music::change(PlaybackChange& c) {
  const std::vector<std::string> songs = list_->Songs();
  const std::size_t n = songs.size();
  // Looked up before any operation, which also brings index_ up to date if the song has moved.
  const std::optional<std::size_t> placed = place(songs);
  Result r{.Status = "playing"};
  base::Status err = base::Ok();
  const std::string& op = c.Operation;
  if (op == "music-play") {
    auto it = std::find(songs.begin(), songs.end(), c.Options.Song);
    if (it != songs.end()) {
      paused_ = false;
      err = play(static_cast<std::size_t>(it - songs.begin()), 1);
    }
  } else if (op == "music-next" || op == "music-prev") {
    const int d = op == "music-next" ? 1 : -1;
    if (placed) {
      // At the end of a list that does not loop there is nowhere to go, and the current song plays
      // on.
      if (auto to = after(*placed, n, d)) err = play(to, d);
    } else if (song_ && d == 1) {
      err = play(following(songs), 1);
    } else {
      // For "music-prev" after the current song was removed: index_ now points at the song that
      // followed it, so one step back is the song before it.
      err = play(after(index_, n, d), d);
    }
  } else if (op == "music-pause") {
    err = setSilence(true, held_);
  } else if (op == "music-resume") {
    err = setSilence(false, held_);
  } else if (op == "music-hold") {
    // The hold is read afresh rather than carried in the change, so several of these in a row all
    // settle on the latest state.
    err = setSilence(paused_, sender_.musicHeld());
  } else if (op == "music-update") {
    // Only the state is published again.
  } else {
    r = failure("unknown music change " + op);
  }
  if (!err) r = failure(err.error());
  if (paused_ && r.Code == kCodeOK) r.Status = "paused";
  // Published before the answer, so a caller that has its result finds the new state in
  // MusicState.
  publish();
  (void)c.Done.TrySend(std::move(r));
  return err;
}

void Music::loop(const base::Context& ctx, const std::string& first) {
  {
    const std::vector<std::string> songs = list_->Songs();
    auto it = std::find(songs.begin(), songs.end(), first);
    // An empty or unknown `first` starts the list at its beginning.
    const std::size_t at = it == songs.end() ? 0 : static_cast<std::size_t>(it - songs.begin());
    if (auto st = play(at, 1); !st) {
      if (!ctx.Done()) sender_.failMusic(job_, st.error());
      return;
    }
  }
  base::DoneOf done(job_->Done), ctx_done(ctx);
  base::RecvOf changes(job_->Changes);
  base::Status st = base::Ok();
  while (st && !ctx.Done()) {
    publish();
    // No song is left or none could be opened. The state was published just before, so the note on
    // a skipped song is in it.
    if (!song_) {
      sender_.endMusic(job_);
      return;
    }
    std::optional<ClockAlarm> timer;
    // Without a timer a silent Musicbox wakes only for a change or its end.
    if (!silent()) {
      const std::uint64_t head = song_->Playhead(now());
      const std::uint64_t due = song_->Due();
      // The values are unsigned: when the playhead is already past `due`, the difference would
      // wrap to a huge wait, so it becomes 0.
      timer.emplace(*sender_.clock_, std::chrono::microseconds(due > head ? due - head : 0));
    }
    std::optional<base::DoneOf> tick;
    if (timer) tick.emplace(timer->Fired());
    switch (base::WaitAny({tick ? &*tick : nullptr, &changes, &ctx_done, &done})) {
      case 0:
        // A timer armed before a stop sends nothing after it.
        if (stopping()) return;
        st = step();
        break;
      case 1:
        timer.reset();
        if (changes.Value) st = change(**changes.Value);
        break;
      default:
        break;
    }
    if (stopping() || job_->Done.Done()) return;
  }
  // A send failed: the job must not stay registered as playing, or the next
  // file with sound would wait on this ended thread to hold the music.
  if (!st && !ctx.Done()) sender_.failMusic(job_, st.error());
}

Result Sender::StartMusic(const base::Context& ctx, std::shared_ptr<presentation::Playlist> list,
                          const std::string& song, const Options& options) {
  if (!list || list->Songs().empty()) return failure(ErrMusicEmpty);
  Job job;
  std::shared_ptr<Music> music;
  base::Status sent = base::Ok();
  {
    // Held from the job's registration until "music" is sent. The stopping paths take the same
    // mutex, so no stop can overtake the start message.
    std::unique_lock start(start_mu_);
    {
      std::unique_lock lock(mu_);
      if (ctx_.Done()) return failure(*ctx_.Err());
      // A Musicbox that is already playing keeps its own list; only the wish for a certain song is
      // passed on. Both locks are given up first because changeMusic takes them itself.
      if (music_job_ && !music_job_->Stopping) {
        lock.unlock();
        start.unlock();
        if (song.empty()) return Result{.Status = "playing"};
        Options play;
        play.Song = song;
        return changeMusic(ctx, "music-play", play);
      }
      job = std::make_shared<LocalMedia>(*clock_);
      job->ID = ++serial_;
      job->Mode = "music";
      job->Sound = true;
      job->State.Mode = "music";
      job->State.Speed = 1;
      // Reading holder_ and registering the job under one lock leaves no gap: either the hold is
      // seen here, or tellMusicHold finds the job.
      music = std::make_shared<Music>(*this, job, list, holder_ != 0);
      jobs_.emplace(job->ID, job);
      music_job_ = job;
      music_last_ = {};
    }
    proto::AIPresentation start_music;
    start_music.Operation = "music";
    start_music.ID = job->ID;
    start_music.Screen = options.Screen;
    start_music.Name = "Musicbox";
    sent = send_(start_music);
  }
  // No thread was started that could finish the job, so it is finished here.
  if (!sent) {
    std::lock_guard lock(mu_);
    proto::AIPresentationResult gone;
    gone.ID = job->ID;
    gone.Status = "disconnected";
    finishMedia(job, gone);
    return failure(sent.error());
  }
  // Under the session's context: the music outlives this call. The agent's
  // answer to "music" is not waited for.
  runThread([music, ctx = ctx_, song] { music->run(ctx, song); }, true);
  return Result{.Status = "playing"};
}

// A null list means that no music was given; given music without a usable file is an error.
base::Result<std::shared_ptr<presentation::Playlist>> playlistOf(const Options& options) {
  if (options.Music.empty()) return std::shared_ptr<presentation::Playlist>();
  QUARN_ASSIGN_OR_RETURN(std::vector<std::string> songs, Sounds(options.Music));
  if (songs.empty()) return base::Fail(ErrNoMusicFiles);
  return std::make_shared<FixedPlaylist>(std::move(songs), options.MusicLoop);
}

Result Sender::PlayMusic(const base::Context& ctx, const Options& options) {
  auto list = playlistOf(options);
  if (!list) return failure(list.error());
  if (!*list) return failure(kChooseMusic);
  // A running Musicbox would only be told to go on: the new list replaces it.
  if (MusicState().Mode == "music") (void)changeMusic(ctx, "music-stop", options);
  // The stop has marked the old job as Stopping, so a new job is made even if the wait for the old
  // one gave up.
  return StartMusic(ctx, *list, "", options);
}

presentation::State Sender::MusicState() {
  std::lock_guard lock(mu_);
  if (music_job_) return music_job_->State;
  presentation::State s;
  s.Last = music_last_;
  return s;
}

// A stop sets the flag before stopMedia runs, so the Musicbox's thread leaves at its next check
// instead of taking another step. The wait for the result comes after both locks are released.
Result Sender::changeMusic(const base::Context& ctx, const std::string& operation,
                           const Options& options) {
  const bool stop = operation == "music-stop";
  Job job;
  base::SteadyTime at;
  {
    std::lock_guard start(start_mu_);
    {
      std::lock_guard lock(mu_);
      job = music_job_;
      if (stop && job) job->Stopping = true;
    }
    at = clock_->Now();
    if (stop && job) stopMedia(job);
  }
  if (!job) return failure(ErrNoMusic);
  if (!stop) return command(ctx, job, operation, options);
  Result r = wait(ctx, job);
  if (r.Status == "stopped") {
    // Counted in whole milliseconds: 42.7 ms reads "off in 42 ms".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - at);
    r.Detail = fmt::format("off in {} ms", ms.count());
  }
  return r;
}

// Only the latest hold counts. After holds 1 and 2, the function returned for 1 does nothing, as
// holder_ is 2; the one for 2 sets it to 0 and lets the music go on. The function uses this
// Sender, which must outlive it.
std::function<void()> Sender::holdMusic() {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mu_);
    token = ++holds_;
    holder_ = token;
  }
  tellMusicHold();
  return [this, token] {
    bool lifted = false;
    {
      std::lock_guard lock(mu_);
      if (holder_ == token) {
        holder_ = 0;
        lifted = true;
      }
    }
    if (lifted) tellMusicHold();
  };
}

bool Sender::musicHeld() {
  std::lock_guard lock(mu_);
  return holder_ != 0;
}

// The command goes out after mu_ is released: the Musicbox's thread needs that mutex in musicHeld
// and publish to carry it out.
void Sender::tellMusicHold() {
  Job job;
  {
    std::lock_guard lock(mu_);
    job = music_job_;
  }
  if (job) (void)command(ctx_, job, "music-hold", Options{});
}

// Called by the Musicbox's own thread when it has run out of songs; Ending sets this apart from a
// stop that was asked for.
void Sender::endMusic(const Job& job) {
  std::lock_guard start(start_mu_);
  {
    std::lock_guard lock(mu_);
    job->Stopping = true;
    job->Ending = true;
  }
  stopMedia(job);
}

// For a Musicbox whose message could not be sent: the job is finished at once as "disconnected",
// without waiting for an answer.
void Sender::failMusic(const Job& job, const base::Error& err) {
  std::lock_guard start(start_mu_);
  {
    std::lock_guard lock(mu_);
    if (job->Stopping) return;  // its stop is on its way already
    job->Stopping = true;
  }
  stopMedia(job);
  std::lock_guard lock(mu_);
  proto::AIPresentationResult gone;
  gone.ID = job->ID;
  gone.Status = "disconnected";
  finishMedia(job, gone);
  // MusicState shows music_last_ only while no job is registered; this is how a caller later
  // learns why the music ended.
  if (music_job_ == nullptr) {
    music_last_ =
        Result{.Status = "disconnected", .Error = err.Message(), .Code = kCodeDisconnected};
  }
}

}  // namespace quarn::presentation
