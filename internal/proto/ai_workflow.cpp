/*
 * Checks, encodes and decodes workflow commands and the events that report on them. Both sides run
 * the same Check: encoding does so before writing anything, decoding after the message is
 * complete, so a broken message is refused whichever side made it. A command is plain JSON. An
 * event is a four-byte length, its JSON and then the PNG of its result, which is put back into the
 * result before the check.
 */
#include "internal/proto/ai_workflow.h"

#include "internal/proto/json_payload_internal.h"
#include "internal/proto/kinds.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace {

// One action of a batch. Batch steps act on whatever picture is current, so
// they name none; they are checked as requests on a picture of their own.
base::Status checkBatchStep(const AIRequest& step) {
  // These fields belong to single requests. A step that sets one of them is refused, not quietly
  // corrected.
  if (step.Screen != 0 || step.Shot || step.Wait || step.Generation != 0) {
    return base::Fail(ErrInvalidAIWorkflow);
  }
  const std::string& op = step.Operation;
  AIRequest copy = step;
  if (oneOf(op, {"key", "type", "click", "scroll"})) {
    copy.Frame = 1;
    copy.Generation = 1;
  } else if (op == "shot" || op == "wait") {
    if (step.Frame != 0) return base::Fail(ErrInvalidAIWorkflow);
    // A wait is checked under the name "shot", so it may carry no more than a shot may.
    copy.Operation = "shot";
  } else {
    return base::Fail(ErrInvalidAIWorkflow);
  }
  // The request's own error text is dropped here; a scroll of 274 steps in a batch reports an
  // invalid workflow.
  if (!copy.Validate()) return base::Fail(ErrInvalidAIWorkflow);
  return base::Ok();
}

}  // namespace

// Each operation must leave the fields it does not use at zero or empty, and an unknown operation
// falls through to the refusal at the end.
base::Status AIWorkflow::Check() const {
  const auto invalid = [] { return base::Fail(ErrInvalidAIWorkflow); };
  if (Operation == "do") {
    if (Keep != 0 || Screen != 0 || DurationMS != 0 || Step != 0) return invalid();
    if (Steps.empty() || Steps.size() > kMaxWorkflowSteps) return invalid();
    for (const AIRequest& s : Steps) QUARN_RETURN_IF_ERROR(checkBatchStep(s));
    return base::Ok();
  }
  if (Operation == "learn" || Operation == "record") {
    // Keep must be given, from 1 to 7, so a value left at 0 is refused.
    if (!Steps.empty() || Step != 0 || Screen > kMaxAIScreen || Keep < 1 || Keep > 7 ||
        DurationMS > kMaxRecordingMS) {
      return invalid();
    }
    // A learning session ends when the person stops it.
    if (Operation == "learn" && DurationMS != 0) return invalid();
    return base::Ok();
  }
  if (Operation == "shot-saved") {
    // The highest step number is one below the longest batch.
    if (Keep != 0 || Screen != 0 || DurationMS != 0 || !Steps.empty() || Step < 1 ||
        Step > kMaxWorkflowSteps - 1) {
      return invalid();
    }
    return base::Ok();
  }
  if (Operation == "record-stop") {
    if (Keep != 0 || Screen != 0 || DurationMS != 0 || Step != 0 || !Steps.empty()) {
      return invalid();
    }
    return base::Ok();
  }
  return invalid();
}

base::Result<base::Bytes> AIWorkflow::EncodePayload() const {
  QUARN_RETURN_IF_ERROR(Check());
  std::string j = base::json::Encode(*this);
  // The size is measured on the finished JSON, because escaping can make it longer than the texts
  // in it.
  if (j.size() > kMaxAIWorkflowJSON) return base::Fail(ErrAIWorkflowTooLarge);
  return base::Bytes(j.begin(), j.end());
}

base::Result<AIWorkflow> AIWorkflow::Decode(const base::Blob& payload) {
  QUARN_ASSIGN_OR_RETURN(
      AIWorkflow m, decodeJSONPayload<AIWorkflow>(payload.Text(), ErrInvalidAIWorkflowPayload));
  QUARN_RETURN_IF_ERROR(m.Check());
  return m;
}

base::Status AIWorkflowEvent::Check() const {
  const auto invalid = [] { return base::Fail(ErrInvalidAIWorkflowEvent); };
  if (Text.size() > kMaxWorkflowEventText || !base::text::ValidUTF8(Text)) return invalid();
  // Failure can be reported with the closing event only.
  if (Failed && Kind != "end") return invalid();
  if (Modifiers >= 16) return invalid();
  if (Kind == "shot") {
    // A shot has to bring a new picture, so a result without a frame or one marked unchanged is
    // refused. A step below accepts both if the result itself is valid.
    if (Step != 0 || !Result || Result->Frame == 0 || Result->Unchanged) return invalid();
    return Result->Validate();
  }
  if (Kind == "step") {
    if (Step < 1 || Step > kMaxWorkflowSteps || !Result) return invalid();
    return Result->Validate();
  }
  if (oneOf(Kind, {"start", "pause", "resume", "end", "click", "key", "typing", "window",
                   "password", "screen-text", "text-unavailable"})) {
    if (Step != 0 || Result) return invalid();
    return base::Ok();
  }
  return invalid();
}

base::Result<base::Bytes> AIWorkflowEvent::EncodePayload() const {
  QUARN_RETURN_IF_ERROR(Check());
  std::string j = base::json::Encode(*this);
  if (j.size() > kMaxWorkflowEventJSON) return base::Fail(ErrInvalidAIWorkflowEventMetadata);
  // Without a result the view is empty and the payload ends after the JSON.
  base::ByteView png = Result ? Result->PNG.View() : base::ByteView();
  WireWriter w(4 + j.size() + png.size());
  w.U32(static_cast<std::uint32_t>(j.size()));
  w.Raw(j);
  w.Raw(png);
  return w.Take();
}

base::Result<AIWorkflowEvent> AIWorkflowEvent::Decode(const base::Blob& payload) {
  if (payload.size() < 4) return base::Fail(ErrInvalidAIWorkflowPayload);
  WireReader r(payload);
  std::uint32_t n = r.U32();
  // The length is compared with the bytes present before they are read: a payload of 10 bytes
  // leaves 6, so a length of 7 is refused.
  if (n > kMaxWorkflowEventJSON || n > r.Remaining()) {
    return base::Fail(ErrInvalidAIWorkflowPayload);
  }
  base::Blob meta = r.Bytes(n);
  QUARN_ASSIGN_OR_RETURN(AIWorkflowEvent m, decodeJSONPayload<AIWorkflowEvent>(
                                                meta.Text(), ErrInvalidAIWorkflowPayload));
  if (m.Result) {
    // This must come before Check, which looks at the PNG together with the rest of the result.
    m.Result->PNG = r.Rest();
  } else if (r.Remaining() != 0) {
    return base::Fail(ErrInvalidAIWorkflowPayload);
  }
  QUARN_RETURN_IF_ERROR(m.Check());
  return m;
}

void RegisterWorkflowKinds(KindTable& t) {
  t.Add<AIWorkflow>();
  t.Add<AIWorkflowEvent>();
}

}  // namespace quarn::proto
