// The Sender's job record and the helpers its Parts share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/wait.h"
#include "internal/exact/refiner.h"
#include "internal/presentation/flight_internal.h"
#include "internal/presentation/sender.h"

namespace quarn::presentation {

inline constexpr std::size_t kMaxPicture = 16777216;
// Answers a job's runner has not yet taken; more are dropped.
inline constexpr std::size_t kReadyQueue = 32;

inline const base::Error ErrPresentationStopped{"the presentation was stopped"};
inline const base::Error ErrSlideshowEnded{"the slideshow ended"};
inline const base::Error ErrTooSlow{
    "The connection is too slow to keep showing video. Playback stopped."};
inline const base::Error ErrPictureFile{"use a PNG or JPEG file up to 16 MiB"};
inline const base::Error ErrPictureCheck{"Choose a PNG or JPEG picture with supported dimensions."};
inline const base::Error ErrNothingShown{"nothing is shown on this computer"};
inline constexpr std::string_view kChooseFile =
    "Choose a PNG, JPEG, MKV, MP4, MP3, OGG or FLAC file.";
inline constexpr std::string_view kVideoAlone = "A video plays on its own: choose just the video.";
inline constexpr std::string_view kChooseMedia =
    "Choose PNG or JPEG pictures, MP3, OGG or FLAC files, or a folder with some.";

// One player command for a job's runner, answered exactly once on Done.
struct PlaybackChange {
  std::string Operation;
  presentation::Options Options;
  base::Chan<Result> Done{1};
};

// One presentation job: from its starting message to its final answer.
struct LocalMedia {
  explicit LocalMedia(base::Clock& clock) : Flight(clock) {
    std::tie(Done, CloseDone) = base::WithCancel(base::Context::Background());
  }

  std::uint64_t ID = 0;
  // "show", "slides", "play", "live" or "music".
  std::string Mode;
  // Every "ready" and "shown" of the job, for its runner alone.
  base::Chan<proto::AIPresentationResult> Ready{kReadyQueue};
  // Ends exactly once, when the job finished; Answer is set before.
  base::Context Done = base::Context::Background();
  base::CancelFunc CloseDone;
  proto::AIPresentationResult Answer;  // guarded by the Sender's mu_
  // Commands, taken only by the job's runner.
  base::Rendezvous<std::shared_ptr<PlaybackChange>> Changes;
  presentation::State State;  // guarded by the Sender's mu_
  // A stop was decided: the job counts as ended from then on.
  bool Stopping = false;  // guarded by the Sender's mu_
  // The engine ended the job itself; its "stopped" reads as "end".
  bool Ending = false;  // guarded by the Sender's mu_
  // A runner's failure that stays the job's outcome.
  std::optional<Result> Failure;  // guarded by the Sender's mu_
  PacketFlight Flight;            // the runner's
  bool Sound = false;             // guarded by the Sender's mu_
  // Lossless refinement of a live share.
  std::shared_ptr<exact::Refiner> Refine;
};

// A running list of sound files. Everything but State belongs to the
// thread that plays the list.
struct SoundList {
  std::shared_ptr<presentation::Playlist> Source;
  // The list as read when the current file started, and its place there.
  std::vector<std::string> Paths;
  std::size_t Index = 0;
  // Step to the next file: 1, or -1 after "play-prev".
  int Jump = 1;
  // The file to play next ("play-song"); empty for none.
  std::string Song;
  presentation::State State;  // guarded by the Sender's mu_

  // The place after `current` in `paths`, `step` away; none past the ends
  // of a list that does not loop.
  std::optional<std::size_t> After(const std::vector<std::string>& paths,
                                   const std::string& current, int step) const;
};

// "show", "play", "sound" or empty, by the extension of the path's last
// element.
std::string mediaKind(std::string_view path);
// The title of a file: its base name without extension, without control
// characters and line separators, at most 160 bytes of whole characters.
std::string mediaName(std::string_view path);
// The last element of a path.
std::string baseName(std::string_view path);
// A PNG or JPEG of 1 to 8192 pixels each way and at most 8192 x 4096.
base::Status checkPicture(base::ByteView data);
struct PictureHeader;
// The header's format and size pass that check.
bool pictureFits(const PictureHeader& header);

// The AI client's song list: none for no paths, else the sound files of
// the paths (folders give theirs) as a fixed list.
base::Result<std::shared_ptr<presentation::Playlist>> playlistOf(const Options& options);

Result presentationAnswer(const proto::AIPresentationResult& answer);
Result failure(const base::Error& err);
inline Result failure(std::string_view text) { return failure(base::Error(std::string(text))); }

}  // namespace quarn::presentation
