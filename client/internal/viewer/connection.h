// The client side of one live session in the viewer. The window's task
// dials an agent, hands the session to Attach, and from then on talks to the
// session only through the Connection: it takes decoded frames, copies out
// the statistics, sends control messages, and finally leaves or closes.
//
// Tasks per connection: the video reader, the control reader, the heartbeat,
// the clipboard writer and the refinement worker, each a thread of the
// connection, plus a teardown thread that waits for them. The first error of
// any task ends the session (fail); the teardown then closes the
// presentation sender, detaches the sync agent, closes the frame slot and
// marks the connection done.
//
// Lock order: mu_ is taken alone and only for short copies and counter
// updates, never across a send, a decoder call or a callback.
// clipboard_send_mu_ serialises clipboard transfers and announcements on the
// control peer; mu_ may be taken inside it, never the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/control/sink.h"
#include "client/internal/viewer/assist.h"
#include "client/internal/viewer/frame.h"
#include "client/internal/viewer/latest_slot.h"
#include "client/internal/viewer/parts.h"
#include "client/internal/viewer/recording.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/exact/queue.h"
#include "internal/presentation/sender.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"
#include "internal/proto/script.h"
#include "internal/proto/system_profile.h"
#include "internal/proto/video_control.h"
#include "internal/transport/dial.h"

