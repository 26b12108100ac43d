/*
 * Runs one command or script on a remote computer over a single shell session and turns the
 * replies into a Response. RunOnShell finds the computer, has the caller's builder make the
 * message, works out the route and checks the Shell right before it dials, so a refusal in these
 * steps reaches neither the agent nor the connection log. The message then goes out on the control
 * channel, two helper threads look after that channel, and collectShell reads the replies from the
 * other one. Closing the session is the common way to stop: it makes the blocked reads return.
 */
#include "cmd/quarn-remote-client-ai/shell_run.h"

#include <array>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "cmd/quarn-remote-client-ai/discovery.h"
#include "cmd/quarn-remote-client-ai/gateway.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"
#include "internal/proto/ai.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/shell.h"
#include "internal/relay/ai.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client_ai {

namespace {

// The record names of the message kinds, by kind number.
constexpr std::array<std::string_view, proto::kinds::kLast + 1> kShellKindNames = {
    "",
    "Hello",
    "VideoConfig",
    "VideoFrame",
    "CursorShape",
    "CursorPos",
    "Key",
    "Text",
    "Pointer",
    "Wheel",
    "KeyframeReq",
    "Ping",
    "Pong",
    "Status",
    "InputReset",
    "LockState",
    "InputStatus",
    "ClipboardState",
    "ClipboardChunk",
    "SecureAttention",
    "CaptureStamp",
    "VideoMode",
    "VideoTelemetry",
    "ShellStart",
    "ShellReady",
    "ShellInput",
    "ShellOutput",
    "ShellResize",
    "ShellClose",
    "ShellExit",
    "SystemProfile",
    "AdminRights",
    "ScreenList",
    "SelectScreen",
    "SyncOpen",
    "SyncState",
    "SyncOffer",
    "SyncChunk",
    "SyncAck",
    "SyncCancel",
    "SyncRemove",
    "SyncFree",
    "SyncPriority",
    "PointState",
    "Point",
    "ControlState",
    "RemoteAction",
    "LockOffer",
    "LockOnEnd",
    "AssistState",
    "Bubble",
    "BubbleAnswer",
    "Ink",
    "HeldClick",
    "AIRequest",
    "AIResult",
    "ShellExec",
    "AIWorkflow",
    "AIWorkflowEvent",
    "AIPresentation",
    "AIPresentationResult",
    "ScriptExec",
    "PostitState",
    "PostitEdit",
    "ExactTile",
    "ExactClear",
    "ExactAck",
    "VideoPart",
    "Recording",
};

std::int64_t shellUnixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The whole milliseconds since `start`; output within the first
// millisecond still counts as having come.
std::int64_t shellMillisSince(base::Clock& clock, base::SteadyTime start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
  // 0 is kept for "no output yet" in collectShell, so 0.4 ms, which is cut to 0, is reported as 1.
  return ms > 0 ? ms : 1;
}

// The session's two helpers: one reads the control channel and drops what
// comes, the other keeps the session alive and closes it when the gateway's
// relay connection ends. Both end with the session; the destructor joins
// them.
class ShellSessionTasks {
 public:
  // Both threads hold their own reference to the session, but the clock is used by reference and
  // must outlive this object.
  ShellSessionTasks(std::shared_ptr<transport::Session> session, const base::Context& relay_done,
                    base::Clock& clock, std::chrono::nanoseconds keep_alive)
      : session_(std::move(session)) {
    drain_ = std::jthread([s = session_] {
      while (s->Control->Receive()) {
      }
    });
    pinger_ = std::jthread([s = session_, relay_done, &clock, keep_alive] {
      // `alive` ends with the session's context or by stop(), and the guard calls stop() when the
      // relay connection ends, so each of these wakes the sleep below.
      auto [alive, stop] = base::WithCancel(s->Context);
      base::OnDoneGuard relay_end(relay_done, stop);
      base::SteadyTime next = clock.Now() + keep_alive;
      while (clock.SleepUntil(alive, next)) {
        if (!s->Control->Send(proto::Ping{})) break;
        // Counts from the last due time and not from now, so a slow send does not shift the
        // schedule: with 2 s, pings are due at 2, 4 and 6 s.
        next += keep_alive;
      }
      stop();
      // Closing here makes collectShell's Receive fail, which ends a long command as
      // "disconnected".
      if (relay_done.Done()) s->Close();
    });
  }
  ~ShellSessionTasks() {
    // The close must come first. Assigning an empty jthread joins the old thread, and both threads
    // return only once the session has ended or their channel fails.
    session_->Close();
    pinger_ = {};
    drain_ = {};
  }
  ShellSessionTasks(const ShellSessionTasks&) = delete;
  ShellSessionTasks& operator=(const ShellSessionTasks&) = delete;

