// The front of the presentation engine: one Sender serves one live session
// and runs presentation jobs on its remote computer. It numbers the jobs,
// sends their starting and stopping operations, routes the agent's answers
// to the waiting job, keeps what the player shows and hands the player's
// commands to the running job.
//
// Threads: a picture, a played file and a sound list run on the thread of
// the caller that started them; a slide show, a live share and the Musicbox
// run on threads the Sender owns. Deliver and DeliverExact run on the
// session's reading thread and never wait. Locks: start_mu_ (starts, stops, view changes) is always
// taken before mu_ (the state), and mu_ is never held across a send.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mkv/source.h"
#include "internal/presentation/live.h"
#include "internal/presentation/options.h"
#include "internal/presentation/transcoder.h"
#include "internal/proto/ai_presentation.h"
#include "internal/proto/message.h"
#include "internal/proto/video_control.h"

namespace quarn::presentation {

// Codes of a Result.
inline constexpr int kCodeOK = 0;
inline constexpr int kCodeError = 1;
// The person at the remote computer pressed Esc.
inline constexpr int kCodeEsc = 2;
// The session is gone.
inline constexpr int kCodeDisconnected = 4;

// The outcome of every presentation call; calls never fail otherwise.
struct Result {
  std::string Status;
  std::string Error;
  std::string Detail;
  // A remark for the person (the agent's text with "shown").
  std::string Note;
  std::string Name;
  int Code = kCodeOK;
};

// What the player shows; a copy.
struct State {
  std::string Mode;
  std::uint64_t Position = 0;  // microseconds
  std::uint64_t Duration = 0;  // microseconds, 0 unknown
  std::uint8_t Speed = 0;
  bool Paused = false;
  // The current slide or playlist file, from 1, and how many there are.
  int Slide = 0;
  int Slides = 0;
  std::string Name;
  bool Covered = false;
  bool Reopening = false;
  bool Sound = false;
  std::string Note;
  bool Loop = false;
  std::uint8_t Interval = 0;
  bool Fade = false;
  std::string Song;
  // The final result of the most recent job, while no job runs.
  Result Last;
};

// Writes one whole message on the session's control channel.
using SendFunc = std::function<base::Status(const proto::Message&)>;
// Opens a picture file for reading.
using OpenFunc = std::function<base::Result<std::unique_ptr<mkv::File>>(const std::string& path)>;

// A list of songs the host keeps. Read anew at every decision, so edits
// take effect without telling anyone; called from the Musicbox's thread.
class Playlist {
 public:
  virtual ~Playlist() = default;
  // The list wraps around.
  virtual bool Loop() = 0;
  // File paths in play order.
  virtual std::vector<std::string> Songs() = 0;
};

// A list that never changes.
class FixedPlaylist final : public Playlist {
 public:
  FixedPlaylist(std::vector<std::string> songs, bool loop)
      : songs_(std::move(songs)), loop_(loop) {}
  bool Loop() override { return loop_; }
  std::vector<std::string> Songs() override { return songs_; }

 private:
  std::vector<std::string> songs_;
  bool loop_;
};

struct LocalMedia;
struct SoundList;
class Slides;
class Playback;
class Music;

class Sender {
 public:
  // `send` writes one message on the session's control channel;
  // `disconnect` ends the session (when a "stop" cannot be sent).
  static std::shared_ptr<Sender> New(base::Context ctx, SendFunc send,
                                     std::function<void()> disconnect);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Set right after New, before any job.
  void SetTranscoder(TranscoderOpener opener) { transcoder_ = std::move(opener); }
  // Sound the agent cannot play is transcoded (an opener is installed).
  bool CanTranscode() const { return static_cast<bool>(transcoder_); }
  // Pictures are opened with it instead of a plain read-only open.
  void SetOpener(OpenFunc open) { open_ = std::move(open); }
  // Time source of the flight's deadlines and the stop timings.
  void SetClock(base::Clock& clock) { clock_ = &clock; }
  // The session's context; callers derive their commands' contexts from it.
  base::Context Context() const { return ctx_; }

