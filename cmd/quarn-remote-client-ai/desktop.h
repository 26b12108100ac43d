// A desktop: the broker's open still session (kind 2) with one computer.
// connect opens it through the computer's route and waits for the agent to
// say it is ready; one reader then hands the agent's control messages to
// whoever waits for them, a monitor keeps the session alive, and close ends
// it once, whoever calls it first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/quarn-remote-client-ai/broker.h"
#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/recording.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "cmd/quarn-remote-client-ai/route.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/presentation/sender.h"
#include "internal/proto/ai.h"
#include "internal/proto/ai_presentation.h"
#include "internal/proto/ai_workflow.h"
#include "internal/proto/script.h"
#include "internal/proto/sync.h"
#include "internal/proto/video_control.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client_ai {

class SyncLink;

inline const base::Error ErrAlreadyOpening{"a connection to this computer is already opening"};
inline const base::Error ErrNoPictureAccess{"this AI account does not have Picture access"};
inline const base::Error ErrAgentClosedStill{"the installed agent closed the still session"};
inline const base::Error ErrAgentNotStill{"the installed agent did not start its still session"};
inline const base::Error ErrConnectCanceled{"connection canceled"};
inline const base::Error ErrNotLatestFrame{"use the frame ID of the latest shot"};
inline const base::Error ErrOutsidePicture{"coordinates are outside the picture"};
inline const base::Error ErrUnchangedGone{
    "The unchanged picture is no longer available locally. Take a new shot."};
inline const base::Error ErrUnknownUnchanged{"the agent reported an unknown frame unchanged"};
inline constexpr std::string_view kNoFollowUpPicture = "The agent returned no follow-up picture.";
inline constexpr std::string_view kConnectionLost = "Connection ended or consent was lost.";

// The agent's time to say its still session is ready, and the keep-alive
// interval.
inline constexpr std::chrono::seconds kReadyWait{15};
inline constexpr std::chrono::seconds kKeepAlive{2};
// The wait for the agent's first post-it state, and for its answer to a
// change.
inline constexpr std::chrono::seconds kPostitWait{10};
// Capacities of the hand-over queues.
inline constexpr std::size_t kBatchResults = 32;
inline constexpr std::size_t kPostitReplies = 4;

struct DesktopSettings {
  base::Clock* Clock = nullptr;  // the real clock when null
  std::chrono::nanoseconds ReadyWait = kReadyWait;
  std::chrono::nanoseconds KeepAlive = kKeepAlive;
  std::chrono::nanoseconds PostitWait = kPostitWait;
  // A sync link's setup, and get's wait for its file.
  std::chrono::nanoseconds SyncSetupWait = std::chrono::seconds(20);
  std::chrono::nanoseconds GetWait = std::chrono::seconds(30);
  RouteSettings Route;
  // Wraps each recording's video.mkv (tests make its writes fail).
  VideoFileWrap RecordingVideo;
};

// One open still session: the record the broker's commands work on. The
// reader, the monitor and the video reader run on threads of its own,
// joined when it goes; none of them owns it.
class DesktopSession final : public DesktopOps {
 public:
  DesktopSession(const Profile& p, std::shared_ptr<AgentRoute> route,
                 std::shared_ptr<transport::Session> session, base::CancelFunc cancel,
                 std::string name, base::WallTime started, const DesktopSettings& settings);
  // Closes, then joins the threads.
  ~DesktopSession() override;
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Starts the reader and the monitor.
  void Start();

  const Profile& Owner() const { return profile_; }
  const relay::AgentInfo& Machine() const { return route_->Machine(); }
  // The AI's name in the grant in force when the desktop opened.
  const std::string& Name() const { return name_; }
  AgentRoute& Route() const { return *route_; }
  transport::Session& Session() const { return *session_; }

  // The hand-over queues the reader fills without waiting: answers to AI
  // requests, the steps of a batch, answers to sync requests, and a token
  // for each ready status.
  base::Chan<proto::AIResult> Replies{1};
  base::Chan<proto::AIWorkflowEvent> BatchResults{kBatchResults};
  base::Chan<proto::SyncState> SyncStates{1};
  base::Chan<bool> Ready{1};

  // The post-it as the agent last reported it (Reply and Error cleared),
  // under PostitMu; PostitSeen ends when the first state arrives. States
  // that answer a change go to PostitReplies; PostitID numbers the changes.
  std::mutex PostitMu;
  std::optional<proto::PostitState> CurrentPostit;
  std::pair<base::Context, base::CancelFunc> PostitSeen =
      base::WithCancel(base::Context::Background());
  base::Chan<proto::PostitState> PostitReplies{kPostitReplies};
  std::atomic<std::uint32_t> PostitID{0};