namespace quarn::viewer {

// Time limits of a connection. Tests shorten them.
struct Limits {
  // No message on a channel for this long ends the session.
  std::chrono::nanoseconds Read = std::chrono::seconds(10);
  // Interval of the heartbeat's pings.
  std::chrono::nanoseconds Heartbeat = std::chrono::seconds(1);
  // Leave: wait for the lock message to go out, then for the agent to end
  // the session.
  std::chrono::nanoseconds LeaveSend = std::chrono::seconds(2);
  std::chrono::nanoseconds LeaveDone = std::chrono::seconds(2);
};

struct AttachOptions {
  // DRM render node of the window's GPU renderer, tried first for hardware
  // decoding.
  std::string HardwareDevice;
  // Pictures stay native decoder images (true) instead of RGBA on the CPU.
  bool NativeImages = false;
  // Never try hardware decoding.
  bool SoftwareDecode = false;
  // Where hardware decoders are found; the machine's render nodes when null.
  const avcodec::RenderNodes* RenderNodes = nullptr;
  // Called once during Attach with the session's identity.
  std::function<void(const std::string& identity)> OnIdentity;
  // The agent's system profile, with the session's identity; called on the
  // control reader's task.
  std::function<void(const std::string& identity, const profile::Profile& profile)> OnProfile;
  // The program's folder-sync service, or none.
  std::shared_ptr<SyncViewer> Sync;
  // Whether the folder-sync switch of a computer is on.
  std::function<bool(const std::string& computer)> SyncOn;
  // Lossless refinement is wanted (the Exact flag of mode requests).
  bool Exact = false;
  // Makes the session's presentation sender in place of the real one: a
  // seam for the engine's own tests.
  PresentationFactory Presentation;
  // Translation of the texts the connection shows ("Connected", "Relay");
  // the English text without it.
  std::function<std::string(const std::string&)> Translate;
  // Time source of the heartbeat, the rate windows and presentation times.
  base::Clock* Clock = nullptr;
  viewer::Limits Limits;
};

// The agent's latest screen list; Seq counts the lists received.
struct Screens {
  proto::ScreenList List;
  std::uint64_t Seq = 0;
  std::size_t Count() const { return List.Screens.size(); }
};

// The agent's post-it as the control reader last saw it.
struct Postit {
  // PostitState messages received.
  std::uint64_t States = 0;
  // The last one, without its answer fields (Reply 0, no Error, not Stale).
  proto::PostitState Note;
  // Whether the agent has ever reported a post-it.
  bool Supported() const { return States > 0; }
};

// Statistics and state shown by the window. Times are milliseconds. "Main"
// is video stream 0, "aux" the full-chroma stream 1.
struct Stats {
  proto::VideoConfig AuxConfig;
  std::string AuxDecoderName;
  std::string AuxFallback;
  std::string Profile;
  std::string SignalledColour;
  std::string DecodedColour;
  std::string AuxSignalledColour;
  std::string AuxDecodedColour;
  bool AuxHardware = false;
  bool MergeActive = false;
  std::uint64_t AuxReceived = 0;
  std::uint64_t DecodeErrors = 0;
  std::uint64_t AuxDecodeErrors = 0;
  double AuxDecodeMS = 0;
  double ReceiveDecodeMS = 0;
  double JitterMS = 0;
  double VideoBytesPS = 0;
  double ControlBytesPS = 0;
  double PingMS = 0;
  double AgentMS = 0;
  double PresentMS = 0;
  double RenderMS = 0;
  double DisplayedFPS = 0;
  double BitrateKbps = 0;
  double DesktopFPS = 0;
  double CaptureFPS = 0;
  double SentFPS = 0;
  double AuxKbps = 0;
  bool Hardware = false;
  std::string Fallback;
  proto::VideoTelemetry Telemetry;
  std::string DecoderName;
  std::uint64_t AuxDecoded = 0;
  std::uint64_t Refinements = 0;
  std::uint64_t Submitted = 0;
  std::uint64_t Refined = 0;
  std::uint64_t Cancelled = 0;
  std::uint64_t AuxReplaced = 0;
  std::uint64_t AuxCancelled = 0;
  std::uint64_t AuxStale = 0;
  proto::VideoConfig Config;
  std::uint64_t Received = 0;
  std::uint64_t Decoded = 0;
  std::uint64_t Displayed = 0;
  std::uint64_t Replaced = 0;
  double DecodeMS = 0;
  bool NoMouseConnected = false;
  std::string Error;
  std::string InputMessage;
  std::string PointingText;
  std::string ControlText;
  base::SteadyTime InputMessageAt{};
  std::string PictureStatus;
  std::string PictureNotice;
  bool PointStateReceived = false;
  bool PointingAvailable = false;
  bool ControlStateReceived = false;
  bool LockOffered = false;
  bool LockDefault = false;
  viewer::Assist Assist;
  proto::ControlMode ControlMode{};
  std::uint8_t Version = 0;
  bool ClipboardEnabled = false;
  proto::CursorPos Cursor;
  std::shared_ptr<const proto::CursorShape> Shape;
  viewer::Postit Postit;
  // Lossless refinement of the current generation.
  std::uint64_t ExactTiles = 0;
  std::uint64_t ExactBytes = 0;
  std::uint64_t ExactPhotoTiles = 0;
  std::uint64_t ExactPhotoBytes = 0;
  // Cells the agent still has to send.
  std::uint64_t ExactLeft = 0;
};

class Connection : public control::Sink {
 public:
  // Starts the connection's tasks on an open session. Never fails.
  static std::shared_ptr<Connection> Attach(std::shared_ptr<transport::Session> session,
                                            std::function<void()> invalidate,
                                            bool clipboard_allowed, AttachOptions options = {});
  // Closes the connection and waits for its tasks.
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // control::Sink. Done ends once every task of the connection has ended.
  base::Context Done() override { return done_; }
  void AbortInput(const base::Error& err) override { fail(err); }
  base::Status SendControl(const proto::Message& m) override;

  // The first failure; none while the session runs.
  std::optional<base::Error> Err();
  // Ends the session as cancelled and waits until every task has ended.
  void Close();
  // The window's normal end of a session: carries out the agent's lock
  // offer first when there is one. Waits at most LeaveSend + LeaveDone
  // before closing.
  void Leave();

  Stats Snapshot();
  viewer::Screens Screens();
  // Asks for screen n (from 1) of the latest list; false (nothing sent)
  // when there is no such screen.
  std::pair<bool, base::Status> SelectScreen(int n);

