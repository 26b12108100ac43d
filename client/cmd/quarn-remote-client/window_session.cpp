// How a window gets and keeps its session: the dial task, the poll of its
// results and of the attached connection, the reconnect plan, the end of a
// session and of the window, and the reconnect card.
//
// Everything that may wait (closing a connection, leaving a session, store
// writes, dials) runs on application tasks; the main thread only hands work
// over and takes results without blocking.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "client/cmd/quarn-remote-client/address.h"
#include "client/cmd/quarn-remote-client/dial.h"
#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/record_button.h"
#include "client/cmd/quarn-remote-client/route.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/proto/input_messages.h"
#include "internal/proto/version.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {

namespace {

const base::Logger kSessionLog{"SESSION"};
const base::Logger kProfileLog{"PROFILE"};

constexpr std::string_view kConnected = i18n::Mark("Connected");
constexpr std::string_view kConnectingTo = i18n::Mark("Connecting to {computer}");
constexpr std::string_view kReconnectingTo =
    i18n::Mark("Reconnecting to {computer} · Cancel to stop");
constexpr std::string_view kWaitingForPermission =
    i18n::Mark("Waiting for permission on the remote computer");
constexpr std::string_view kRetrying =
    i18n::Mark("Reconnecting to {computer} · waiting for the computer · Cancel to stop");
constexpr std::string_view kRecreatingGraphics =
    i18n::Mark("Recreating graphics · reconnecting to {computer}");

constexpr float kCardWidthDp = 520;
constexpr float kCardHalfHeightDp = 140;
constexpr float kCardInsetDp = 20;
constexpr float kCardRadiusDp = 12;
constexpr int kCardMarginPx = 16;

// What one dial task needs; everything is its own or shared.
struct DialJob {
  std::uint64_t ID = 0;
  base::Context Ctx = base::Context::Background();
  std::string ControllerName;
  // Connections of earlier sessions still closing: the dial waits for them,
  // so the agent has let go of the old session first.
  std::vector<base::Context> Closes;
  std::shared_ptr<base::Chan<DialResult>> Results;
  std::shared_ptr<base::Chan<std::uint64_t>> Pending;
  std::function<void()> Wake;
};

// Waits until every context of `closes` has ended; false when `ctx` ends
// first.
bool waitClosed(const base::Context& ctx, const std::vector<base::Context>& closes) {
  for (const base::Context& closing : closes) {
    if (closing.Done()) continue;
    auto [either, stop] = base::WithCancel(ctx);
    {
      base::OnDoneGuard closed(closing, [stop] { stop(); });
      either.Wait();
    }
    stop();
    if (ctx.Done()) return false;
  }
  return !ctx.Done();
}

// The window's dial task, on an application thread.
void runWindowDial(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window,
                   DialJob job) {
  const ConnectionTarget& target = window->Target();
  DialResult result;
  result.ID = job.ID;
  if (!waitClosed(job.Ctx, job.Closes)) return;
  auto resolved =
      app.TargetResolver().ResolveConnectionTarget(job.Ctx, target.Address, target.Identity);
  if (!resolved) {
    result.Err = resolved.error();
  } else {
    transport::DialOptions options =
        DialOptionsFor(app, window, resolved->Address, resolved->Candidates);
    options.Hello =
        ClientHello(app.Services().Hostname, job.ControllerName, app.Services().Options.Codec);
    options.OnPending = [pending = job.Pending, id = job.ID, wake = job.Wake] {
      (void)pending->TrySend(id);
      wake();
    };
    // The peer is the verified key; the verification itself stays the
    // application's (a second window holding the key refuses).
    auto key = std::make_shared<std::string>();
    options.OnVerifiedPeer = [verify = std::move(options.OnVerifiedPeer),
                              key](const std::string& k) -> base::Status {
      *key = k;
      return verify ? verify(k) : base::Ok();
    };
    auto dialled = transport::Dial(job.Ctx, Routed(app.Route(), std::move(options)));
    if (dialled) {
      result.Session = std::move(*dialled);
      if (!key->empty()) result.Peer = "key:" + *key;
    } else {
      result.Err = app.ExplainProtocol(resolved->Address, target.Identity, dialled.error());
    }
  }
  // A dial whose context ended gives up; the session goes with `result`
  // here, on this thread.
  if (job.Ctx.Done()) return;
  if (job.Results->Send(job.Ctx, std::move(result))) job.Wake();
}

proto::BitrateLevel bitrateOf(std::string_view choice) {
  return static_cast<proto::BitrateLevel>(BitrateLevel(choice));
}

}  // namespace

