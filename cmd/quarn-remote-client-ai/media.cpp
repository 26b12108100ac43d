// The desktop's side of the media commands: its presentation sender, made
// once, and the answers of play, show, music, full screen and the changes.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quarn-remote-client-ai/desktop.h"
#include "internal/mkv/source.h"

namespace quarn::remote_client_ai {

namespace {

using MediaAlias = std::pair<std::string_view, std::string_view>;

// The words clients send for the slide show and the live share; every
// other change reaches the sender as it came.
constexpr std::array<MediaAlias, 4> kShowAliases = {{{"show-next", "slides-next"},
                                                     {"show-prev", "slides-prev"},
                                                     {"show-pause", "slides-pause"},
                                                     {"show-resume", "slides-resume"}}};
constexpr std::array<MediaAlias, 3> kShareAliases = {
    {{"share-pause", "live-pause"}, {"share-resume", "live-resume"}, {"share-stop", "live-stop"}}};

constexpr std::string_view kMediaJoin = " \u00b7 ";

// The tables differ in length, so spans let one loop search both. "share-stop" gives "live-stop";
// "music-next" is in neither and comes back unchanged.
std::string presentationOperation(const std::string& op) {
  for (std::span<const MediaAlias> table :
       {std::span<const MediaAlias>(kShowAliases), std::span<const MediaAlias>(kShareAliases)}) {
    for (const auto& [from, to] : table) {
      if (op == from) return std::string(to);
    }
  }
  return op;
}

// Puts the separator only between two parts that have text, so callers can pass empty ones: "a"
// and "b" give "a · b", "" and "b" give "b".
void appendMediaPart(std::string& detail, std::string_view part) {
  if (part.empty()) return;
  if (!detail.empty()) detail += kMediaJoin;
  detail += part;
}

Response mediaResponse(const presentation::Result& r) {
  Response out{.Status = r.Status, .Code = r.Code};
  out.Error = r.Error;
  appendMediaPart(out.Detail, r.Detail);
  appendMediaPart(out.Detail, r.Note);
  return out;
}

}  // namespace

// Creates the sender on first use; call_once lets several threads ask at the same time and get the
// same one.
presentation::Sender& DesktopSession::sender() {
  std::call_once(media_once_, [this] {
    auto s = presentation::Sender::New(
        session_->Context,
        [this](const proto::Message& m) -> base::Status { return session_->Control->Send(m); },
        [this] { closeFromMedia(); });
    // Pictures are read as any upload: no final link, no waiting on a pipe.
    s->SetOpener([](const std::string& path) -> base::Result<std::unique_ptr<mkv::File>> {
      QUARN_ASSIGN_OR_RETURN(base::files::Fd fd, OpenUpload(path));
      return std::make_unique<mkv::File>(fd.Release(), path);
    });
    s->SetClock(clock_);
    media_ = std::move(s);
    // Set last, when media_ is in place: closeMedia and PresentationBusy test this flag instead of
    // calling sender(), so they neither create a sender nor touch a half-made one.
    media_made_.store(true);
  });
  return *media_;
}

void DesktopSession::deliverMedia(const proto::AIPresentationResult& result) {
  sender().Deliver(result);
}

void DesktopSession::closeMedia() {
  if (media_made_.load()) media_->Close();
}

void DesktopSession::closeFromMedia() {
  // exchange lets only the first caller go on to Close; when closing_ is already set, there is
  // nothing to do.
  if (closing_.exchange(true)) return;
  Close();
}

bool DesktopSession::PresentationBusy() {
  if (!media_made_.load()) return false;
  return !media_->State().Mode.empty() || !media_->MusicState().Mode.empty();
}

// Any operation not named here is taken as a change and goes to the sender, which decides about
// unknown words.
Response DesktopSession::Media(const base::Context& ctx, const Request& req) {
  const std::string& op = req.Operation;
  if (op == "play") return playMedia(ctx, req);
  if (op == "show") return showMedia(ctx, req);
  if (op == "music") return mediaResponse(sender().PlayMusic(ctx, req.Presentation));
  if (op == "fullscreen") return fullscreenMedia(req);
  return changeMedia(ctx, req);
}

Response DesktopSession::playMedia(const base::Context& ctx, const Request& req) {
  return mediaResponse(sender().Play(ctx, req.Local, req.Presentation));
}

// Locals wins when both are given; a single Local becomes a list of one.
Response DesktopSession::showMedia(const base::Context& ctx, const Request& req) {
  const std::vector<std::string> paths =
      req.Locals.empty() ? std::vector<std::string>{req.Local} : req.Locals;
  return mediaResponse(sender().Present(ctx, paths, req.Presentation));
}

// View gives a status instead of a presentation result, so the response is built here.
Response DesktopSession::fullscreenMedia(const Request& req) {
  if (auto st = sender().View(req.Presentation.Fullscreen, false); !st) {
    return ErrorResult(st.error().Message());
  }
  return Response{.Status = "ok"};
}

// Sends the change, then adds what is now on show, read after the change so that it names the new
// slide or song. The added text follows the sender's own detail, for example "slide 3 / 10:
// a.png".
Response DesktopSession::changeMedia(const base::Context& ctx, const Request& req) {
  const std::string op = presentationOperation(req.Operation);
  presentation::Sender& s = sender();
  Response out = mediaResponse(s.Change(ctx, op, req.Presentation));
  // A failed change keeps the sender's answer alone, without a position that might look like
  // success.
  if (out.Code != 0) return out;
  // Tests the translated word, and picks which of the sender's two states is reported.
  if (!op.starts_with("music-")) {
    const presentation::State state = s.State();
    if (state.Mode == "slides") {
      appendMediaPart(out.Detail, "slide " + std::to_string(state.Slide) + " / " +
                                      std::to_string(state.Slides) + ": " + state.Name);
    }
    return out;
  }
  const presentation::State music = s.MusicState();
  if (music.Mode == "music") {
    if (!music.Song.empty()) {
      // Only the file name is shown, not the folders: "/music/a.mp3" gives "song: a.mp3".
      appendMediaPart(out.Detail, "song: " + fs::path(music.Song).filename().string());
    }
    appendMediaPart(out.Detail, music.Note);
  }
  return out;
}

}  // namespace quarn::remote_client_ai