  // The newest decoded frame, if one waits.
  std::optional<Frame> Take() { return frames_.Take(); }
  // The window drew (a frame, or only its interface) in `render` time.
  void Presented(const Frame* frame, std::chrono::nanoseconds render);
  // The window drops a frame it took without presenting it.
  void ReplacedFrame(Frame& frame) { retire(std::move(frame), true); }
  void CancelledFrame(Frame& frame) { retire(std::move(frame), false); }

  // The clipboard text received from the agent, taken once; false when none
  // waits.
  std::pair<std::string, bool> Clipboard();
  // Offers a new local clipboard text for sending. Only the newest offer
  // waits; it is dropped while clipboard exchange is off and when the agent
  // disables the clipboard before it goes out.
  void OfferClipboard(std::string text);

  // The lossless ops up to the shown frame (its configuration's generation
  // and its source sequence), in the order to apply them.
  std::vector<exact::Op> TakeExact(std::uint64_t generation, std::uint64_t source) {
    return exact_ops_.Take(generation, source);
  }

  proto::VideoMode ModeHQ(bool hq, proto::BitrateLevel bitrate);
  // Shows or hides the remote post-it note; returns the edit's identifier
  // (never 0) and the send's result.
  std::pair<std::uint32_t, base::Status> ShowPostit(bool shown);
  std::string Transport() const;
  // The agent's host name, with " · Quarn <id>" when its hello has one.
  std::string Computer() const;
  // The session's presentation sender, which the player drives; none when
  // the attach options gave a stand-in.
  std::shared_ptr<presentation::Sender> Presentation() const { return presentation_; }

  // Identity and labels.
  std::string PeerFingerprint() const;
  struct PeerInfo {
    std::string Name;
    std::string Fingerprint;
    std::string Address;
    bool Relayed = false;
  };
  PeerInfo Peer() const;
  std::string RelayID() const;
  std::string ConnectionLabel() const;
  std::pair<bool, bool> LockOffer();
  base::Status SetLock(bool lock);

  // -- Session recording (recording.cpp) --
  // Starts recording the main video stream into the recordings folder,
  // files named after the agent's host name.
  base::Status StartRecording();
  // Stops it and tells the agent; the final state, with a failure kept.
  RecordingState StopRecording();
  RecordingState Recording();
  // -- end of session recording --

 private:
  struct VideoState;
  friend struct ConnectionTestAccess;
  friend struct SessionTestAccess;
  Connection(std::shared_ptr<transport::Session> session, std::function<void()> invalidate,
             bool clipboard_allowed, AttachOptions options);

  void fail(const base::Error& err);
  void retire(Frame&& frame, bool replaced);
  void retired(const Frame& frame, bool replaced);
  base::Status heartbeat();
  void telemetry(const proto::VideoTelemetry& t);
  std::string translate(const std::string& text) const;

  // Video reader (video_reader.cpp).
  base::Status readVideo();
  base::Status videoMessage(VideoState& vs, const proto::Message& m);
  base::Status videoConfig(VideoState& vs, const proto::VideoConfig& c);
  base::Status videoFrame(VideoState& vs, const proto::VideoFrame& f);
  base::Status openDecoder(VideoState& vs, int stream);
  base::Status videoStatus(const proto::Status& st);
  // Control reader (control_reader.cpp).
  struct ControlState;
  base::Status readControl();
  base::Status controlMessage(ControlState& cs, const proto::Message& m);
  base::Status cursorShape(ControlState& cs, const proto::CursorShape& shape);
  base::Status clipboardMessage(ControlState& cs, const proto::Message& m);
  base::Status announceClipboard();
  // Session clipboard (clipboard.cpp).
  struct ClipboardOffer {
    std::string Text;
    std::uint64_t Epoch = 0;
  };
  base::Status writeClipboard();
  base::Status sendClipboard(const std::string& text, std::uint64_t epoch);
  // Lossless refinement (refinement.cpp). The grid and the tile sequence
  // live in the video reader's state.
  struct ExactJob {
    exact::Op Op;
    std::optional<proto::ExactTile> Tile;
  };
  struct ExactState {
    exact::Grid Grid;  // no cells while refinement is off
    // Runs on across generations for the whole session.
    std::uint64_t Seq = 0;
  };
  base::Status exactBegin(ExactState& es, const proto::VideoConfig& c);
  base::Status exactTile(ExactState& es, const proto::ExactTile& tile);
  base::Status exactClear(ExactState& es, const proto::ExactClear& clear);
  base::Status exactQueue(ExactJob job);
  base::Status exactWork();
  void exactShow();