// ---------------------------------------------------------------- texts

StatusLine StatusLine::Of(std::string_view key, std::string_view computer) {
  return Of(std::vector<std::string>{std::string(key)}, computer);
}

StatusLine StatusLine::Of(std::vector<std::string> keys, std::string_view computer) {
  StatusLine s;
  s.Keys = std::move(keys);
  s.Computer = std::string(computer);
  return s;
}

StatusLine StatusLine::Failed(base::Error err) {
  StatusLine s;
  s.Failure = std::move(err);
  return s;
}

StatusLine StatusLine::Text(std::string text) {
  StatusLine s;
  s.Plain = std::move(text);
  return s;
}

std::string StatusLine::Shown() const {
  if (Failure) return ConnectionMessage(*Failure);
  if (!Plain.empty()) return i18n::Known(Plain);
  std::string out;
  for (const std::string& key : Keys) {
    if (!out.empty()) out += ' ';
    out += i18n::KnownF(key, "computer", Computer);
  }
  return out;
}

std::string ControllerName(std::string_view name) {
  const std::string trimmed(base::text::TrimSpace(name));
  if (!trimmed.empty()) return trimmed;
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

CardPlace ReconnectCardPlace(int width, int height, int top, float px_per_dp) {
  const toolkit::Metric m{px_per_dp, px_per_dp};
  CardPlace p;
  p.Width = std::max(std::min(m.Dp(kCardWidthDp), width - 2 * kCardMarginPx), 1);
  p.X = (width - p.Width) / 2;
  p.Y = std::max(top + kCardMarginPx, (height - m.Dp(kCardHalfHeightDp)) / 2);
  p.MaxHeight = std::max(height - top - 2 * kCardMarginPx, 1);
  return p;
}

std::array<std::string, 3> ReconnectCardLines(std::string_view caption, std::string_view target) {
  return {i18n::Known(caption.empty() ? kReconnecting : caption), std::string(target),
          i18n::Known(kWaitingForComputer)};
}

// ---------------------------------------------------------------- start

void WindowLoop::Start(bool fresh) {
  ViewerWindow& record = *v_.Window;
  if (record.Computers()) return;
  // 1.
  v_.Lookups.Cancel();
  record.MarkDisconnected();
  // 2. The target; the address field's own target comes with its actions.
  const ConnectionTarget& target = record.Target();
  if (base::text::TrimSpace(target.Address).empty()) {
    setStatus(StatusLine::Failed(ErrEnterAddress));
    return;
  }
  // 3.
  if (fresh) {
    v_.RememberedScreen = {};
    v_.Plan.Start();
  }
  // 4. The old session ends as cancelled: nothing redials it.
  release();
  cancelPendingFrame();
  closeLater(false);
  // 5.
  if (v_.Dialing) v_.DialCancel();
  ++v_.DialID;
  v_.Target = target.Address;
  v_.Change.reset();
  v_.Agents.ClearIdentityChange();
  v_.Dialing = true;
  // 6.
  setStatus(StatusLine::Of(fresh ? kConnectingTo : kReconnectingTo, v_.Target));
  // 7.
  v_.Plan.Attempting();
  auto [ctx, cancel] = base::WithCancel(v_.Ctx);
  v_.DialCancel = cancel;
  if (!v_.PendingPermission) v_.PendingPermission = std::make_shared<base::Chan<std::uint64_t>>(1);
  // 8. The frame on screen stays until the new session attaches.
  std::erase_if(v_.PendingCloses, [](const base::Context& c) { return c.Done(); });
  DialJob job;
  job.ID = v_.DialID;
  job.Ctx = ctx;
  job.ControllerName =
      ControllerName(v_.Cfg.Name.empty() ? std::string_view(target.ControllerName) : v_.Cfg.Name);
  job.Closes = v_.PendingCloses;
  job.Results = v_.Results;
  job.Pending = v_.PendingPermission;
  job.Wake = [waker = waker_] { waker->Wake(); };
  ViewerApplication& app = *v_.Application;
  app.Post([&app, window = v_.Window, job = std::move(job)]() mutable {
    runWindowDial(app, window, std::move(job));
  });
}

// ---------------------------------------------------------------- poll

void WindowLoop::poll() {
  ViewerWindow& record = *v_.Window;
  // 1. Permission.
  if (v_.PendingPermission) {
    if (auto id = v_.PendingPermission->TryRecv(); id && *id == v_.DialID && v_.Dialing) {
      setStatus(StatusLine::Of(kWaitingForPermission));
    }
  }
  // 2. Activation hand-over.
  activationHandOver();
  // 3. Diagnostic time-out.
  if (record.Diagnostic() && !v_.Closing && v_.Options.Seconds > 0 &&
      now() - v_.Started >= std::chrono::seconds(v_.Options.Seconds)) {
    v_.Closing = true;
    closeWindow();
  }
  // 4.
  pollHelvo();
  // 5. Dial result: a session window waits for its renderer first, so the
  // decoder can use the renderer's device.
  const bool can_draw = v_.Options.SoftwarePicture || v_.Graphics.Graphics != nullptr;
  if (!record.Computers() && can_draw) {
    if (auto result = v_.Results->TryRecv()) {
      if (result->ID != v_.DialID) {
        closeSession(std::move(result->Session));
      } else {
        v_.Dialing = false;
        if (result->Err) {
          const base::Error err = *result->Err;
          if (v_.Application->FocusDuplicate(v_.Window, err)) {
            closeWindow();
          } else {
            setStatus(StatusLine::Failed(err));
            if (!Failed(err)) dropFrame();
            if (err.As<transport::IdentityChangedError>() != nullptr) {
              v_.Change = err;
              v_.Agents.SetIdentityChange(err, v_.Target);
            }
          }
          v_.DialCancel();
        } else if (result->Session) {
          v_.SessionCancel = std::exchange(v_.DialCancel, {});
          attach(std::move(*result));
        }
      }
    }
  }
  // A store write of the attach failed.
  if (auto err = v_.StoreErrors->TryRecv()) setStatus(StatusLine::Text(std::move(*err)));
  // 6.
  if (v_.Connection) pollConnection();
  // 7. Redial; never into a closing window.
  if (!record.Computers() && !v_.Closing && !v_.Dialing && !v_.Connection && v_.Plan.Due(now())) {
    Start(false);
  }
}

void WindowLoop::pollConnection() {
  // 1.-3.
  v_.Stats = v_.Connection->Snapshot();
  if (v_.Stats.Decoded > 0) v_.Decoded = true;
  noteDesktopReady();
  updateScreens();
  // 4. A new configuration or a picture status: the old frame goes before
  // the first frame of the new configuration arrives, and the local pointer
  // follows nothing of the old picture.
  if (v_.Frame && (v_.Frame->Config.Generation != v_.Stats.Config.Generation ||
                   !v_.Stats.PictureStatus.empty())) {
    cancelPendingFrame();
    dropFrame();
    v_.LocalPointer = LinuxPointer{};
  }
  // 5.-6.
  takeFrame();
  updateSoftwarePicture();
  // 7. The end of the session.
  if (v_.Connection && v_.Connection->Done().Done()) {
    v_.Window->MarkDisconnected();
    const std::optional<base::Error> err = v_.Connection->Err();
    release();
    cancelPendingFrame();
    v_.Stats = v_.Connection->Snapshot();
    closeLater(false);
    if (err) {
      setStatus(StatusLine::Failed(*err));
      if (!Failed(*err)) dropFrame();
    } else {
      setStatus(StatusLine{});
      v_.Plan.Stop();
      dropFrame();
    }
  }
}

void WindowLoop::takeFrame() {
  auto frame = v_.Connection->Take();
  if (!frame) return;
  v_.Decoded = true;
  if (v_.PresentPending && v_.Frame) v_.Connection->ReplacedFrame(*v_.Frame);
  if (v_.Frame) v_.Frame->Close();
  v_.Images.Close();
  v_.Frame = std::move(frame);
  v_.FrameAt = now();
  v_.PresentPending = true;
  if (v_.Frame->Main.Width() > 0) v_.Images.Main = linuxgpu::WrapImage(std::move(v_.Frame->Main));
  if (v_.Frame->Aux.Width() > 0) v_.Images.Aux = linuxgpu::WrapImage(std::move(v_.Frame->Aux));
}

// ---------------------------------------------------------------- attach

void WindowLoop::attach(DialResult result) {
  ViewerApplication& app = *v_.Application;
  ViewerWindow& record = *v_.Window;
  // 1.-2. The peer; a new one takes its own placement.
  v_.Peer = result.Peer.empty() ? viewer::SessionIdentity(*result.Session) : result.Peer;
  if (record.Peer() != v_.Peer) {
    if (v_.Placement) {
      v_.Placement->Save(true);
      v_.Placement->SetScope(PlacementScope(false, v_.Peer, v_.Target), placementWindow());
    }
    record.SetPeer(v_.Peer);
  }
  // 3.
  record.StopWarm();
  // 4. The session engine. The profile writer's receiver comes with the
  // profile writer.
  const std::string label = result.Session->AgentHello.Hostname;
  viewer::AttachOptions options;
  if (v_.Graphics.Graphics) options.HardwareDevice = v_.Graphics.Graphics->RenderNode();
  options.NativeImages = !v_.Options.SoftwarePicture;
  options.SoftwareDecode = v_.Options.SoftwareDecode;
  options.Exact = !v_.Options.NoExact;
  options.Translate = [](const std::string& text) { return i18n::Known(text); };
  if (auto settings = app.Services().Settings) {
    // Binding the aliases writes the store: not on the main thread.
    options.OnIdentity = [&app, db = settings->Database(),
                          aliases = app.Aliases(record.Target())](const std::string& identity) {
      if (!identity.starts_with("key:") || !db) return;
      app.Post([db, identity, aliases] {
        if (auto st = db->BindProfileAliases(identity, aliases); !st) {
          kProfileLog.Printf("{}", st.error().Message());
        }
      });
    };
  }
  v_.Connection = viewer::Connection::Attach(
      std::move(result.Session), [waker = waker_] { waker->Wake(); }, !v_.Options.ViewOnly,
      std::move(options));
  // 5. The screen list; a remembered screen is chosen again.
  v_.Screens = {};
  v_.ScreenNotice.clear();
  v_.ScreenNoticeAt = {};
  v_.ReselectScreen = v_.RememberedScreen.Index > 0;
  // 6.
  v_.Sender = control::NewSender(*v_.Connection);
  // 7. The assist tool starts off.
  v_.Assist = AssistSession{false, label};
  // 8.
  v_.LocalPointer = LinuxPointer{};
  v_.InputTiming.Reset();
  v_.Plan.Connected();
  // 9.
  setStatus(StatusLine::Of(kConnected));
  dropFrame();
  v_.Exact = exact::Held{};
  v_.Exact.Keep = true;
  // 10.
  v_.InputStatus.clear();
  v_.InputStatusAt = {};
  v_.LastClipboard.clear();
  v_.NextClipboard = {};
  v_.ClipboardPending = false;
  v_.PendingRemoteText.reset();
  // 11. Title.
  std::string title = SessionTitle(record.Target().HelvoID, v_.Connection->Computer());
  if (const std::string relay = RelayShortName(app.Services().Relays, *v_.Connection);
      !relay.empty()) {
    title += " · " + relay;
  }
  SetTitle(std::move(title));
  // 12.-14.
  attachChoices();
  // 15. Off the main thread: the store may wait on another process.
  if (auto settings = app.Services().Settings) {
    app.Post(
        [db = settings->Database(), target = v_.Target, errors = v_.StoreErrors, waker = waker_] {
          if (!db) return;
          if (auto st = db->SetPreferences("viewer", {}, {{"last_address", target}}); !st) {
            (void)errors->TrySend(st.error().Message());
            waker->Wake();
          }
        });
  }
  // 16.
  v_.AutoCapture = true;
  captureInput();
  // 17.
  kSessionLog.Printf("{} protocol={}", v_.Connection->Peer().Name,
                     static_cast<int>(proto::kProtocolVersion));
}

void WindowLoop::attachChoices() {
  const std::shared_ptr<preferences::WindowStore> settings = v_.Application->Services().Settings;
  // 12. Bitrate.
  if (settings) {
    if (auto level = settings->Bitrate(v_.Peer)) {
      static constexpr std::string_view kNames[] = {"high", "medium", "low"};
      v_.Cfg.Bitrate = std::string(kNames[std::clamp(*level, 0, 2)]);
    } else {
      setStatus(StatusLine::Text(level.error().Message()));
    }
  }
  if (!v_.Options.Bitrate.empty()) v_.Cfg.Bitrate = v_.Options.Bitrate;
  // 13. Quality.
  bool hq = false;
  if (!v_.Options.Quality.empty()) {
    hq = v_.Options.Quality == "hq";
  } else if (settings) {
    if (auto stored = settings->HQ(v_.Peer)) {
      hq = *stored;
    } else {
      setStatus(StatusLine::Text(stored.error().Message()));
    }
  }
  v_.Cfg.Quality = hq ? "hq" : "fast";
  // 14. Nothing to ask for when everything is at the agent's defaults.
  if (!hq && v_.Cfg.Bitrate == "high" && v_.Options.NoExact) return;
  v_.Sender->Enqueue(v_.Connection->ModeHQ(hq, bitrateOf(v_.Cfg.Bitrate)));
}

void WindowLoop::captureInput() { capture(); }

void WindowLoop::noteDesktopReady() {
  ViewerWindow& record = *v_.Window;
  if (!v_.Connection || record.Connected() || v_.Stats.Decoded == 0) return;
  const viewer::Connection::PeerInfo peer = v_.Connection->Peer();
  v_.Application->NoteRecent(v_.Window, peer.Name, peer.Fingerprint, peer.Address, peer.Relayed,
                             !record.Target().HelvoID.empty());
  v_.Application->DesktopReady(v_.Window);
}

// ---------------------------------------------------------------- failures

bool WindowLoop::Failed(const base::Error& err) {
  if (!v_.Plan.Failed(err, now())) return false;
  const auto* refusal = err.As<transport::RefusalError>();
  if (refusal != nullptr && refusal->Code == 1) {
    setStatus(StatusLine::Of({std::string(kPlacesInUse), std::string(kTryingAgain)}));
  } else {
    setStatus(StatusLine::Of(kRetrying, v_.Target));
  }
  v_.RetryCaption =
      std::string(refusal != nullptr && refusal->Code == 4 ? kChangingSession : kReconnecting);
  return true;
}

void WindowLoop::redialAfterReset() {
  // The session is dropped with the renderer and one retryable failure is
  // recorded on a fresh plan: the dial starts a second later.
  if (v_.PresentPending && v_.Connection && v_.Frame) v_.Connection->CancelledFrame(*v_.Frame);
  v_.PresentPending = false;
  v_.Stats = v_.Connection->Snapshot();
  v_.Window->MarkDisconnected();
  closeLater(false);
  dropFrame();
  v_.Plan.Start();
  (void)v_.Plan.Failed(base::ErrEOF, now());
  v_.RetryCaption = std::string(kReconnecting);
  setStatus(StatusLine::Of(kRecreatingGraphics, v_.Target));
}

// ---------------------------------------------------------------- ending

void WindowLoop::closeLater(bool leave) {
  auto connection = std::exchange(v_.Connection, nullptr);
  auto sender = std::exchange(v_.Sender, nullptr);
  auto session_cancel = std::exchange(v_.SessionCancel, {});
  if (!connection && !sender) {
    session_cancel();
    return;
  }
  auto [closed, done] = base::WithCancel(base::Context::Background());
  std::erase_if(v_.PendingCloses, [](const base::Context& c) { return c.Done(); });
  v_.PendingCloses.push_back(closed);
  // Leaving waits for the agent and a relayed channel takes a second or
  // more to go: never on the main thread. The sender goes first, it sends
  // through the connection.
  v_.Application->Post([connection = std::move(connection), sender = std::move(sender), leave,
                        session_cancel, done]() mutable {
    sender.reset();
    if (connection) {
      // The sender drops what it had not sent yet when it stops, perhaps
      // the release's InputReset: say it again so nothing stays held on
      // the remote computer.
      if (!connection->Done().Done()) (void)connection->SendControl(proto::InputReset{});
      if (leave) {
        connection->Leave();
      } else {
        connection->Close();
      }
      connection.reset();
    }
    session_cancel();
    done();
  });
}

void WindowLoop::closeSession(std::shared_ptr<transport::Session> session) {
  if (!session) return;
  auto [closed, done] = base::WithCancel(base::Context::Background());
  std::erase_if(v_.PendingCloses, [](const base::Context& c) { return c.Done(); });
  v_.PendingCloses.push_back(closed);
  v_.Application->Post([session = std::move(session), done]() mutable {
    session->Close();
    session.reset();
    done();
  });
}

void WindowLoop::cancelPendingFrame() {
  if (v_.PresentPending && v_.Connection && v_.Frame) v_.Connection->CancelledFrame(*v_.Frame);
  v_.PresentPending = false;
}

void WindowLoop::dropFrame() {
  if (v_.Frame) v_.Frame->Close();
  v_.Frame.reset();
  v_.Images.Close();
  v_.PresentPending = false;
  resetSoftwarePicture();
}

std::string WindowLoop::EndSession() {
  // 1. No redial follows.
  v_.Window->MarkDisconnected();
  ++v_.DialID;
  v_.Plan.Stop();
  if (v_.Dialing) v_.DialCancel();
  v_.Dialing = false;
  // 2.
  release();
  cancelPendingFrame();
  // 3. Leaving waits for the agent, on a worker; the snapshot taken now
  // keeps the session's own error, so leaving adds none.
  std::string saved;
  if (v_.Connection) {
    if (v_.Connection->Recording().On) saved = RecordingSaved(v_.Connection->StopRecording());
    v_.Stats = v_.Connection->Snapshot();
  }
  // 4.
  closeLater(true);
  dropFrame();
  return saved;
}

void WindowLoop::shutdown() {
  // 1.
  stopReducer();
  v_.Window->MarkDisconnected();
  // 2.
  cancelPendingFrame();
  // 3.
  if (v_.Placement) v_.Placement->Save(true);
  // 4.
  if (v_.Graphics.Graphics) {
    v_.Graphics.Drop();
    rebindGL();
  }
  // 5.
  dropFrame();
  v_.Application->ClearFocusedWindow(v_.Window.get());
  // 6.
  EndSession();
  // A session handed over but never attached goes too.
  while (auto result = v_.Results->TryRecv()) closeSession(std::move(result->Session));
  if (v_.Native.Open()) v_.Native.Close();
  v_.Cancel();
}

void WindowLoop::closeWindow() {
  if (v_.W != nullptr) v_.W->Close();
}

// ---------------------------------------------------------------- card

void WindowLoop::ReconnectCard() {
  if (!Reconnecting(facts()) || v_.W == nullptr) return;
  const toolkit::Metric& m = frame_.Scale;
  const int top = PictureTop(facts(), m);
  const CardPlace place = ReconnectCardPlace(frame_.Width, frame_.Height, top, m.PxPerDp);
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const std::array<std::string, 3> lines = ReconnectCardLines(v_.RetryCaption, v_.Target);
  const float inset = static_cast<float>(m.Dp(kCardInsetDp));
  const float inner = std::max(static_cast<float>(place.Width) - 2 * inset, 1.0F);

  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PushClipRect(ImVec2(static_cast<float>(place.X), static_cast<float>(place.Y)),
                     ImVec2(static_cast<float>(place.X + place.Width),
                            static_cast<float>(place.Y + place.MaxHeight)),
                     true);
  ImGui::SetCursorScreenPos(ImVec2(static_cast<float>(place.X), static_cast<float>(place.Y)));
  toolkit::Panel(m, toolkit::UiOverlay(), palette.Line, kCardRadiusDp,
                 ImVec2(static_cast<float>(place.Width), 0), [&] {
                   const ImVec2 origin = ImGui::GetCursorScreenPos();
                   float y = origin.y + inset;
                   float height = 0;
                   ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImColor(palette.Text));
                   // One centred label of three lines; a long line wraps.
                   for (const std::string& line : lines) {
                     const ImVec2 size = ImGui::CalcTextSize(line.c_str(), nullptr, false, inner);
                     ImGui::SetCursorScreenPos(ImVec2(origin.x + inset + (inner - size.x) / 2, y));
                     ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
                     ImGui::TextUnformatted(line.c_str());
                     ImGui::PopTextWrapPos();
                     y += size.y;
                     height += size.y;
                   }
                   ImGui::PopStyleColor();
                   return ImVec2(static_cast<float>(place.Width), height + 2 * inset);
                 });
  draw->PopClipRect();
}

}  // namespace quarn::remote_client
