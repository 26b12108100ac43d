/*
 * Turns a JSON array from a stream into checked workflow steps, and on the session side sends such
 * a workflow to the agent and gathers one response line per step. Both ends run the same workflow
 * check. Results come back through BatchResults and are paired with steps by a number counted from
 * 1. The first step with a nonzero code ends the batch, and the steps after it are reported as
 * skipped.
 */
#include "cmd/quarn-remote-client-ai/batch.h"

#include <fmt/format.h>

#include "cmd/quarn-remote-client-ai/desktop.h"
#include "cmd/quarn-remote-client-ai/invocation.h"
#include "internal/proto/ai_workflow.h"

namespace quarn::remote_client_ai {

namespace {

// Frame filling: up to the first shot, steps that name no frame act on the
// last picture; wait steps carry none.
void fillBatchFrames(std::vector<proto::AIRequest>& steps, std::uint64_t last) {
  for (auto& s : steps) {
    // With last = 7, the steps click, wait, shot, click get frame 7 on the first click only; the
    // click after the shot keeps 0.
    if (s.Operation == "shot") break;
    if (s.Operation == "wait") continue;
    if (s.Frame == 0) s.Frame = last;
  }
}

StepResponse skippedStep(std::size_t i, const std::string& action) {
  StepResponse s;
  s.Step = static_cast<std::int64_t>(i + 1);
  s.Action = action;
  s.Status = "skipped";
  s.Error = kBatchStopped;
  return s;
}

}  // namespace

base::Result<std::vector<proto::AIRequest>> ReadBatch(std::istream& in) {
  // 1.
  std::string text(kMaxBatchJSON + 1, '\0');
  // The buffer is one byte longer than the limit, so filling it proves the input too large without
  // reading the rest.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxBatchJSON) return base::Fail(ErrBatchTooLarge);
  // 2.
  auto value = base::json::Parse(text, false);
  std::vector<BatchAction> actions;
  base::Status decoded = value
                             ? base::json::FromValue(*value, actions, base::json::Unknown::kRefuse)
                             : base::Status(base::Fail(value.error()));
  // Syntax and field errors are reported first; the second parse below then refuses text that
  // follows a good array.
  if (!decoded) {
    return base::Fail(base::Error(fmt::format("read batch JSON: {}", decoded.error().Message())));
  }
  // 3.
  if (!base::json::Parse(text, true)) return base::Fail(ErrOneBatchArray);
  // 4.
  proto::AIWorkflow w{};
  w.Operation = "do";
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const BatchAction& a = actions[i];
    proto::AIRequest r{};
    r.Operation = a.Action;
    r.Frame = a.Frame;
    r.X = a.X;
    r.Y = a.Y;
    r.Text = a.Text;
    r.Button = a.Button;
    r.Direction = a.Direction;
    r.Steps = a.Steps;
    // A key step goes through KeyChord even when its key is empty. A key given with another action
    // is parsed too, so the workflow check sees it instead of it being dropped.
    if (!a.Key.empty() || a.Action == "key") {
      auto keys = KeyChord(a.Key);
      if (!keys) {
        return base::Fail(base::Error(fmt::format("step {}: {}", i + 1, keys.error().Message())));
      }
      r.Keys = std::move(*keys);
    }
    w.Steps.push_back(std::move(r));
  }
  // 5.
  QUARN_RETURN_IF_ERROR(w.Check());
  return std::move(w.Steps);
}

Response DesktopSession::Batch(const base::Context& ctx, const Request& req) {
  // 1. The client's check is not trusted: it may be another program.
  proto::AIWorkflow w = req.Workflow;
  w.Operation = "do";
  w.Keep = 0;
  w.Screen = 0;
  w.DurationMS = 0;
  w.Step = 0;
  // The check runs before frames are filled in, so it judges the steps as the client sent them.
  if (auto st = w.Check(); !st) return ErrorResult(st.error().Message());
  // 2.
  if (Frame) fillBatchFrames(w.Steps, Frame->Frame);
  // 3.
  base::OnDoneGuard closer(ctx, [this] { Close(); });
  // 4. Events of an earlier batch that ended early are not this one's.
  while (BatchResults.TryRecv()) {
  }
  if (!session_->Control->Send(w)) Close();
  // 5.
  Response r{.Status = "ok"};
  std::size_t i = 0;
  for (; i < w.Steps.size(); ++i) {
    const proto::AIRequest& step = w.Steps[i];
    StepResponse line;
    line.Step = static_cast<std::int64_t>(i + 1);
    line.Action = step.Operation;
    // Steps that arrived before the session ended still count.
    std::optional<proto::AIWorkflowEvent> event = BatchResults.TryRecv();
    if (!event) {
      if (auto next = BatchResults.Recv(session_->Context)) event = std::move(*next);
    }
    Response got;
    if (!event) {
      got = LostResult();
    } else if (event->Step != i + 1 || !event->Result) {
      // A result with the wrong number or no content cannot be paired with a step, so the session
      // ends here.
      Close();
      got = ErrorResult(ErrOutOfOrderStep.Message());
    } else {
      got = ActionResponse(*event->Result, step);
      if (got.Code != 0 && event->Result->Status == "ok") {
        // The picture could not be kept: the agent must not go on.
        Close();
      } else if (got.Code == 0 && step.Operation == "shot" && i + 1 < w.Steps.size()) {
        // The agent is told that the picture was kept only when steps remain: in shot, click the
        // message follows step 1, in click, shot none is sent.
        proto::AIWorkflow saved{};
        saved.Operation = "shot-saved";
        saved.Step = event->Step;
        if (!session_->Control->Send(saved)) Close();
      }
    }
    // Only the Response part is assigned, so Step and Action set above stay.
    static_cast<Response&>(line) = std::move(got);
    const bool stop = line.Code != 0;
    if (stop) {
      r.Status = line.Status;
      r.Code = line.Code;
    }
    r.Steps.push_back(std::move(line));
    if (stop) {
      // The failed step already has its line. If step 2 of 4 fails, i becomes 2 and steps 3 and 4
      // are added as skipped.
      ++i;
      break;
    }
  }
  // 6.
  for (; i < w.Steps.size(); ++i) r.Steps.push_back(skippedStep(i, w.Steps[i].Operation));
  return r;
}

}  // namespace quarn::remote_client_ai
