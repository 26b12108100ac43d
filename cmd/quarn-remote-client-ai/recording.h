// A record or learn run of a desktop: the agent's indicator notice, the run
// folder with its video (Matroska), shots and event lines, written as the
// agent's recording traffic arrives on the session's video channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mkv/mkv_writer.h"
#include "internal/mkv/sink.h"
#include "internal/proto/ai_workflow.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/message.h"
#include "internal/proto/video_control.h"

namespace quarn::remote_client_ai {

inline const base::Error ErrRecordingActive{"a recording is already active for this computer"};
inline const base::Error ErrNoRecording{"there is no recording for this computer"};
inline const base::Error ErrRecordingTopic{
    "use a topic of at most 96 bytes that is a valid folder name"};
inline const base::Error ErrRecordingBoundary{"unexpected recording boundary"};
inline const base::Error ErrShotNotKept{"agent sent a shot outside the selected recording formats"};
inline const base::Error ErrRecordingPNG{"the agent sent an invalid recording PNG"};
inline const base::Error ErrRecordingVideoConfig{"unexpected recording video configuration"};
inline const base::Error ErrRecordingVideoFrame{"unexpected recording video frame"};
inline const base::Error ErrDataBeforeStart{
    "recording data arrived before the indicator was ready"};
inline const base::Error ErrVideoBeforeStart{
    "recording video arrived before the indicator was ready"};
inline const base::Error ErrRecordingData{"unexpected recording data"};

inline constexpr std::string_view kRecordingStopped = "Recording stopped.";
inline constexpr std::string_view kDesktopChanged =
    "The Windows desktop changed or the agent disconnected.";

inline constexpr std::size_t kMaxRecordingTopic = 96;

// Keep bits of a recording workflow.
inline constexpr std::uint8_t kKeepVideo = 1;
inline constexpr std::uint8_t kKeepShots = 2;
inline constexpr std::uint8_t kKeepText = 4;

// Wraps video.mkv as the writer sees it (tests make its writes fail);
// the wrapper writes through to the file it is given.
using VideoFileWrap = std::function<std::unique_ptr<mkv::WriteSeeker>(mkv::WriteSeeker& file)>;

class Recording;

// The desktop's indicator: one Recording message with On set per run that
// started, cleared once by the run that turned it on. Thread-safe.
class RecordNotice {
 public:
  // `send` sends on the control channel, or fails with the session's error
  // once the session has ended.
  explicit RecordNotice(std::function<base::Status(const proto::Message&)> send)
      : send_(std::move(send)) {}
  base::Status Begin(const Recording* r);
  void End(const Recording* r);

 private:
  std::mutex mu_;
  std::function<base::Status(const proto::Message&)> send_;
  const Recording* told_ = nullptr;
};

// Appends through `write` at the file's current offset; when it fails the
// file is cut back to that offset and the offset set back there, so that
// no partial line or block stays behind and the next write follows the
// last whole one.
base::Status AppendRecording(mkv::WriteSeeker& file, const std::function<base::Status()>& write);

// The run folder's name: UTC time with milliseconds, "-", the number.
std::string RunFolderName(base::WallTime now, std::uint32_t number);

// The event line of events.jsonl, without its line feed.
std::string EventLine(const proto::AIWorkflowEvent& e);

// One run. The desktop's video reader owns the files and the writer: Open,
// Event, VideoConfig, VideoFrame and Finish run on it. Commands wait on the
// opened and done signals and read the outcome once done.
class Recording {
 public:
  Recording(Profile profile, proto::AIWorkflow request, std::string topic,
            std::shared_ptr<RecordNotice> notice, base::Clock& clock, VideoFileWrap wrap = {});
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  const proto::AIWorkflow& Request() const { return request_; }
  bool Started() const { return started_; }
  // The run is going on.
  bool Active() const { return !done_.Done(); }
  const base::Context& Opened() const { return opened_; }
  const base::Context& Done() const { return done_; }
  RecordNotice& Notice() const { return *notice_; }

  // The agent's "start": the indicator on, then the folders.
  base::Status Start();
  base::Status Event(const proto::AIWorkflowEvent& e);
  base::Status VideoConfig(const proto::VideoConfig& c);
  base::Status VideoFrame(const proto::VideoFrame& f);
  // The "end" event's time, for the duration.
  void EndedAt(std::uint64_t micros) { ended_at_ = micros; }
  // Ends the run once: the video completed, the files closed, the
  // indicator off; later calls do nothing.
  void Finish(std::string_view reason, std::optional<base::Error> err);
  // Finish for the session's end: a run that had not started then answers
  // its start with "disconnected", as when the command sees the end first.
  void Lost(std::string_view reason);

  // The start answer, once Opened is done.
  Response StartResponse() const;
  // The final answer, once Done is done.
  Response Ended() const;
  // The final answer, or "error" with the context's error when it ends
  // first.
  Response Wait(const base::Context& ctx) const;

 private:
  base::Status open();
  base::Status shot(const proto::AIWorkflowEvent& e);

  const Profile profile_;
  const proto::AIWorkflow request_;
  const std::string topic_;
  const std::shared_ptr<RecordNotice> notice_;
  // Names the run folder at the agent's start.
  base::Clock& clock_;
  const VideoFileWrap wrap_;

  base::Context opened_;
  base::CancelFunc open_;
  base::Context done_;
  base::CancelFunc end_;

  // Written by the reader before opened or done is released; read after.
  std::filesystem::path path_;
  bool started_ = false;
  std::optional<base::Error> start_err_;
  bool lost_before_start_ = false;
  std::string end_reason_;
  std::optional<base::Error> end_err_;
  bool finished_ = false;

  std::unique_ptr<mkv::FileSink> events_;
  std::unique_ptr<mkv::FileSink> video_file_;
  std::unique_ptr<mkv::WriteSeeker> video_wrap_;
  std::optional<mkv::Writer> stream_;
  std::uint64_t generation_ = 0;
  std::uint64_t last_seq_ = 0;
  bool frames_ = false;
  std::uint64_t ended_at_ = 0;
};

}  // namespace quarn::remote_client_ai
