/*
 * Records the session's main video stream into MP4 files and picks their folder and names. Begin
 * only switches recording on and announces it; the first keyframe then opens a file, and a
 * configuration with a different picture closes it so that the next keyframe opens another. life_
 * orders Begin, End and Settle and covers told_, which says whether the other side still believes
 * a recording runs. mu_ covers the state and the open file, is taken after life_ and never before
 * it, and must be held for the methods ending in Locked. A failure while writing switches the
 * state off under mu_, and Settle sends the news once mu_ is free.
 */
#include "client/internal/viewer/recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "client/internal/viewer/connection.h"
#include "client/internal/viewer/recording_internal.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/mkv/mp4_writer.h"
#include "internal/mkv/sink.h"
#include "internal/mkv/video.h"
#include "internal/proto/input_messages.h"

namespace quarn::viewer {

namespace fs = std::filesystem;

namespace {

// For the computer's part of the file name only; time, number and extension come on top.
constexpr std::size_t kMaxNameBytes = 64;
// The first file has no number, later ones run from " (2)" to " (99)".
constexpr int kMaxFileNumber = 99;
// Longest line of user-dirs.dirs that is read, without its line feed.
constexpr std::size_t kMaxUserDirsLine = 64 * 1024 - 1;
constexpr std::string_view kVideosKey = "XDG_VIDEOS_DIR=";
// failLocked puts the cause in place of {error}, so a translation without it shows no cause.
constexpr std::string_view kStoppedText = "Recording stopped: {error}";

// Testing single bytes is enough for UTF-8: the bytes of a multi-byte character are all 0x80 or
// above and never match.
bool forbiddenInName(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  return std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trimSpaceAndDot(std::string_view s, bool front) {
  const auto edge = [](char c) { return c == ' ' || c == '.'; };
  while (front && !s.empty() && edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  return s;
}

// Drops a multi-byte character that the cut at the end left incomplete.
std::string_view dropIncompleteTail(std::string_view s) {
  // An incomplete character has at most three of its bytes left. If the cut leaves E2 82 of the
  // three-byte E2 82 AC, the second step back finds a lead byte that needs 3 but has 2, and both
  // bytes go.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = 1;
    if ((c & 0xE0) == 0xC0) {
      need = 2;
    } else if ((c & 0xF0) == 0xE0) {
      need = 3;
    } else if ((c & 0xF8) == 0xF0) {
      need = 4;
    }
    return need > back ? s.substr(0, s.size() - back) : s;
  }
  // Reached for an empty text, or when three continuation bytes end it; in valid UTF-8 those
  // complete a four-byte character.
  return s;
}

// A rooted path with "." and ".." resolved and no repeated or trailing
// slash; none for a relative one.
std::optional<std::string> cleanAbsolute(std::string_view p) {
  // Works on the text alone and follows no symbolic links: "/home/u/./x/../Videos/" gives
  // "/home/u/Videos".
  if (p.empty() || p.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // At the root there is nothing to drop, so "/../a" becomes "/a".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// XDG_VIDEOS_DIR of a user-dirs.dirs file: the first line that sets it
// decides. None when the file or the line is missing, a line is too long,
// or the value is relative or the home folder itself.
std::optional<fs::path> userVideosDir(const fs::path& file, const fs::path& home) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the longest line, for the null that getline appends.
  std::string buf(kMaxUserDirsLine + 1, '\0');
  for (;;) {
    in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.fail() && !in.eof()) return std::nullopt;  // too long a line
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0 && in.eof()) return std::nullopt;
    // gcount counts the line feed taken off.
    const std::size_t len = got > 0 && !in.eof() ? got - 1 : got;
    const std::string_view line = base::text::TrimSpace(std::string_view(buf.data(), len));
    if (line.starts_with(kVideosKey)) {
      std::string_view value = line.substr(kVideosKey.size());
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      std::string expanded(value);
      // Only a leading $HOME is expanded. With any other variable in front the value doesn't begin
      // with a slash, and cleanAbsolute refuses it.
      if (value.starts_with("$HOME")) expanded = home.string() + std::string(value.substr(5));
      const std::optional<std::string> dir = cleanAbsolute(expanded);
      // Both sides are cleaned first, so "$HOME/" is recognised as the home folder too.
      if (!dir || dir == cleanAbsolute(home.string())) return std::nullopt;
      return fs::path(*dir);
    }
    if (in.eof()) return std::nullopt;
  }
}

// "2025-03-07 14-05-09" in local time.
std::string fileTime(base::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 125 and 2 print as "2025-03". Dashes divide the
  // time because RecordingName's rules also forbid colons.
  return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Makes `folder` with every missing parent private: the names of the files
// inside tell what was watched.
base::Status makePrivateFolder(const fs::path& folder) {
  fs::path at;
  // Goes down level by level, so that each parent is requested with the private mode: for
  // /home/u/Videos that is /, /home, /home/u and then the folder.
  for (const fs::path& part : folder) {
    at /= part;
    QUARN_RETURN_IF_ERROR(base::files::MakeDirs(at, base::files::kPrivateDir));
  }
  return base::Ok();
}

// Compares by subtraction, which can't wrap, and stays at the largest value instead of
// overflowing.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

namespace internal {

// A relative config_home counts as unset.
fs::path videosFolder(const fs::path& home, std::string_view config_home) {
  const fs::path config =
      !config_home.empty() && config_home.front() == '/' ? fs::path(config_home) : home / ".config";
  if (auto dir = userVideosDir(config / "user-dirs.dirs", home)) return *dir;
  return home / "Videos";
}

}  // namespace internal

// Repairs the UTF-8 first, since the later cut relies on it, then drops forbidden characters and
// trims: ' ..PC: "Lab". ' becomes "PC Lab". Slashes are dropped too, so the result is a single
// path component. If nothing remains, a fixed name is used.
std::string RecordingName(std::string_view computer) {
  const std::string valid = base::text::ReplaceInvalidUTF8(computer);
  std::string kept;
  kept.reserve(valid.size());
  for (char c : valid) {
    if (!forbiddenInName(static_cast<unsigned char>(c))) kept += c;
  }
  std::string_view name = trimSpaceAndDot(kept, true);
  if (name.size() > kMaxNameBytes) {
    // The cut can leave a new space or dot at the end, so the end is trimmed again; the front
    // already is.
    name = trimSpaceAndDot(dropIncompleteTail(name.substr(0, kMaxNameBytes)), false);
  }
  return name.empty() ? std::string("Quarn Zirare") : std::string(name);
}

base::Result<fs::path> RecordingsFolder() {
  const char* home = std::getenv("HOME");
  // An empty HOME is an error as well, as it would otherwise give a relative folder.
  if (home == nullptr || home[0] == '\0') return base::Fail("$HOME is not defined");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return internal::videosFolder(home, config != nullptr ? config : "") / "Quarn Zirare";
}

// The open file of a recording and its writer.
struct SessionRecorder::Output {
  // Writer is optional because it can only be made once Sink exists. The Output lives on the heap,
  // so Sink keeps its address when ownership moves to out_.
  explicit Output(int fd) : Sink(fd) {}
  mkv::FileSink Sink;
  std::optional<mkv::MP4Writer> Writer;
  mkv::Video Video;
  fs::path Path;
  std::uint64_t Written = 0;
};

SessionRecorder::SessionRecorder(Options options) : options_(std::move(options)) {}

// Closes an open file but sends no message.
SessionRecorder::~SessionRecorder() { stop(); }

base::WallTime SessionRecorder::now() const {
  return options_.Now ? options_.Now() : std::chrono::system_clock::now();
}

base::Status SessionRecorder::send(bool on) {
  if (!options_.Send) return base::Ok();
  proto::Recording m;
  m.On = on;
  return options_.Send(m);
}

// Success means the folder exists and the message went out, not that a file is open. Trouble
// creating the file shows up later, at the first keyframe, in the state's Err.
base::Status SessionRecorder::Begin(const fs::path& folder, std::string computer) {
  std::lock_guard life(life_);
  if (Current().On) return base::Fail("already recording");
  QUARN_RETURN_IF_ERROR(makePrivateFolder(folder));
  // The failure text is looked up here, outside mu_, under which the
  // recording fails.
  std::string stopped_text(kStoppedText);
  if (options_.Translate) {
    if (std::string t = options_.Translate(stopped_text); !t.empty()) stopped_text = std::move(t);
  }
  // If this send fails, told_ and the state are left as they were.
  QUARN_RETURN_IF_ERROR(send(true));
  told_ = true;
  std::optional<base::Error> start_err;
  {
    std::lock_guard lock(mu_);
    if (state_.On) {
      start_err = base::Error("already recording");
    } else {
      dir_ = folder;
      computer_ = std::move(computer);
      stopped_text_ = std::move(stopped_text);
      // Replaces the whole state, so the previous recording's error, last path and file count are
      // gone.
      state_ = RecordingState{.On = true, .Since = now()};
      // Allows a new keyframe request even though the configuration has not changed since the last
      // recording.
      asked_ = false;
    }
  }
  if (!start_err) return base::Ok();
  told_ = false;
  if (base::Status st = send(false); !st) return base::Fail(base::Join({*start_err, st.error()}));
  return base::Fail(*start_err);
}

RecordingState SessionRecorder::End() {
  std::lock_guard life(life_);
  RecordingState st = stop();
  // False when Settle has already reported the end. A failed send is ignored, as the file is
  // closed by now.
  if (told_) {
    told_ = false;
    (void)send(false);
  }
  return st;
}

// Reports a recording that stopped by itself. A new Begin may slip in between the failure and this
// call; the state is then on again and nothing must be sent.
base::Status SessionRecorder::Settle() {
  std::lock_guard life(life_);
  if (!told_ || Current().On) return base::Ok();
  told_ = false;
  return send(false);
}

RecordingState SessionRecorder::Current() {
  std::lock_guard lock(mu_);
  return state_;
}

// config returns true only when closing the old file failed, which stops the recording. It has
// released mu_ by then, as Settle needs life_ first.
base::Status SessionRecorder::RecordConfig(const proto::VideoConfig& config) {
  if (!this->config(config)) return base::Ok();
  if (options_.Invalidate) options_.Invalidate();
  return Settle();
}

// The returned status is that of the message sent, if there was one. A failed write is reported
// through the state's Err instead.
base::Status SessionRecorder::RecordFrame(const proto::VideoFrame& frame) {
  const FrameResult r = this->frame(frame);
  if (r.Stopped) {
    if (options_.Invalidate) options_.Invalidate();
    return Settle();
  }
  if (!r.AskKeyframe || !options_.Send) return base::Ok();
  proto::KeyframeReq req;
  req.Generation = frame.Generation;
  req.ForceKeyframe = true;
  return options_.Send(req);
}

void SessionRecorder::Stop() { stop(); }

RecordingState SessionRecorder::stop() {
  std::lock_guard lock(mu_);
  // Keeps an earlier failure's text. With no file open, finishLocked does nothing, so a repeated
  // call just returns the state.
  if (base::Status st = finishLocked(); !st && state_.Err.empty()) {
    state_.Err = st.error().Message();
  }
  state_.On = false;
  return state_;
}

bool SessionRecorder::config(const proto::VideoConfig& config) {
  std::lock_guard lock(mu_);
  // Kept even while not recording, so that a later Begin can open a file without waiting for
  // another configuration.
  cfg_ = config;
  asked_ = false;
  if (!out_) return false;
  const mkv::Video& v = out_->Video;
  // FPS is not compared: a change in it alone keeps the same file.
  if (static_cast<std::uint8_t>(v.Codec) == config.Codec && v.Width == config.Width &&
      v.Height == config.Height && v.VisibleWidth == config.VisibleWidth &&
      v.VisibleHeight == config.VisibleHeight && v.VisibleX == config.VisibleX &&
      v.VisibleY == config.VisibleY) {
    // Same picture: the file goes on from the next keyframe of the new
    // stream.
    wait_key_ = true;
    return false;
  }
  if (base::Status st = finishLocked(); !st) {
    failLocked(st.error());
    return true;
  }
  // The old file is closed but recording stays on; the next keyframe opens a file for the new
  // picture.
  return false;
}

SessionRecorder::FrameResult SessionRecorder::frame(const proto::VideoFrame& frame) {
  std::lock_guard lock(mu_);
  if (!state_.On || frame.Generation != cfg_.Generation) return {};
  // A file has to start with a keyframe, and so does the continuation after a new configuration,
  // because other frames build on earlier ones.
  if (!out_ || wait_key_) {
    if (!frame.Keyframe) {
      // One request per configuration, however many frames come before
      // the keyframe.
      const bool ask = !asked_;
      asked_ = true;
      return {.AskKeyframe = ask};
    }
    if (!out_) {
      if (base::Status st = openLocked(); !st) {
        failLocked(st.error());
        return {.Stopped = true};
      }
    }
    wait_key_ = false;
  }
  mkv::Packet packet;
  // Time never runs backwards within a file: after a frame at 5000, one stamped 4000 is written at
  // 5000.
  packet.AtMicros = std::max(frame.TimestampUs, last_at_);
  packet.Keyframe = frame.Keyframe;
  packet.Data = frame.Data.ToBytes();
  if (base::Status st = out_->Writer->Write(packet); !st) {
    failLocked(st.error());
    return {.Stopped = true};
  }
  ++out_->Written;
  last_at_ = packet.AtMicros;
  last_seen_ = now();
  return {};
}

// On failure out_ stays empty; frame then stops the recording.
base::Status SessionRecorder::openLocked() {
  const std::string name = RecordingName(computer_);
  const std::string stamp = fileTime(now());
  int fd = -1;
  fs::path path;
  std::optional<base::Error> exists;
  for (int n = 1; n <= kMaxFileNumber && fd < 0; ++n) {
    path = dir_ / (n == 1 ? fmt::format("{} {}.mp4", name, stamp)
                          : fmt::format("{} {} ({}).mp4", name, stamp, n));
    do {
      // O_EXCL makes an existing name fail instead of overwriting that file, and 0600 keeps the
      // recording to its owner.
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) break;
    const int code = errno;
    base::Error err = base::ErrnoError("open", path.string(), code);
    // Only a taken name is worth another number; other errors end the search at once.
    if (code != EEXIST) return base::Fail(err);
    exists = err;
  }
  // Every try failed with EEXIST here, so exists is set.
  if (fd < 0) return base::Fail(*exists);

  auto out = std::make_unique<Output>(fd);
  out->Path = path;
  // config later compares against this description. A frame rate of 0 is replaced by 30.
  out->Video = mkv::Video{.Codec = static_cast<proto::Codec>(cfg_.Codec),
                          .Width = cfg_.Width,
                          .Height = cfg_.Height,
                          .VisibleWidth = cfg_.VisibleWidth,
                          .VisibleHeight = cfg_.VisibleHeight,
                          .VisibleX = cfg_.VisibleX,
                          .VisibleY = cfg_.VisibleY,
                          .FPS = cfg_.FPS != 0 ? cfg_.FPS : std::uint16_t{30}};
  base::Result<mkv::MP4Writer> writer = mkv::NewMP4Writer(out->Sink, out->Video);
  // Removes the file just created, so a refused format leaves nothing behind.
  if (!writer) {
    (void)out->Sink.Close();
    std::error_code ec;
    fs::remove(path, ec);
    return base::Fail(writer.error());
  }
  out->Writer.emplace(std::move(*writer));
  out_ = std::move(out);
  wait_key_ = false;
  state_.Last = path.string();
  ++state_.Files;
  // Otherwise the previous file's last time would hold back the first frames of this one.
  last_at_ = 0;
  return base::Ok();
}

base::Status SessionRecorder::finishLocked() {
  if (!out_) return base::Ok();
  // Emptying out_ first means that even a failed finish leaves no file open, and a second call
  // does nothing.
  const std::unique_ptr<Output> out = std::move(out_);
  // The last picture lasts until now: with the last frame at 5,000,000 µs and 2 s since it came,
  // the file ends at 7,000,000. A wall clock set back counts as no idle time.
  const auto idle = std::max(now() - last_seen_, base::WallTime::duration::zero());
  const auto idle_us = std::chrono::duration_cast<std::chrono::microseconds>(idle).count();
  const std::uint64_t end = saturatingAdd(last_at_, static_cast<std::uint64_t>(idle_us));
  std::vector<base::Error> errs;
  // The writer finishes before the sink closes under it. The sink is closed even if that fails,
  // and both errors are reported.
  if (base::Status st = out->Writer->Finalize(end); !st) errs.push_back(st.error());
  if (base::Status st = out->Sink.Close(); !st) errs.push_back(st.error());
  if (out->Written == 0) {
    // The first frame was refused: a file without a picture is no
    // recording, so none is left behind.
    std::error_code ec;
    fs::remove(out->Path, ec);
  }
  if (errs.empty()) return base::Ok();
  return base::Fail(base::Join(std::move(errs)));
}

void SessionRecorder::failLocked(const base::Error& err) {
  std::string text = stopped_text_;
  // The search goes on behind the inserted message; a message that itself contains {error} would
  // otherwise be replaced without end. 7 is the length of {error}.
  for (std::size_t at = text.find("{error}"); at != std::string::npos;
       at = text.find("{error}", at + err.Message().size())) {
    text.replace(at, 7, err.Message());
  }
  state_.Err = std::move(text);
  // The state is final before the file is closed, and a further error from closing is dropped so
  // that the first cause stays visible.
  state_.On = false;
  (void)finishLocked();
}

// The connection's side of recording.

std::unique_ptr<SessionRecorder> Connection::newRecorder() {
  SessionRecorder::Options o;
  // These functions hold a bare this, so the recorder must not call them once the Connection is
  // gone.
  o.Send = [this](const proto::Message& m) { return SendControl(m); };
  o.Invalidate = [this] { invalidate_(); };
  o.Translate = [this](const std::string& text) { return translate(text); };
  o.Now = [this] { return clock_.Wall(); };
  return std::make_unique<SessionRecorder>(std::move(o));
}

base::Status Connection::StartRecording() {
  QUARN_ASSIGN_OR_RETURN(fs::path folder, RecordingsFolder());
  // The host name is passed on as the agent gave it; RecordingName cleans it when a file is
  // opened.
  QUARN_RETURN_IF_ERROR(recorder_->Begin(folder, session_->AgentHello.Hostname));
  invalidate_();
  return base::Ok();
}

RecordingState Connection::StopRecording() {
  RecordingState st = recorder_->End();
  invalidate_();
  return st;
}

RecordingState Connection::Recording() { return recorder_->Current(); }

}  // namespace quarn::viewer
