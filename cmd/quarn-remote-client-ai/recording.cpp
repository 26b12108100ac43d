/*
 * Writes one run of a desktop recording to disk as its events and video arrive. Start turns the
 * indicator on, makes the folder and releases the opened signal; Event, VideoConfig and VideoFrame
 * then add to the files, and Finish completes the video, closes the files, turns the indicator off
 * and releases the done signal. Event lines and video frames go through AppendRecording, so a
 * failed write is cut off again. The run's state has no lock: results are stored before a signal
 * is released, and the answer methods read them after it.
 */
#include "cmd/quarn-remote-client-ai/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "cmd/quarn-remote-client-ai/picture.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/proto/input_messages.h"
#include "internal/proto/sync.h"

namespace quarn::remote_client_ai {

namespace {

// Tries of a new run folder name before giving up.
constexpr int kRunFolderTries = 64;

// Seeded once per thread. The number tells apart two runs named in the same millisecond; should it
// clash as well, open() draws another.
std::uint32_t runNumber() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

// Creates a new file exclusively, never through a link.
base::Result<int> createPrivateFile(const std::filesystem::path& path, int access) {
  for (;;) {
    // O_EXCL makes an existing name, a symbolic link included, fail with EEXIST, so no earlier
    // file is overwritten.
    const int fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EINTR) return base::Fail(base::ErrnoError("open", path.string(), errno));
  }
}

// Writes a new shot file; a file this call created goes again on failure.
base::Status writeShotFile(const std::filesystem::path& path, base::ByteView png) {
  QUARN_ASSIGN_OR_RETURN(const int fd, createPrivateFile(path, O_WRONLY));
  std::vector<base::Error> errs;
  std::size_t done = 0;
  while (done < png.size()) {
    // One write may take fewer bytes than asked: if 4096 of 10000 are taken, done is 4096 and the
    // next write offers the other 5904.
    const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as an I/O error; going on could repeat the same write without end.
    if (n <= 0) {
      errs.push_back(base::ErrnoError("write", path.string(), n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that came late, so its result also decides whether the picture
  // is kept.
  if (::close(fd) != 0) errs.push_back(base::ErrnoError("close", path.string(), errno));
  if (errs.empty()) return base::Ok();
  ::unlink(path.c_str());
  return base::Fail(base::Join(std::move(errs)));
}

base::Status joinErrors(std::vector<base::Error> errs) {
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return base::Fail(std::move(errs.front()));
  return base::Fail(base::Join(std::move(errs)));
}

}  // namespace

base::Status RecordNotice::Begin(const Recording* r) {
  std::lock_guard lock(mu_);
  proto::Recording on;
  on.On = true;
  QUARN_RETURN_IF_ERROR(send_(on));
  // Set after the send succeeded, so End sends nothing for a run whose notice did not go out.
  told_ = r;
  return base::Ok();
}

void RecordNotice::End(const Recording* r) {
  std::lock_guard lock(mu_);
  // A run other than the announced one must not clear the indicator. The null test matters because
  // told_ is null too when nothing is announced.
  if (told_ != r || r == nullptr) return;
  told_ = nullptr;
  (void)send_(proto::Recording{});
}

base::Status AppendRecording(mkv::WriteSeeker& file, const std::function<base::Status()>& write) {
  QUARN_ASSIGN_OR_RETURN(const std::int64_t at, file.Position());
  auto st = write();
  if (st) return st;
  // The write's error is returned even when the cut works. With at = 120 and a write that fails 30
  // bytes in, the file goes from 150 back to 120 bytes and the offset to 120.
  std::vector<base::Error> errs{st.error()};
  if (auto cut = file.Truncate(at); !cut) {
    errs.push_back(cut.error());
  } else if (auto back = file.Seek(at); !back) {
    // Cutting the file leaves the offset past its end: the next write
    // would leave a hole of zero bytes.
    errs.push_back(back.error());
  }
  return joinErrors(std::move(errs));
}

std::string RunFolderName(base::WallTime now, std::uint32_t number) {
  // Whole seconds give the date and the remainder the milliseconds: 1700000000123 with number 7
  // becomes "20231114T221320.123Z-7".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z-{}", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     millis % 1000, number);
}

std::string EventLine(const proto::AIWorkflowEvent& e) {
  base::json::Value v = base::json::Value::object();
  v["type"] = e.Kind;
  v["at_us"] = e.AtMicros;
  if (!e.Text.empty()) v["text"] = e.Text;
  // A click's coordinates are written even when 0, which is a real position; key, modifiers and
  // button are left out when zero or empty.
  if (e.Kind == "click") {
    v["x"] = e.X;
    v["y"] = e.Y;
  }
  if (e.Key != 0) v["key"] = e.Key;
  if (e.Modifiers != 0) v["modifiers"] = e.Modifiers;
  if (!e.Button.empty()) v["button"] = e.Button;
  if (e.Kind == "shot") v["frame"] = e.Result ? e.Result->Frame : 0;
  return base::json::Dump(v);
}

Recording::Recording(Profile profile, proto::AIWorkflow request, std::string topic,
                     std::shared_ptr<RecordNotice> notice, base::Clock& clock, VideoFileWrap wrap)
    : profile_(std::move(profile)),
      request_(std::move(request)),
      topic_(std::move(topic)),
      notice_(std::move(notice)),
      clock_(clock),
      wrap_(std::move(wrap)),
      opened_(base::Context::Background()),
      done_(base::Context::Background()) {
  std::tie(opened_, open_) = base::WithCancel(base::Context::Background());
  std::tie(done_, end_) = base::WithCancel(base::Context::Background());
}

Recording::~Recording() = default;

base::Status Recording::Start() {
  // The indicator comes first, so no folder is made if the notice cannot be sent. After a failure
  // here opened stays unreleased until Finish stores the error and releases it.
  QUARN_RETURN_IF_ERROR(notice_->Begin(this));
  QUARN_RETURN_IF_ERROR(open());
  started_ = true;
  open_();
  return base::Ok();
}

base::Status Recording::open() {
  const bool learn = request_.Operation == "learn";
  // 1.
  std::filesystem::path base = profile_.Work / "recordings";
  if (learn) {
    // Checked before the topic becomes part of a path.
    if (topic_.size() > kMaxRecordingTopic || !proto::ValidSyncName(topic_)) {
      return base::Fail(ErrRecordingTopic);
    }
    const std::filesystem::path learn_dir = profile_.Work / "learn";
    const std::filesystem::path topic_dir = learn_dir / topic_;
    for (const auto& dir : {learn_dir, topic_dir, topic_dir / "notes"}) {
      QUARN_RETURN_IF_ERROR(PrivateDir(dir));
    }
    base = topic_dir / "recordings";
  }
  // 2.
  QUARN_RETURN_IF_ERROR(PrivateDir(base));
  for (int attempt = 0;; ++attempt) {
    // mkdir fails on a name that exists, so a run gets a folder of its own; after EEXIST both time
    // and number are taken anew.
    const std::filesystem::path run = base / RunFolderName(clock_.Wall(), runNumber());
    if (::mkdir(run.c_str(), 0700) == 0) {
      // Kept even if a later step fails, so that Ended can still name the folder.
      path_ = run;
      break;
    }
    if (errno == EINTR || (errno == EEXIST && attempt < kRunFolderTries)) continue;
    return base::Fail(base::ErrnoError("mkdir", run.string(), errno));
  }
  QUARN_RETURN_IF_ERROR(PrivateDir(path_));
  // 3.
  if ((request_.Keep & kKeepShots) != 0) QUARN_RETURN_IF_ERROR(PrivateDir(path_ / "shots"));
  // A learn run has its event lines whatever Keep says. A record run with Keep 3, video and shots,
  // gets no events.jsonl, and Event then writes no line.
  if ((request_.Keep & kKeepText) != 0 || learn) {
    QUARN_ASSIGN_OR_RETURN(const int fd, createPrivateFile(path_ / "events.jsonl", O_WRONLY));
    events_ = std::make_unique<mkv::FileSink>(fd);
  }
  return base::Ok();
}

// The picture is stored before its line, so a shot that is refused or fails to write leaves no
// line naming it.
base::Status Recording::Event(const proto::AIWorkflowEvent& e) {
  // 1.
  if (e.Kind == "start" || e.Kind == "end") return base::Fail(ErrRecordingBoundary);
  // 2.
  if (e.Kind == "shot") QUARN_RETURN_IF_ERROR(shot(e));
  // 3.
  if (!events_) return base::Ok();
  // The line feed goes in the same write, so a rollback removes both.
  const std::string line = EventLine(e) + "\n";
  return AppendRecording(*events_, [&] {
    return events_->Write(
        base::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  });
}

base::Status Recording::shot(const proto::AIWorkflowEvent& e) {
  if ((request_.Keep & kKeepShots) == 0) return base::Fail(ErrShotNotKept);
  if (!e.Result) return base::Fail(ErrRecordingPNG);
  const proto::AIResult& r = *e.Result;
  auto size = ReadPNGSize(r.PNG.View());
  if (!size || size->Width != r.Width || size->Height != r.Height) {
    return base::Fail(ErrRecordingPNG);
  }
  // Created exclusively: a frame number sent twice fails the run and the
  // first picture stays as it was.
  return writeShotFile(path_ / "shots" / fmt::format("frame-{}.png", r.Frame), r.PNG.View());
}

base::Status Recording::VideoConfig(const proto::VideoConfig& c) {
  // One configuration per run: video_file_ is set as soon as the file exists, so another is
  // refused even if this one fails below.
  if ((request_.Keep & kKeepVideo) == 0 || video_file_ || c.Stream != 0 || c.Generation == 0) {
    return base::Fail(ErrRecordingVideoConfig);
  }
  QUARN_ASSIGN_OR_RETURN(const int fd, createPrivateFile(path_ / "video.mkv", O_RDWR));
  video_file_ = std::make_unique<mkv::FileSink>(fd);
  if (wrap_) video_wrap_ = wrap_(*video_file_);
  generation_ = c.Generation;
  const mkv::Video video{.Codec = static_cast<proto::Codec>(c.Codec),
                         .Width = c.Width,
                         .Height = c.Height,
                         .VisibleWidth = c.VisibleWidth,
                         .VisibleHeight = c.VisibleHeight,
                         .VisibleX = 0,
                         .VisibleY = 0,
                         .FPS = c.FPS};
  if (!video.Valid()) return base::Fail(mkv::ErrMKVInvalidVideoFormat);
  // The writer works on the wrapper or the file from here on, so both must outlive it; Finish
  // drops the writer first for that reason.
  stream_.emplace(mkv::NewWriter(
      video_wrap_ ? *video_wrap_ : static_cast<mkv::WriteSeeker&>(*video_file_), video));
  return base::Ok();
}

base::Status Recording::VideoFrame(const proto::VideoFrame& f) {
  // Numbers must rise but may skip: after 5, 9 is accepted and then 7 refused. last_seq_ starts at
  // 0, so a frame numbered 0 is refused too. The first frame must be a key frame, since decoding
  // cannot begin at another.
  if (!stream_ || f.Stream != 0 || f.Generation != generation_ || f.Seq <= last_seq_ ||
      (!frames_ && !f.Keyframe)) {
    return base::Fail(ErrRecordingVideoFrame);
  }
  // Moved on before the write, so a frame whose write failed is not accepted a second time.
  last_seq_ = f.Seq;
  frames_ = true;
  const base::ByteView data = f.Data.View();
  const mkv::Packet packet{.AtMicros = f.TimestampUs,
                           .Keyframe = f.Keyframe,
                           .Data = base::Bytes(data.begin(), data.end())};
  return AppendRecording(*video_file_, [&] { return stream_->Write(packet); });
}

void Recording::Finish(std::string_view reason, std::optional<base::Error> err) {
  if (finished_) return;
  finished_ = true;
  // 1.
  if (!started_ && !start_err_) {
    // Stored before open_ wakes the waiting start command. Without an error the reason serves as
    // the message.
    start_err_ = err ? *err : base::Error(std::string(reason));
    open_();
  }
  std::vector<base::Error> errs;
  if (err) errs.push_back(*err);
  // 2.
  if (stream_) {
    // A failure is collected and the closing goes on, so the files are still closed. ended_at_ is
    // 0 when no end event set it.
    if (auto st = stream_->Finalize(ended_at_); !st) errs.push_back(st.error());
  }
  // 3.
  stream_.reset();
  video_wrap_.reset();
  if (video_file_) {
    if (auto st = video_file_->Close(); !st) errs.push_back(st.error());
  }
  if (events_) {
    if (auto st = events_->Close(); !st) errs.push_back(st.error());
  }
  // 4.
  end_reason_ = std::string(reason);
  if (!errs.empty()) {
    end_err_ = errs.size() == 1 ? errs.front() : base::Join(std::move(errs));
  }
  // done is released last, after the files are closed and the indicator is cleared, because Wait
  // then reads the reason, error and path.
  notice_->End(this);
  end_();
}

void Recording::Lost(std::string_view reason) {
  if (finished_) return;
  // Set before Finish releases opened, so the start answer sees it.
  lost_before_start_ = !started_ && !start_err_;
  // No error is passed, so a run that had started ends as "stopped" unless completing its files
  // fails.
  Finish(reason, std::nullopt);
}

Response Recording::StartResponse() const {
  // Must be tested before start_err_, which Finish sets for a lost run as well.
  if (lost_before_start_) return Response{.Status = "disconnected", .Code = kExitDisconnected};
  if (start_err_) return ErrorResult(start_err_->Message());
  Response r{.Status = "recording"};
  r.Detail = path_.string();
  r.Path = path_.string();
  return r;
}

Response Recording::Ended() const {
  Response r{.Status = "stopped"};
  if (end_err_) r = ErrorResult(end_err_->Message());
  // Set after the error may have replaced the response, so a failed run still tells where its
  // files are. If no folder was made, the trim removes the space left after the reason.
  r.Detail = std::string(base::text::TrimSpace(end_reason_ + " " + path_.string()));
  r.Path = path_.string();
  return r;
}

Response Recording::Wait(const base::Context& ctx) const {
  auto [waiting, stop] = base::WithCancel(ctx);
  // Links the end of the run to the caller's context, so the single wait below wakes for whichever
  // comes first.
  base::OnDoneGuard ended(done_, stop);
  waiting.Wait();
  // Tested first, so a finished run gives its real answer even if the caller's context ended too.
  if (done_.Done()) return Ended();
  return ErrorResult(ctx.Err() ? ctx.Err()->Message() : std::string("context canceled"));
}

}  // namespace quarn::remote_client_ai
