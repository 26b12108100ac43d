#include "cmd/quarn-remote-client-ai/run.h"

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "cmd/quarn-remote-client-ai/batch.h"
#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/broker_server.h"
#include "cmd/quarn-remote-client-ai/guide.h"
#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/login.h"
#include "cmd/quarn-remote-client-ai/logs.h"
#include "cmd/quarn-remote-client-ai/postit_commands.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "cmd/quarn-remote-client-ai/scripts.h"
#include "cmd/quarn-remote-client-ai/skill.h"
#include "cmd/quarn-remote-client-ai/watch.h"
#include "internal/base/clock.h"
#include "internal/base/interrupt.h"
#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_client_ai {

namespace {

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

int finish(const Invocation& inv, const Response& r, const Streams& io) {
  const std::int64_t code = Output(inv.JSON, inv.Request.Operation, r, io.Out, io.Err);
  // The process keeps 8 bits of its exit status: a remote code such as 256
  // would read as success.
  if (code != 0 && (code & 0xff) == 0) return 1;
  return static_cast<int>(code & 0xff);
}

// Commands answered before any profile is opened, or that open it only to
// read it. Empty when the command is not one of them.
std::optional<int> answerInClient(const Invocation& inv, const Streams& io) {
  const std::string& op = inv.Request.Operation;
  if (op == "--help") {
    io.Out << Usage() << std::flush;
    return 0;
  }
  if (op == "--version") {
    io.Out << buildinfo::Summary() << '\n' << std::flush;
    return 0;
  }
  if (op == "guide") {
    if (!ValidProfileName(inv.Profile))
      return finish(inv, ErrorResult(ErrProfileName.Message()), io);
    const std::string topic = inv.Args.empty() ? "" : inv.Args[0];
    if (auto st = WriteGuide(io.Out, inv.Profile, topic); !st) {
      return finish(inv, ErrorResult(st.error().Message()), io);
    }
    return 0;
  }
  if (op == "connections") {
    auto p = OpenProfile(inv.Profile);
    if (!p) return finish(inv, ErrorResult(p.error().Message()), io);
    PrintConnections(*p, io.Out);
    return 0;
  }
  if (op == "script-list" || op == "script-show") {
    auto p = OpenProfile(inv.Profile);
    if (!p) return finish(inv, ErrorResult(p.error().Message()), io);
    if (op == "script-list") {
      if (auto st = ListScripts(*p, io.Out); !st) {
        return finish(inv, ErrorResult(st.error().Message()), io);
      }
      return 0;
    }
    auto script = FindScript(*p, inv.Args[0]);
    if (!script) return finish(inv, ErrorResult(script.error().Message()), io);
    io.Out << script->Header() << std::flush;
    return 0;
  }
  if (op == "skill-install" || op == "skill-update") {
    auto st = op == "skill-install"
                  ? SkillInstall(io.Out, inv.Profile, inv.SkillTarget, inv.SkillDir, inv.SkillPrint)
                  : SkillUpdate(io.Out);
    if (!st) return finish(inv, ErrorResult(st.error().Message()), io);
    return 0;
  }
  return std::nullopt;
}

// Step 8 for run, update, computers and script-run: the broker is started
// when needed.
base::Result<Response> runOnBroker(const base::Context& ctx, const Profile& p, Invocation& inv) {
  Request& req = inv.Request;
  if (req.Operation == "script-run") {
    req.Target = inv.Args[0];
    req.Local = inv.Args[1];
    req.ScriptParams = inv.Params;
    // An existing regular file (through links) travels as its absolute
    // path; anything else is a name the broker looks up.
    struct stat st {};
    if (::stat(req.Local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::error_code ec;
      auto abs = fs::absolute(req.Local, ec);
      if (ec) return base::Fail(base::ErrnoError("getwd", "", ec.value()));
      req.Local = abs.lexically_normal().string();
    }
  }
  QUARN_RETURN_IF_ERROR(StartBroker(ctx, p));
  QUARN_ASSIGN_OR_RETURN(Response r, Call(ctx, p, req));
  return r;
}

// Step 8.4: a script's "postit: " lines go on the computer's post-it; a
// failure there never changes the script's result.
void leaveScriptPostit(const base::Context& ctx, const Profile& p, const Invocation& inv,
                       Response& r, const Streams& io) {
  const std::string lines = ScriptPostit(r.Output);
  if (lines.empty()) return;
  Response left = LeavePostit(ctx, p, inv.Args[0], r.Gateway, lines);
  if (left.Code != 0) {
    io.Err << "post-it not changed: " << left.Error << '\n' << std::flush;
    return;
  }
  r.Postit = left.Postit;
  if (inv.JSON) return;
  std::string shown = lines;
  for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at)) {
    shown.replace(at, 1, " / ");
  }
  io.Err << "left on the post-it: " << shown << '\n' << std::flush;
}