  // The player's entry for a set of chosen files and folders.
  Result Present(const base::Context& ctx, const std::vector<std::string>& paths,
                 const Options& options);
  // One file by its media kind.
  Result Start(const base::Context& ctx, const std::string& path, const Options& options);
  // One picture file by path, or from an open file. Returns once the agent
  // showed it; the job stays open until the agent ends it.
  Result Show(const base::Context& ctx, const std::string& path, const Options& options);
  Result ShowFile(const base::Context& ctx, mkv::File& file, const Options& options);
  // PNG and JPEG pictures one after another on a timer (Options: Screen,
  // Fullscreen, Loop, Interval, Fade). Returns once the first is shown; the
  // show then runs on a thread of its own under the session's context.
  Result Slideshow(const base::Context& ctx, const std::vector<std::string>& paths,
                   const Options& options);

  // One video or sound file, on the caller's thread until its job ends
  // (Options: Screen, Fullscreen, Speed, From).
  Result Play(const base::Context& ctx, const std::string& path, const Options& options);
  // One path plays as Play; several play one after another as a list of
  // sound files.
  Result Playlist(const base::Context& ctx, const std::vector<std::string>& paths,
                  const Options& options);
  // The Musicbox: songs of the list in the background, from `song` (or the
  // first). Returns at once; a running Musicbox switches to `song`.
  Result StartMusic(const base::Context& ctx, std::shared_ptr<presentation::Playlist> list,
                    const std::string& song, const Options& options);
  presentation::State MusicState();
  // The AI client's music: the songs of options.Music (folders give their
  // sound files) as a new list in place of any music that plays, looping
  // when options.MusicLoop.
  Result PlayMusic(const base::Context& ctx, const Options& options);
  // Volume (at most 100) for the Musicbox and the current job.
  base::Status SetSound(std::uint8_t volume, bool muted);
  // Shares a local screen live, with the frames of the sources `opener`
  // opens; of `options` only Screen and Fullscreen count. Returns once the
  // agent accepted the share ({Status "sharing", Name}) or the start failed;
  // the share then runs on a thread of its own until its job ends.
  Result Live(const base::Context& ctx, const std::string& name, LiveOpener opener,
              const Options& options);

  // One player command to the current job ("show-clear", "play-pause" ...).
  Result Change(const base::Context& ctx, const std::string& operation, const Options& options);
  // Full screen and hidden state of the current job.
  base::Status View(bool fullscreen, bool hidden);
  presentation::State State();

  // From the session: an answer of the agent, an exact tile acknowledgement,
  // the session's end (every job ends as "disconnected"). Close returns once
  // the Musicbox's thread has ended too, so nothing of it runs on after the
  // session, whoever still holds the Sender; called back from inside the
  // Sender (its `disconnect`), it cannot wait and the Sender's end does.
  void Deliver(const proto::AIPresentationResult& answer);
  void DeliverExact(const proto::ExactAck& ack);
  void Close();

 private:
  friend struct SenderTestAccess;
  friend struct SlideshowTestAccess;
  friend class Slides;
  friend class Playback;
  friend class Music;
  friend struct PlaybackTestAccess;
  friend struct LiveTestAccess;
  friend class LiveShare;
  using Job = std::shared_ptr<LocalMedia>;
  // A thread of the Sender's own (a slide show's, a live share's, the
  // Musicbox's), joined at the latest when the Sender ends; one that
  // WaitsOnClose already by Close.
  struct OwnThread {
    std::jthread Thread;
    std::shared_ptr<std::atomic<bool>> Finished;
    bool WaitsOnClose = false;
  };

  Sender(base::Context ctx, SendFunc send, std::function<void()> disconnect);

  // Job registry (sender.cpp).
  base::Result<Job> beginReplacing(proto::AIPresentation message, const std::string& mode,
                                   const Job& replaced, const std::shared_ptr<SoundList>& list);
  base::Result<Job> beginMode(proto::AIPresentation message, const std::string& mode);
  base::Result<Job> beginMedia(proto::AIPresentation message);
  // With mu_ held. Takes the job by value: it may be the registry's own entry.
  void finishMedia(Job job, const proto::AIPresentationResult& answer);
  void stopMedia(const Job& job);
  bool ended(const Job& job);
  Job currentMedia();
  // The job's final result, or the context's failure.
  Result wait(const base::Context& ctx, const Job& job);
  // Keeps a runner's failure as the job's outcome: the agent's answer to
  // the stop that follows does not overwrite it.
  void keepFailure(const Job& job, const Result& failure);
  Result finalResult(const Job& job);
  Result stopJob(const base::Context& ctx, const std::string& mode);
  Result command(const base::Context& ctx, const Job& job, const std::string& operation,
                 const Options& options);

