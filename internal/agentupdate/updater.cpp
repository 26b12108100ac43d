/*
 * Updates the agent on another computer and waits until it reports the new version. Run asks for
 * the agent's version, finds the current release, gets the package from the cache or the feed,
 * hands it over, then polls until the agent reports the outcome. One Event is shared by reference
 * through these steps, so its fields must be set before the step that shows them is reported. Each
 * status question and the hand-over use a connection of their own, held by HeldConn. The functions
 * in the internal namespace check the answers, versions and package that the flow relies on.
 */
#include "internal/agentupdate/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/agentupdate/updater_internal.h"
#include "internal/base/files.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/updater/version.h"
#include "internal/updatewire/updatewire.h"

namespace quarn::agentupdate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDevSuffix = "+dev";
constexpr std::string_view kCheckFailed =
    "The update package failed its signed size or SHA-256 check.";

// An open update connection that closes when the context ends (so that a
// blocked read returns) and on every way out. Destroyed on the thread that
// dialled: a relayed stream waits there for its polite close.
class HeldConn {
 public:
  // The closer keeps a plain pointer to the connection, so conn_ must be declared first: it is
  // then set before the closer reads it and destroyed after the closer is gone. Close can be
  // called twice, once when the context ends and once by the destructor.
  HeldConn(const base::Context& ctx, std::unique_ptr<transport::UpdateConn> conn)
      : conn_(std::move(conn)), closer_(ctx, [c = conn_.get()] { (void)c->Close(); }) {}
  ~HeldConn() { (void)conn_->Close(); }
  HeldConn(const HeldConn&) = delete;
  HeldConn& operator=(const HeldConn&) = delete;

  base::Stream& Main() { return *conn_->Main; }

 private:
  std::unique_ptr<transport::UpdateConn> conn_;
  base::OnDoneGuard closer_;  // forgotten before the connection goes
};

base::Result<std::unique_ptr<transport::UpdateConn>> dial(const Updater& u,
                                                          const base::Context& ctx,
                                                          std::string_view request) {
  // An empty Dial function, a null connection and a missing main stream all become errors here, so
  // HeldConn can use the connection without checking it again.
  if (!u.Dial) return base::Fail("the update has no way to reach the computer");
  QUARN_ASSIGN_OR_RETURN(auto conn, u.Dial(ctx, request));
  if (!conn || !conn->Main) return base::Fail("the update has no way to reach the computer");
  return conn;
}

base::Clock& clockOf(const Updater& u) { return u.Clock != nullptr ? *u.Clock : base::RealClock(); }

// One status question on a connection of its own, within kStatusTimeout.
base::Result<updatewire::State> status(const Updater& u, const base::Context& ctx) {
  // The time limit covers both dialling and reading. When it passes, HeldConn closes the
  // connection, the blocked read fails, and awaitBack can treat the silence as one missed answer.
  // The locals go in reverse order, so the connection is closed before the timer is cancelled.
  auto [bounded, cancel] = base::WithTimeout(ctx, kStatusTimeout);
  struct CancelAtEnd {
    base::CancelFunc Fn;
    ~CancelAtEnd() { Fn(); }
  } release_timer{cancel};
  QUARN_ASSIGN_OR_RETURN(auto conn, dial(u, bounded, kStatusRequest));
  HeldConn held(bounded, std::move(conn));
  return internal::readState(held.Main(), "result");
}

// Reads at most buf.size() bytes, stopping early only at the end of the file.
base::Result<std::size_t> readPiece(int fd, std::span<std::uint8_t> buf, const fs::path& path) {
  // A single read may return less than was asked for, so the loop goes on until the buffer is
  // full. A count below the buffer size therefore means the end of the file, which send relies on
  // to stop.
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", path.string(), errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

base::Result<base::files::Fd> openFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path.string(), errno));
  return base::files::Fd(fd);
}

