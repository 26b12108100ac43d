// The update of the agent on a remote Windows computer to the current signed
// release: the agent is asked for its version, the release is fetched and
// verified through the feed, the Windows package is downloaded once into a
// local cache, the signed manifest, its signature, the release key and the
// package go to the agent over an update connection, and the run waits until
// the agent comes back on the new version. Every step is reported to a
// callback.
//
// Errors are whole English sentences meant for the user; callers pick their
// own words by kind: NotNewer (also ErrNotNewer), a refusal of the agent
// (updatewire::Refusal with its code) or one of the sentinels below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/update_conn.h"
#include "internal/updater/feed.h"

namespace quarn::agentupdate {

// The stage of an update.
enum class Step : int {
  kChecking = 0,     // at the start, before the agent is asked
  kDownloading = 1,  // the release is newer; the package is about to be fetched
  kVerified = 2,     // the package is in the cache with its signed size and digest
  kSending = 3,      // while the package is sent (Done and Total count bytes)
  kInstalling = 4,   // the agent has taken the package
  kWaiting = 5,      // waiting for the agent to come back
  kBack = 6,         // the agent runs the new version
  kFailed = 7,       // Err says why
};

// What the progress callback receives, a copy each time.
struct Event {
  agentupdate::Step Step = Step::kChecking;
  // The agent's version as last reported: empty at step 0, then that of its
  // status answer, of its "ready" answer while sending, and at the end the
  // last one it reported (the new version at step 6).
  std::string Version;
  // The release being installed, once known.
  std::string Target;
  // Package bytes sent so far, and the package's size once sending starts.
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  // The failure, at step 7.
  std::optional<base::Error> Err;
};

// The requests of an update connection.
inline constexpr std::string_view kStatusRequest = "status";
inline constexpr std::string_view kUpdateRequest = "update";
// The package goes in pieces of this size, one frame each.
inline constexpr std::size_t kPieceSize = 1048576;
inline constexpr std::chrono::minutes kDefaultBack{10};
inline constexpr std::chrono::seconds kDefaultPoll{5};
// The bound of one status question.
inline constexpr std::chrono::seconds kStatusTimeout{45};
// Sending reports at most this often, besides its start and its end.
inline constexpr std::chrono::milliseconds kSendingReportEvery{250};

// Matches every NotNewer error.
inline const base::Error ErrNotNewer{"not newer"};
inline const base::Error ErrNoWindowsRelease{"There is no signed Windows release to update to."};
inline const base::Error ErrNotBackInTime{
    "The computer did not come back on the new version in time. Check it, or try again."};
// The agent did not answer "installing" after the package; taken as a
// hand-off, since an agent may restart into its installer before it answers.
inline const base::Error ErrHandOffUnconfirmed{"the computer did not confirm the hand-off"};
inline const base::Error ErrNoCache{"There is no folder to keep the update package in."};

// The release is not newer than the agent's version.
struct NotNewer {
  std::string Version;  // the agent's, as it reported it
  std::string Target;   // the release's
  // "Quarn Zirare <Target> is not newer than <Version> on this computer."
  std::string Message() const;
};
// A NotNewer error that base::Is also finds as ErrNotNewer.
base::Error NotNewerError(std::string version, std::string target);

// The agent's version as it is compared with a release: a development build
// ("0.70.0+dev", "v0.70.0", "0.70.0-3-g1a2b3c4-dirty", "0.70.0+modified")
// counts as the release it was built from. The viewer's offer and the update
// itself both compare through this, so an offered update can run.
std::string_view ComparableVersion(std::string_view agent_version);

// Opens one update connection to the agent for the request "status" or
// "update"; the open frame has gone out when it returns.
using DialFunc = std::function<base::Result<std::unique_ptr<transport::UpdateConn>>(
    const base::Context& ctx, std::string_view request)>;

// One configured update.
struct Updater {
  updater::Feed Feed;
  // Keeps the downloaded packages (made with mode 0700); shared safely by
  // runs for other computers.
  std::filesystem::path Cache;
  DialFunc Dial;
  // Receives every step, on the thread that runs Run; may be empty.
  std::function<void(const Event&)> Progress;
  // How long the agent has to come back (0: kDefaultBack), and the pause
  // before each status question meanwhile (0: kDefaultPoll).
  std::chrono::nanoseconds Back{0};
  std::chrono::nanoseconds Poll{0};
  // Times the wait and the sending reports; the real clock when null.
  base::Clock* Clock = nullptr;

  // The whole update on the caller's thread. Every outcome is also reported
  // through Progress; a failure as step 7 with the returned error. The end
  // of ctx closes the open connection and ends the wait.
  base::Status Run(const base::Context& ctx) const;
};

}  // namespace quarn::agentupdate
