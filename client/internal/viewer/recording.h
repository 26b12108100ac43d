// Recording of a session's main video stream into MP4 files, without
// decoding: the encoded frames go into the file as they arrive. A recording
// may make several files, since a file holds one picture geometry; the agent
// is told with Recording messages while one runs.
//
// Threads: the window's task calls Begin, End and Current; the video reader
// calls RecordConfig, RecordFrame and Stop. Lock order: life_ (Begin, End,
// Settle) before mu_ (the file and the state); frames are written under mu_
// alone, so they keep flowing while Begin or End waits on a send. Sends and
// the invalidate callback run outside mu_.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "client/internal/viewer/parts.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/message.h"
#include "internal/proto/video_control.h"

namespace quarn::viewer {

// What the window shows of a recording.
struct RecordingState {
  bool On = false;
  base::WallTime Since{};
  // Path of the last file opened.
  std::string Last;
  // Files opened in this recording.
  int Files = 0;
  // Why the recording stopped; empty when it did not fail.
  std::string Err;
};

// The computer part of a recording's file names: without control
// characters and characters that file systems refuse, without spaces and
// full stops at the ends, at most 64 bytes; "Quarn Zirare" when nothing is
// left.
std::string RecordingName(std::string_view computer);

// The user's videos folder (user-dirs.dirs, else ~/Videos) with
// "Quarn Zirare" appended.
base::Result<std::filesystem::path> RecordingsFolder();

class SessionRecorder final : public Recorder {
 public:
  struct Options {
    // Sends one control message to the agent.
    std::function<base::Status(const proto::Message&)> Send;
    // The recording stopped by itself: the window should redraw.
    std::function<void()> Invalidate;
    // Catalog lookup of the texts shown; English without it.
    std::function<std::string(const std::string&)> Translate;
    // Time source of start times, file names and the end of a file; the
    // system clock without it.
    std::function<base::WallTime()> Now;
  };

  explicit SessionRecorder(Options options);
  // Finishes an open file.
  ~SessionRecorder() override;
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  // Starts a recording into `folder` (made with its parents, mode 0700),
  // naming files after `computer`, and tells the agent. No file is opened
  // before a keyframe of the current configuration. "already recording"
  // while one runs.
  base::Status Begin(const std::filesystem::path& folder, std::string computer);
  // Stops the recording, finishes its file and tells the agent (that send's
  // error is ignored). Returns the final state.
  RecordingState End();
  // After the recording stopped by itself: tells the agent once.
  base::Status Settle();
  RecordingState Current();

  // Recorder, from the video reader. A failure of the recording only stops
  // the recording; the errors returned are those of sends to the agent.
  base::Status RecordConfig(const proto::VideoConfig& config) override;
  base::Status RecordFrame(const proto::VideoFrame& frame) override;
  void Stop() override;

 private:
  struct Output;
  struct FrameResult {
    bool AskKeyframe = false;
    bool Stopped = false;
  };

  base::WallTime now() const;
  base::Status send(bool on);
  // Under mu_.
  bool config(const proto::VideoConfig& config);
  FrameResult frame(const proto::VideoFrame& frame);
  RecordingState stop();
  base::Status openLocked();
  base::Status finishLocked();
  void failLocked(const base::Error& err);

  const Options options_;

  std::mutex life_;
  bool told_ = false;  // guarded by life_

  std::mutex mu_;
  RecordingState state_;       // guarded by mu_
  std::filesystem::path dir_;  // guarded by mu_
  std::string computer_;       // guarded by mu_
  // "Recording stopped: {error}" in the user's language, from Begin.
  std::string stopped_text_ = "Recording stopped: {error}";  // guarded by mu_
  std::unique_ptr<Output> out_;                              // guarded by mu_; the open file
  proto::VideoConfig cfg_;      // guarded by mu_; the last main configuration
  bool wait_key_ = false;       // guarded by mu_
  bool asked_ = false;          // guarded by mu_
  std::uint64_t last_at_ = 0;   // guarded by mu_
  base::WallTime last_seen_{};  // guarded by mu_
};

}  // namespace quarn::viewer