// Step 8 for the operations that need a running broker (or start one, for
// connect and the recording and media commands).
Response sendToBroker(const base::Context& ctx, const Profile& p, const Request& req) {
  const std::string& op = req.Operation;
  if (isOneOf(op, {"connect", "learn", "record", "play", "show", "music", "share"})) {
    if (auto st = StartBroker(ctx, p); !st) return ErrorResult(st.error().Message());
  }
  auto r = Call(ctx, p, req);
  if (r) return *r;
  if (base::Is(r.error(), ErrNoSession)) {
    if (op == "status" || op == "disconnect") return Response{.Status = "disconnected"};
    if (op == "ask") return Response{.Status = "disconnected", .Code = kExitDisconnected};
  }
  return ErrorResult(r.error().Message());
}

}  // namespace

int Run(std::span<const std::string> args, const Streams& io) {
  Invocation inv;
  if (auto st = Parse(args, inv); !st) return finish(inv, ErrorResult(st.error().Message()), io);
  if (auto code = answerInClient(inv, io)) return *code;

  const std::string op = inv.Request.Operation;
  auto profile = OpenProfile(inv.Profile);
  // The broker prints nothing, not even why it could not start: its
  // streams lead nowhere.
  if (op == "_broker") return profile && RunBroker(*profile) ? 0 : 1;
  if (!profile) return finish(inv, ErrorResult(profile.error().Message()), io);
  const Profile& p = *profile;

  base::InterruptContext interrupt;
  const base::Context& ctx = interrupt.Ctx();
  if (op == "watch") {
    auto st = Watch(p, ctx, inv.JSON, io.Out, base::RealClock());
    if (!st) return finish(inv, ErrorResult(st.error().Message()), io);
    return 0;
  }

  Response r;
  if (op == "do") {
    auto steps = ReadBatch(io.In);
    if (steps) {
      inv.Request.Workflow.Operation = "do";
      inv.Request.Workflow.Steps = std::move(*steps);
      r = sendToBroker(ctx, p, inv.Request);
    } else {
      r = ErrorResult(steps.error().Message());
    }
  } else if (op == "login") {
    r = Login(ctx, p, inv.Args[0], inv.Args[1], inv.Request.Via, io.Err);
  } else if (op == "logout") {
    r = Logout(ctx, p, inv.Request.Via);
  } else if (isOneOf(op, {"run", "update", "computers", "script-run"})) {
    auto result = runOnBroker(ctx, p, inv);
    r = result ? *result : ErrorResult(result.error().Message());
    if (r.FirstOutputMS != 0 && !inv.JSON) {
      io.Err << "first output after " << r.FirstOutputMS << " ms\n" << std::flush;
    }
    if (op == "script-run" && result) leaveScriptPostit(ctx, p, inv, r, io);
  } else {
    r = sendToBroker(ctx, p, inv.Request);
  }
  // Results the broker made carry their line; failures on the way get one here.
  if (r.Line.empty()) r.Line = Record(p, inv.Request, r);
  return finish(inv, r, io);
}

}  // namespace quarn::remote_client_ai