// Removes a temporary download folder and what it holds on every way out.
struct RemoveAtEnd {
  fs::path Dir;
  ~RemoveAtEnd() {
    // With an error code, remove_all reports a failed removal there instead of throwing from a
    // destructor. The result is ignored, so a leftover folder does not fail the update.
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
};

// The package in the cache, downloaded when it is missing or fails its check.
base::Result<fs::path> download(const Updater& u, const base::Context& ctx,
                                const updater::Package& package) {
  if (u.Cache.empty()) return base::Fail(ErrNoCache);
  QUARN_RETURN_IF_ERROR(base::files::MakeDirs(u.Cache, 0700, 0700));
  const fs::path cached = u.Cache / package.File;
  // The cached copy is checked again on every use, so a cut-off or changed file is removed and
  // downloaded anew.
  if (internal::checkFile(cached, package)) return cached;
  std::error_code ec;
  fs::remove(cached, ec);

  // The temporary folder lies inside the cache so that the later rename stays within one file
  // system, where it replaces the name in one step. mkdtemp writes the real folder name over the X
  // characters in pattern.
  std::string pattern = (u.Cache / "download-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(base::ErrnoError("mkdtemp", pattern, errno));
  }
  RemoveAtEnd temporary{pattern};
  QUARN_ASSIGN_OR_RETURN(fs::path got, u.Feed.Download(ctx, package, temporary.Dir));
  if (::rename(got.c_str(), cached.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", cached.string(), errno));
  }
  return cached;
}

using Report = std::function<void(Step)>;

// Hands the release and the package to the agent. ErrHandOffUnconfirmed
// when the agent went without saying "installing".
base::Status send(const Updater& u, const base::Context& ctx, const updater::Package& package,
                  const updater::SignedRelease& release, const fs::path& path, Event& event,
                  const Report& report) {
  QUARN_ASSIGN_OR_RETURN(auto conn, dial(u, ctx, kUpdateRequest));
  HeldConn held(ctx, std::move(conn));
  base::Stream& s = held.Main();

  QUARN_ASSIGN_OR_RETURN(updatewire::State ready, internal::readState(s, "ready"));
  // The agent may have changed since the status question, so its version is taken again from this
  // answer and compared once more before anything is sent.
  event.Version = ready.Version;
  QUARN_RETURN_IF_ERROR(internal::newer(event.Target, event.Version));

  QUARN_RETURN_IF_ERROR(updatewire::WriteFrame(s, updatewire::kManifest, release.ManifestData));
  QUARN_RETURN_IF_ERROR(updatewire::WriteFrame(s, updatewire::kSignature, release.Signature));
  QUARN_RETURN_IF_ERROR(updatewire::WriteFrame(s, updatewire::kPublicKey, release.PublicKey));
  // The agent answers after it has the manifest, signature and key, so a refusal at this point
  // ends the update before any of the package is sent.
  QUARN_RETURN_IF_ERROR(internal::readState(s, "send"));

  QUARN_ASSIGN_OR_RETURN(base::files::Fd file, openFile(path));
  event.Done = 0;
  event.Total = package.Size;
  report(Step::kSending);

  base::Clock& clock = clockOf(u);
  base::SteadyTime reported = clock.Now();
  std::vector<std::uint8_t> piece(kPieceSize);
  for (;;) {
    QUARN_ASSIGN_OR_RETURN(std::size_t n, readPiece(file.get(), piece, path));
    if (n > 0) {
      auto written = updatewire::WriteFrame(s, updatewire::kPackage, std::span(piece.data(), n));
      if (!written) {
        return base::Fail(base::Wrap(written.error(),
                                     "The connection to the computer broke while sending the "
                                     "update"));
      }
      event.Done += static_cast<std::int64_t>(n);
      // Progress is reported only when more than kSendingReportEvery has passed since the last
      // report, not for every piece.
      if (clock.Now() - reported > kSendingReportEvery) {
        report(Step::kSending);
        reported = clock.Now();
      }
    }
    // A piece that is not full is the last one. If the size is an exact multiple of kPieceSize,
    // one more read returns 0, no empty frame is sent, and the loop ends here.
    if (n < piece.size()) break;
  }
  // The last pieces may have gone out without a report, so this one shows the final count.
  report(Step::kSending);
  QUARN_RETURN_IF_ERROR(updatewire::WriteFrame(s, updatewire::kEnd, {}));

  auto installing = internal::readState(s, "installing");
  if (installing) return base::Ok();
  // Only a refusal is a definite no. A lost connection or an unexpected word leaves open whether
  // the agent began to install, so it becomes ErrHandOffUnconfirmed, and Run goes on to ask the
  // agent itself.
  if (installing.error().As<updatewire::Refusal>() != nullptr) {
    return base::Fail(installing.error());
  }
  return base::Fail(ErrHandOffUnconfirmed);
}

struct BackResult {
  std::string Version;  // the one last seen
  std::optional<base::Error> Err;
};

// Asks the agent every Poll until it reports the target installed, it
// reports the install failed, it refuses for good, or Back has passed.
BackResult awaitBack(const Updater& u, const base::Context& ctx, const std::string& target) {
  base::Clock& clock = clockOf(u);
  const auto back = u.Back > std::chrono::nanoseconds::zero() ? u.Back : kDefaultBack;
  const auto poll = u.Poll > std::chrono::nanoseconds::zero() ? u.Poll : kDefaultPoll;
  const base::SteadyTime deadline = clock.Now() + back;
  std::string seen;
  for (;;) {
    // The wait comes before the first question, which gives the agent time to begin. A failed
    // sleep is returned as the context's error, or as ErrCanceled if it has none.
    if (!clock.Sleep(ctx, poll)) return {seen, ctx.Err().value_or(base::ErrCanceled)};
    auto answer = status(u, ctx);
    if (!answer) {
      // Restarting into its installer, the agent is unreachable for a while
      // or not yet an installed agent again.
      const auto* refusal = answer.error().As<updatewire::Refusal>();
      if (refusal != nullptr && refusal->Code != "not_installed") return {seen, answer.error()};
    } else if (answer->LastTarget == target && answer->LastState == "failed") {
      // The agent can report a failed install and yet run the target version; the text then leaves
      // out that an older version keeps running.
      if (answer->Version == target) {
        return {answer->Version,
                base::Errorf("Installing Quarn Zirare {} failed: {}", target, answer->LastError)};
      }
      return {answer->Version,
              base::Errorf("Installing Quarn Zirare {} failed, and {} keeps running: {}", target,
                           answer->Version, answer->LastError)};
    } else if (answer->LastTarget == target && answer->LastState == "installed" &&
               answer->Version == target) {
      // Success needs all three: this target, the state "installed" and the target as the running
      // version. An agent that still answers with its old version only updates seen, and the
      // polling goes on.
      return {answer->Version, std::nullopt};
    } else {
      seen = answer->Version;
    }
    // The deadline is checked after the answer, so at least one question is asked however short
    // Back is, and a success that arrives late still counts.
    if (clock.Now() > deadline) return {seen, ErrNotBackInTime};
  }
}

}  // namespace

std::string NotNewer::Message() const {
  return fmt::format("Quarn Zirare {} is not newer than {} on this computer.", Target, Version);
}

base::Error NotNewerError(std::string version, std::string target) {
  NotNewer detail{std::move(version), std::move(target)};
  // The text has to be made before detail is moved into the error.
  std::string text = detail.Message();
  return base::Error::WithDetail(std::move(detail), std::move(text), {ErrNotNewer});
}

namespace {

bool hexDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Example: "v1.2.3-4-gab12cd3-dirty" loses "v", then "-dirty", then "-4-gab12cd3", and gives
// "1.2.3". The result is a view into the argument, so the caller's string must outlive it.
std::string_view ComparableVersion(std::string_view agent_version) {
  std::string_view v = agent_version;
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.ends_with(kDevSuffix)) v.remove_suffix(kDevSuffix.size());
  // A build from a working tree: "-dirty" or "+modified", after an optional
  // "-N-gHASH" of commits past the release.
  for (std::string_view mark : {std::string_view("-dirty"), std::string_view("+modified")}) {
    if (v.ends_with(mark)) {
      v.remove_suffix(mark.size());
      break;
    }
  }
  // The tail is cut only if it has the full form: a count in digits, then 4 to 40 lowercase hex
  // digits. "1.2.3-gab12" has no count and stays whole, as does "1.2.3-rc-gab12", whose count is
  // not a number.
  if (const auto g = v.rfind("-g"); g != std::string_view::npos) {
    const std::string_view hash = v.substr(g + 2);
    const std::string_view head = v.substr(0, g);
    const auto dash = head.rfind('-');
    const std::string_view count = dash == std::string_view::npos ? "" : head.substr(dash + 1);
    if (hash.size() >= 4 && hash.size() <= 40 && hexDigits(hash) && !count.empty() &&
        count.find_first_not_of("0123456789") == std::string_view::npos) {
      v = head.substr(0, dash);
    }
  }
  // If nothing is left, as with "v" alone, the original text is returned, so an error message
  // still has something to show.
  return v.empty() ? agent_version : v;
}

namespace internal {

base::Result<updatewire::State> readState(base::Stream& stream, std::string_view expected) {
  updatewire::State state;
  if (auto read = updatewire::ReadJSON(stream, updatewire::kState, state); !read) {
    return base::Fail(base::Wrap(read.error(), "The computer ended the update"));
  }
  // A refusal is looked for before the expected word, so at any point of the conversation it comes
  // back as a typed error that callers can tell from a broken connection.
  if (state.Current == "refused") {
    return base::Fail(base::Error::Typed(updatewire::Refusal{state.Code, state.Text}));
  }
  if (state.Current != expected) {
    return base::Fail(base::Errorf("The computer answered {} where the update expected {}.",
                                   base::text::Quote(state.Current), base::text::Quote(expected)));
  }
  return state;
}

base::Status newer(std::string_view release, std::string_view agent) {
  auto target = updater::ParseVersion(release);
  auto running = updater::ParseVersion(ComparableVersion(agent));
  if (!target || !running) {
    return base::Fail(
        base::Errorf("Could not compare Quarn Zirare {} with the computer's {}.", release, agent));
  }
  // Equal versions count as not newer: an agent on "1.2.3+dev" is compared as 1.2.3, so release
  // 1.2.3 is turned down. The error keeps the agent's full text.
  if (*target <= *running)
    return base::Fail(NotNewerError(std::string(agent), std::string(release)));
  return base::Ok();
}

base::Status checkFile(const fs::path& path, const updater::Package& package) {
  QUARN_ASSIGN_OR_RETURN(base::files::Fd file, openFile(path));
  base::Sha256Hash digest;
  // One byte past the signed size is enough to prove a file too long: for a size of 10, reading
  // stops at 11 bytes however large the file is. A negative size gives a limit of 1, and no count
  // can then match it.
  const std::int64_t limit = package.Size < 0 ? 1 : package.Size + 1;
  std::int64_t total = 0;
  std::vector<std::uint8_t> buf(1 << 16);
  while (total < limit) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit - total));
    ssize_t n = ::read(file.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string(kCheckFailed));
    if (n == 0) break;
    digest.Update(std::span(buf.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  if (total != package.Size ||
      !base::text::EqualFold(base::text::LowerHex(digest.Sum()), package.SHA256)) {
    return base::Fail(std::string(kCheckFailed));
  }
  return base::Ok();
}

}  // namespace internal

base::Status Updater::Run(const base::Context& ctx) const {
  Event event;
  const Report report = [&](Step step) {
    event.Step = step;
    if (Progress) Progress(event);
  };
  // Each failure in Run goes through here, so the kFailed report with its error comes before the
  // return.
  const auto fail = [&](const base::Error& err) -> base::Status {
    event.Err = err;
    report(Step::kFailed);
    return base::Fail(err);
  };

  report(Step::kChecking);
  auto answer = status(*this, ctx);
  if (!answer) return fail(answer.error());
  event.Version = answer->Version;

  auto release = Feed.Release(ctx);
  if (!release) return fail(release.error());
  auto package = Feed.Package(release->Manifest, updater::kWindowsPlatform);
  if (!package) return fail(ErrNoWindowsRelease);
  event.Target = release->Manifest.Version;
  // Comparing now avoids downloading a package the agent does not need.
  if (auto n = internal::newer(event.Target, event.Version); !n) return fail(n.error());

  report(Step::kDownloading);
  auto path = download(*this, ctx, *package);
  if (!path) return fail(path.error());

  report(Step::kVerified);
  auto sent = send(*this, ctx, *package, *release, *path, event, report);
  // An unconfirmed hand-over is not yet a failure: the agent may be installing already, so
  // awaitBack decides the outcome.
  if (!sent && !base::Is(sent.error(), ErrHandOffUnconfirmed)) return fail(sent.error());
  report(Step::kInstalling);
  report(Step::kWaiting);

  BackResult back = awaitBack(*this, ctx, event.Target);
  // This is empty if the agent gave no usable answer while it was polled.
  event.Version = back.Version;
  if (back.Err) return fail(*back.Err);
  report(Step::kBack);
  return base::Ok();
}

}  // namespace quarn::agentupdate