 private:
  std::shared_ptr<transport::Session> session_;
  std::jthread drain_;
  std::jthread pinger_;
};

// Step 11: the first channel until the exit, a refusal or the end.
Response collectShell(transport::Session& session, base::Clock& clock, base::SteadyTime start) {
  std::string output;
  std::int64_t first_output_ms = 0;
  for (;;) {
    auto m = session.Video->Receive();
    // Comes here whichever side closed the session: the agent, the lost relay connection or the
    // client going away. The output so far is kept.
    if (!m) {
      Response r{.Status = "disconnected", .Code = kExitDisconnected};
      r.Error = kShellEndedEarly;
      r.Output = std::move(output);
      r.FirstOutputMS = first_output_ms;
      return r;
    }
    const proto::Message& msg = **m;
    switch (msg.Type()) {
      case proto::ShellReady::kType:
        continue;
      case proto::ShellOutput::kType: {
        const auto& data = proto::MessageAs<proto::ShellOutput>(&msg)->Data;
        if (first_output_ms == 0) first_output_ms = shellMillisSince(clock, start);
        // `output` never grows past the limit, so the subtraction cannot wrap. With 16777210 bytes
        // held, a piece of 6 still fits, while one of 7 ends the command and drops all output.
        if (data.size() > kMaxShellOutput - output.size()) {
          return ErrorResult(std::string(kShellOutputTooLarge));
        }
        output.append(reinterpret_cast<const char*>(data.data()), data.size());
        continue;
      }
      case proto::ShellExit::kType: {
        const auto* exit = proto::MessageAs<proto::ShellExit>(&msg);
        // The code is unsigned: a Windows code such as 0xC0000005 stays that
        // large number.
        Response r{.Status = exit->Code == 0 ? "ok" : "exit", .Code = std::int64_t{exit->Code}};
        r.Error = exit->Reason;
        r.Output = std::move(output);
        r.FirstOutputMS = first_output_ms;
        return r;
      }
      case proto::Status::kType: {
        // The agent's refusal in its own words, with code 1 but with the output that came before
        // it.
        Response r = ErrorResult(proto::MessageAs<proto::Status>(&msg)->Text);
        r.Output = std::move(output);
        r.FirstOutputMS = first_output_ms;
        return r;
      }
      default:
        return ErrorResult("unexpected Shell reply " + ShellReplyType(msg.Type()));
    }
  }
}

}  // namespace

std::string ShellReplyType(proto::MsgType kind) {
  // Kind 25 gives "*proto.ShellInput". Kind 0 has an empty name and kinds past the table have
  // none, so both fall back to "*proto.Message".
  const std::string_view name = kind < kShellKindNames.size() ? kShellKindNames[kind] : "";
  if (name.empty()) return "*proto.Message";
  return "*proto." + std::string(name);
}

Response RunOnShell(const base::Context& ctx, const Profile& p, const Request& req,
                    const ShellMessageBuilder& build, const ShellSettings& settings) {
  base::Clock& clock = settings.Clock != nullptr ? *settings.Clock : base::RealClock();
  // 1.
  const base::SteadyTime start = clock.Now();
  const base::WallTime started = clock.Wall();
  // 2.
  auto found = FindComputer(ctx, p, req.Target, req.Via);
  if (!found) return ErrorResult(found.error().Message());
  // 3. Outside the broker the connection is this command's own.
  const ViewerRelease release{p, found->Viewer};
  const relay::AgentInfo& machine = found->Machine;
  // One copy serves both the rights check and the reported AI name, so the two agree even if the
  // viewer's credentials change meanwhile.
  const relay::Credentials credentials = found->Viewer->Current();
  // 12.
  auto about = [&](Response r) {
    r.Computer = machine.Name;
    if (credentials.AI) r.AIName = credentials.AI->Name;
    r.Gateway = GatewayAddress(found->Gateway);
    return r;
  };
  // 4.
  auto message = build(machine);
  if (!message) return about(ErrorResult(message.error().Message()));
  // 5.
  auto route = Route(p, found->Gateway, found->Viewer, machine, settings.Route);
  if (!route) return about(ErrorResult(route.error().Message()));
  // 6.
  if (!credentials.AI || (credentials.AI->Rights & relay::kAIRightShell) == 0) {
    return about(ErrorResult(ErrNoShellAccess.Message()));
  }
  // 7.
  auto logged = [&](std::string result) {
    LogConnection(p, ConnectionEntry{.Start = shellUnixSeconds(started),
                                     .End = shellUnixSeconds(clock.Wall()),
                                     .Computer = machine.Name,
                                     .ID = ShortID(machine.Fingerprint),
                                     .Via = (*route)->Via(),
                                     .Address = (*route)->Address(),
                                     .Result = std::move(result)});
  };
  auto session = (*route)->Dial(ctx, proto::SessionKind::kShell, req.LAN);
  if (!session) {
    logged(session.error().Message());
    return about(ErrorResult(session.error().Message()));
  }
  // 8. The session closes on every way out, and the log then says "ok".
  struct LogOK {
    // Declared before the guard and the helpers, so it is destroyed after them: the entry's end
    // time then covers the whole session, closing included.
    std::function<void()> Fn;
    ~LogOK() { Fn(); }
  } log_ok{[&] { logged("ok"); }};
  std::shared_ptr<transport::Session> s = *session;
  // Turns the client's cancel into a closed session, which unblocks collectShell.
  base::OnDoneGuard client_gone(ctx, [s] { s->Close(); });
  // 9.
  if (auto sent = s->Control->Send(**message); !sent) {
    s->Close();
    return about(ErrorResult(sent.error().Message()));
  }
  // 10.
  ShellSessionTasks tasks(s, found->Viewer->Done(), clock, settings.KeepAlive);
  // 11.
  return about(collectShell(*s, clock, start));
}

Response RunShell(const base::Context& ctx, const Profile& p, const Request& req,
                  const ShellSettings& settings) {
  // The builder ignores the listing and cannot fail; an invalid command is noticed only when it is
  // sent. It borrows `req`, which outlives the call.
  return RunOnShell(
      ctx, p, req,
      [&req](const relay::AgentInfo&) -> base::Result<proto::MessagePtr> {
        auto exec = std::make_unique<proto::ShellExec>();
        exec->Command = req.Text;
        return proto::MessagePtr(std::move(exec));
      },
      settings);
}

}  // namespace quarn::remote_client_ai
