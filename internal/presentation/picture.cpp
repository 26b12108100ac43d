/*
 * Derives kinds and titles from media paths, checks still pictures, and sends them through a job's
 * Flight. Show opens a file for ShowFile, which reads it whole, checks its header, begins a job
 * and leaves awaitShown to drive the transfer. awaitShown and sendPicture both wait on the job's
 * end, the context, the flight's deadline and the job's answers, and acknowledge answers to move
 * the flight on. The first needs a "shown" answer to succeed, the second is done once the flight
 * has nothing left to send.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "internal/base/text.h"
#include "internal/presentation/picture_header.h"
#include "internal/presentation/sender.h"
#include "internal/presentation/sender_internal.h"

namespace quarn::presentation {

namespace {

// Both limits apply: 8192x4096 is 33,554,432 pixels and just passes, while 8192x4097 fails on the
// pixel count although each side is allowed.
inline constexpr std::uint32_t kMaxPictureSide = 8192;
inline constexpr std::uint64_t kMaxPicturePixels = 8192ULL * 4096;

// Drops the C0 controls, DEL with the C1 range, and the line and paragraph separators, so a title
// stays on one line.
bool keptInTitle(char32_t c) {
  return c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0x2028 && c != 0x2029;
}

// Clears the flight when the picture's sender leaves: nothing of the job
// goes out any more, and its deadline timer stops.
class PictureFlightGuard {
 public:
  // Keeps a reference, so the flight's job must be declared before the guard and thereby outlive
  // it.
  explicit PictureFlightGuard(PacketFlight& flight) : flight_(flight) {}
  ~PictureFlightGuard() { flight_.Clear(); }
  PictureFlightGuard(const PictureFlightGuard&) = delete;
  PictureFlightGuard& operator=(const PictureFlightGuard&) = delete;

 private:
  PacketFlight& flight_;
};

}  // namespace

// Trailing slashes are ignored, so "/a/b//" gives "b"; a lone "/" is kept as it is rather than
// becoming empty.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path
                                                                         : path.substr(slash + 1));
}

// Unlike baseName, this keeps a trailing slash, so "clip.mkv/" has an empty last element and no
// kind. A dot in a directory name does not count either.
std::string mediaKind(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string ext = base::text::ToLower(last.substr(dot));
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") return "show";
  if (ext == ".mkv" || ext == ".mp4") return "play";
  if (ext == ".mp3" || ext == ".ogg" || ext == ".oga" || ext == ".opus" || ext == ".flac") {
    return "sound";
  }
  return "";
}

// Cuts just the last extension, filters the characters, then shortens. The limit is applied to the
// finished title, not to the base name, because an invalid byte decodes to U+FFFD and grows from
// one byte to three.
std::string mediaName(std::string_view path) {
  std::string base = baseName(path);
  if (const std::size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  std::string title;
  std::vector<std::size_t> starts;  // where each kept character begins
  for (std::size_t i = 0; i < base.size();) {
    const base::text::Rune r = base::text::DecodeRune(base, i);
    i += r.Size;
    if (!keptInTitle(r.Value)) continue;
    starts.push_back(title.size());
    base::text::AppendRune(title, r.Value);
  }
  // Removes whole characters from the end, so no UTF-8 sequence is split. Each character in the
  // title has one entry in starts, so starts is not empty while the title is too long.
  while (title.size() > proto::kMaxPresentationName) {
    title.resize(starts.back());
    starts.pop_back();
  }
  return title;
}

bool pictureFits(const PictureHeader& header) {
  if (header.Format != "png" && header.Format != "jpeg") return false;
  // Each side first, so the product cannot overflow.
  return header.Width >= 1 && header.Width <= kMaxPictureSide && header.Height >= 1 &&
         header.Height <= kMaxPictureSide &&
         std::uint64_t{header.Width} * header.Height <= kMaxPicturePixels;
}

// Whatever the reader's reason, the caller gets the one error ErrPictureCheck.
base::Status checkPicture(base::ByteView data) {
  auto header = ReadPictureHeader(data);
  if (!header || !pictureFits(*header)) return base::Fail(ErrPictureCheck);
  return base::Ok();
}

base::Result<std::unique_ptr<mkv::File>> Sender::openFile(const std::string& path) {
  if (open_) return open_(path);
  return mkv::File::Open(path);
}

Result Sender::Show(const base::Context& ctx, const std::string& path, const Options& options) {
  auto file = openFile(path);
  if (!file) return failure(file.error());
  Result r = ShowFile(ctx, **file, options);
  (void)(*file)->Close();
  return r;
}

// Borrows the file; Show closes it. The picture is checked before beginMedia, so a refused file
// begins no job.
Result Sender::ShowFile(const base::Context& ctx, mkv::File& file, const Options& options) {
  auto info = file.Stat();
  if (!info) return failure(info.error());
  if (!info->Regular || info->Size < 1 || info->Size > kMaxPicture) return failure(ErrPictureFile);
  // Read through a limit of one byte more than allowed: a file that grew
  // since its size was read is refused, not cut.
  base::Bytes data(static_cast<std::size_t>(info->Size) + 1);
  std::size_t have = 0;
  for (;;) {
    // Read must get a buffer with room, or its zero could not be told from the end of the file. A
    // file of 1000 bytes gets 1001, so the read that finds the end needs no growth.
    if (have == data.size()) {
      if (data.size() > kMaxPicture) return failure(ErrPictureFile);
      data.resize(std::min(data.size() * 2, kMaxPicture + 1));
    }
    auto n = file.Read(std::span(data).subspan(have));
    if (!n) return failure(n.error());
    if (*n == 0) break;
    have += *n;
  }
  if (have > kMaxPicture) return failure(ErrPictureFile);
  // Cuts the spare room off, so that just the bytes read are checked and sent. A file emptied
  // since Stat arrives here with none and fails the check.
  data.resize(have);
  if (auto st = checkPicture(data); !st) return failure(st.error());

  proto::AIPresentation show;
  show.Operation = "show";
  show.Screen = options.Screen;
  show.Fullscreen = options.Fullscreen;
  show.Name = mediaName(file.Name());
  show.Data = base::Blob(std::move(data));
  auto job = beginMedia(std::move(show));
  if (!job) return failure(job.error());
  PictureFlightGuard clear((*job)->Flight);
  auto shown = awaitShown(ctx, *job);
  if (!shown) return shown.error();
  Result r = presentationAnswer(*shown);
  // The result names the file with its extension, while the title sent above has lost it.
  r.Name = baseName(file.Name());
  return r;
}

// Success is the "shown" answer. All other outcomes come back on the error side as the finished
// Result for the caller.
std::expected<proto::AIPresentationResult, Result> Sender::awaitShown(const base::Context& ctx,
                                                                      const Job& job) {
  base::DoneOf done(job->Done), ctx_done(ctx);
  base::RecvOf ready(job->Ready);
  for (;;) {
    // Asked again each turn, since acknowledging or clearing the flight can change its deadline.
    // Without one, nullptr keeps the place in the list, so the case numbers stay the same.
    std::optional<base::DoneOf> deadline;
    if (const base::Context* d = job->Flight.Deadline()) deadline.emplace(*d);
    switch (base::WaitAny({&done, &ctx_done, deadline ? &*deadline : nullptr, &ready})) {
      case 0:
        return std::unexpected(finalResult(job));
      case 1:
        stopMedia(job);
        return std::unexpected(failure(*ctx.Err()));
      case 2:
        if (ended(job)) return std::unexpected(wait(ctx, job));
        stopMedia(job);
        return std::unexpected(failure(ErrTooSlow));
      default:
        break;
    }
    if (!ready.Value) continue;
    // Tested before ended(), so a picture that was shown counts even if its job has ended
    // meanwhile.
    if (ready.Value->Status == "shown") return *ready.Value;
    // An ended job gets no further data. Clearing the flight also drops its deadline, and the loop
    // goes on until Done delivers the final result.
    if (ended(job)) {
      job->Flight.Clear();
      continue;
    }
    if (auto st = job->Flight.Acknowledge(send_); !st) {
      stopMedia(job);
      return std::unexpected(failure(st.error()));
    }
  }
}

// Starts the flight and returns once it stops sending. Failures are just returned: unlike
// awaitShown, this does not stop the job.
base::Status Sender::sendPicture(const base::Context& ctx, const Job& job,
                                 proto::AIPresentation message) {
  QUARN_RETURN_IF_ERROR(job->Flight.Start(send_, std::move(message)));
  base::DoneOf done(job->Done), ctx_done(ctx);
  base::RecvOf ready(job->Ready);
  while (job->Flight.Sending()) {
    std::optional<base::DoneOf> deadline;
    if (const base::Context* d = job->Flight.Deadline()) deadline.emplace(*d);
    switch (base::WaitAny({&done, &ctx_done, deadline ? &*deadline : nullptr, &ready})) {
      case 0:
        return base::Fail(ErrSlideshowEnded);
      case 1:
        return base::Fail(*ctx.Err());
      case 2:
        return base::Fail(ended(job) ? ErrSlideshowEnded : ErrTooSlow);
      default:
        break;
    }
    if (ended(job)) {
      job->Flight.Clear();
      return base::Fail(ErrSlideshowEnded);
    }
    // "shown" counts as an acknowledgement here.
    QUARN_RETURN_IF_ERROR(job->Flight.Acknowledge(send_));
  }
  return base::Ok();
}

base::Status Sender::retitle(const Job& job, const std::string& name) {
  proto::AIPresentation view;
  view.Operation = "view";
  view.ID = job->ID;
  view.Name = name;
  {
    // The message carries the current view settings beside the new name. They are copied under
    // mu_, and the send happens after the lock is released.
    std::lock_guard lock(mu_);
    view.Fullscreen = view_full_;
    view.Hidden = view_hidden_;
  }
  return send_(view);
}

}  // namespace quarn::presentation