  // The last picture saved; read and written by the command holding the
  // turn.
  std::optional<remote_client_ai::Picture> Frame;

  // The command's response to the agent's answer to `req`, with the
  // picture saved; a saved picture becomes the last one.
  Response ActionResponse(const proto::AIResult& result, const proto::AIRequest& req);
  // Saves the answer's picture in the profile's private shots folder.
  base::Result<remote_client_ai::Picture> SavePicture(const proto::AIResult& result);

  // Routes one control message; false ends the desktop.
  bool Take(const proto::Message& m);
  // Keeps a post-it state the agent sent.
  void NotePostit(const proto::PostitState& state);
  // The post-it as the agent last reported it, waiting for its first
  // state when none came yet.
  base::Result<proto::PostitState> CurrentPostitState(const base::Context& ctx);

  // DesktopOps.
  Response Action(const base::Context& ctx, const Request& req) override;
  Response Batch(const base::Context& ctx, const Request& req) override;
  Response Transfer(const base::Context& ctx, const Request& req) override;
  Response Postit(const base::Context& ctx, const Request& req) override;
  Response StopRecording(const base::Context& ctx, const Request& req) override;
  StartedRecording StartRecording(const base::Context& ctx, const Request& req) override;
  Response Media(const base::Context& ctx, const Request& req) override;
  bool RecordingActive() override;
  // The desktop's latest recording, finished or not.
  std::shared_ptr<Recording> CurrentRecording();
  bool PresentationBusy() override;
  // Writes the connection-log entry, ends the session and the presentation
  // sender; once, from any task.
  void Close() override;

 private:
  void read();
  void monitor();
  void readVideo();
  // One message of the video channel for the active recording `r`.
  base::Status recordingMessage(Recording& r, const proto::Message& m);
  std::shared_ptr<RecordNotice> recordingNotice();
  // The open sync link, opened when needed (transfer.cpp).
  base::Result<std::shared_ptr<SyncLink>> syncLink(const base::Context& ctx);

  // Media (media.cpp). The presentation sender, made on first use.
  presentation::Sender& sender();
  Response playMedia(const base::Context& ctx, const Request& req);
  Response showMedia(const base::Context& ctx, const Request& req);
  Response fullscreenMedia(const Request& req);
  Response changeMedia(const base::Context& ctx, const Request& req);
  void deliverMedia(const proto::AIPresentationResult& result);
  void closeMedia();
  // The sender's disconnect: closes the desktop unless a close runs
  // already, which may be waiting for the sender's own threads.
  void closeFromMedia();

  const Profile profile_;
  const std::shared_ptr<AgentRoute> route_;
  const std::shared_ptr<transport::Session> session_;
  const base::CancelFunc cancel_;
  const std::string name_;
  const base::WallTime started_;
  base::Clock& clock_;
  const std::chrono::nanoseconds keep_alive_;
  const std::chrono::nanoseconds postit_wait_;
  const std::chrono::nanoseconds sync_setup_wait_;
  const std::chrono::nanoseconds get_wait_;

  const VideoFileWrap recording_video_;
  // Guards record_ and the making of notice_.
  std::mutex record_mu_;
  std::shared_ptr<Recording> record_;
  std::shared_ptr<RecordNotice> notice_;

  // The sync channel of get and put; used under the desktop's turn.
  std::mutex link_mu_;
  std::shared_ptr<SyncLink> link_;  // guarded by link_mu_

  std::once_flag end_;
  // Set once a close has begun.
  std::atomic<bool> closing_{false};
  std::once_flag media_once_;
  // Declared after what its disconnect uses, so it goes first.
  std::shared_ptr<presentation::Sender> media_;
  std::atomic<bool> media_made_{false};

  std::jthread video_;
  std::jthread reader_;
  std::jthread monitor_;
};

// The answer when the session ended under a command.
Response LostResult();

// The native screen pixel in the middle of those that picture pixel `c`
// covers, for a picture `picture` pixels long of a screen `native` long.
std::uint16_t NativeCoordinate(std::uint16_t c, std::uint16_t picture, std::uint16_t native);

// The connect command: opens a desktop on the broker, or reports the one
// open already.
Response ConnectDesktop(Broker& broker, const Profile& p, const base::Context& ctx,
                        const Request& req, const DesktopSettings& settings = {});

}  // namespace quarn::remote_client_ai