  // File playback (playback.cpp).
  Result playFile(const base::Context& ctx, const std::string& path,
                  const std::shared_ptr<SoundList>& list, const Options& options);
  Result playList(const base::Context& ctx, const std::shared_ptr<SoundList>& list,
                  const std::string& first, const Options& options);
  base::Status sendSound(const Job& job, std::uint8_t speed);

  // The Musicbox (music.cpp).
  Result changeMusic(const base::Context& ctx, const std::string& operation,
                     const Options& options);
  // Keeps the Musicbox silent until the returned function runs; the newest
  // hold wins.
  std::function<void()> holdMusic();
  bool musicHeld();
  void tellMusicHold();
  void endMusic(const Job& job);
  // The Musicbox's thread could not send: the job ends as disconnected with
  // that error, and the agent is told to stop (a stop that cannot be sent
  // either ends the session).
  void failMusic(const Job& job, const base::Error& err);

  // Pictures (picture.cpp).
  base::Result<std::unique_ptr<mkv::File>> openFile(const std::string& path);
  // The agent's "shown", or the result the wait ended with.
  std::expected<proto::AIPresentationResult, Result> awaitShown(const base::Context& ctx,
                                                                const Job& job);
  // Sends a picture through the job's flight; returns once its last chunk
  // went out.
  base::Status sendPicture(const base::Context& ctx, const Job& job, proto::AIPresentation message);
  base::Status retitle(const Job& job, const std::string& name);

  // Slide shows (slideshow.cpp).
  // Why the file cannot be a slide: "unreadable", "over 16 MiB" or "not a
  // PNG or JPEG it can show".
  base::Status checkPictureFile(const std::string& path);
  // The paths that pass, in order, and a note of what was skipped and why.
  std::pair<std::vector<std::string>, std::string> usablePictures(
      const std::vector<std::string>& paths);
  // The whole picture, read again each time it is sent.
  base::Result<base::Bytes> readPicture(const std::string& path);
  // Starts fn on a thread the Sender owns.
  void runThread(std::function<void()> fn, bool waits_on_close = false);
  // Joins the Sender's threads (all, or those that wait on Close), never
  // the calling one.
  void joinThreads(bool all);

  const base::Context ctx_;
  const SendFunc send_;
  const std::function<void()> disconnect_;
  base::Clock* clock_ = &base::RealClock();
  OpenFunc open_;
  TranscoderOpener transcoder_;

  std::mutex start_mu_;
  std::mutex mu_;
  std::uint64_t serial_ = 0;           // guarded by mu_
  Job latest_;                         // guarded by mu_
  std::map<std::uint64_t, Job> jobs_;  // guarded by mu_
  Result last_;                        // guarded by mu_
  bool view_full_ = false;             // guarded by mu_
  bool view_hidden_ = false;           // guarded by mu_
  std::uint8_t volume_ = 100;          // guarded by mu_
  bool muted_ = false;                 // guarded by mu_
  std::shared_ptr<SoundList> list_;    // guarded by mu_
  Job music_job_;                      // guarded by mu_
  Result music_last_;                  // guarded by mu_
  std::uint64_t holder_ = 0;           // guarded by mu_
  std::uint64_t holds_ = 0;            // guarded by mu_
  std::vector<OwnThread> threads_;     // guarded by mu_
  // The highest Seq of an exact tile sent; tiles of later refinements
  // continue after it.
  std::uint64_t exact_seq_ = 0;  // guarded by mu_
  // Called by a live share right before it waits while idle (tests).
  std::function<void(LocalMedia& job)> live_idle_;
};

}  // namespace quarn::presentation