  const std::shared_ptr<transport::Session> session_;
  const std::function<void()> invalidate_;
  const bool clipboard_allowed_;
  const AttachOptions options_;
  base::Clock& clock_;
  std::shared_ptr<presentation::Sender> presentation_;
  // What the control reader and the teardown talk to: presentation_, or
  // the options' stand-in.
  std::shared_ptr<PresentationSender> media_;
  std::shared_ptr<SyncAgent> sync_agent_;
  // -- Session recording (recording.cpp): fed by the video reader. --
  std::unique_ptr<SessionRecorder> newRecorder();
  const std::unique_ptr<SessionRecorder> recorder_ = newRecorder();
  // -- end of session recording --

  std::mutex mu_;
  Stats stats_;                           // guarded by mu_
  bool lock_on_ = false;                  // guarded by mu_
  viewer::Screens screens_;               // guarded by mu_
  std::optional<base::Error> failure_;    // guarded by mu_
  base::SteadyTime rate_at_{};            // guarded by mu_
  std::uint64_t rate_displayed_ = 0;      // guarded by mu_
  std::uint64_t rate_bytes_ = 0;          // guarded by mu_
  std::uint64_t received_bytes_ = 0;      // guarded by mu_
  std::uint64_t last_video_bytes_ = 0;    // guarded by mu_
  std::uint64_t last_control_bytes_ = 0;  // guarded by mu_
  base::SteadyTime last_present_{};       // guarded by mu_
  proto::VideoTelemetry last_telem_;      // guarded by mu_
  std::string encoder_notice_;            // guarded by mu_
  std::optional<std::string> clipboard_;  // guarded by mu_: received, not yet taken

  // Held across a whole clipboard transfer and across an announcement, so
  // that the two never interleave; mu_ may be taken inside it. A lock of its
  // own: a transfer writes to the network, which mu_'s readers (the
  // window's snapshot every frame) must never wait for.
  std::mutex clipboard_send_mu_;
  // Raised when the agent disables the clipboard: older offers are stale.
  std::atomic<std::uint64_t> clipboard_epoch_{0};
  base::Chan<ClipboardOffer> outgoing_{1};

  // Jobs go by pointer: a job moved through the channel by value, with its
  // optional members, makes g++ 12 at -O3 warn falsely of uninitialised use.
  base::Chan<std::unique_ptr<ExactJob>> exact_jobs_{64};
  exact::Queue exact_ops_;
  std::atomic<bool> exact_later_{false};
  // The pending delayed wake-up; touched by the refinement worker only, and
  // by the teardown once the worker has ended.
  base::Timer exact_timer_;

  LatestSlot<Frame> frames_;
  std::atomic<std::uint64_t> mode_id_{0};
  std::atomic<std::uint32_t> postit_ids_{0};
  // Wall time (Unix nanoseconds, on clock_) of the last accepted main frame.
  std::atomic<std::int64_t> last_main_{0};

  base::Context done_ = base::Context::Background();
  base::CancelFunc mark_done_;
  std::vector<std::jthread> workers_;
  std::jthread teardown_;
};

// "key:" and the agent's key fingerprint, or "debug-address:" and the
// remote address for a channel without TLS.
std::string SessionIdentity(const transport::Session& session);

}  // namespace quarn::viewer
