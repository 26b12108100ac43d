#include "internal/proto/ai.h"

#include "internal/proto/assist.h"
#include "internal/proto/json_payload_internal.h"
#include "internal/proto/kinds.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace {

// Shift, control, alt and the Windows key: the only keys allowed before the
// main key of a chord.
bool isModifierKey(std::uint16_t k) { return k == 16 || k == 17 || k == 18 || k == 91; }

base::Status checkKeys(const std::vector<std::uint16_t>& keys) {
  if (keys.size() > kMaxAIKeys) return base::Fail(ErrInvalidAIOperation);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] < 7 || keys[i] > 254) return base::Fail(ErrInvalidAIOperation);
    if (i + 1 < keys.size() && !isModifierKey(keys[i])) return base::Fail(ErrInvalidAIOperation);
  }
  return base::Ok();
}

}  // namespace

base::Status AIRequest::Validate() const {
  const auto invalid = [] { return base::Fail(ErrInvalidAIOperation); };
  const std::string& op = Operation;
  if (Text.size() > kMaxAIText || !utf8NoNul(Text)) return invalid();
  if (Screen > kMaxAIScreen) return invalid();
  if ((Frame == 0) != (Generation == 0)) return invalid();
  if (Screen != 0 && op != "shot") return invalid();
  if (Wait && !oneOf(op, {"click", "scroll", "type", "key"})) return invalid();
  if (Shot && !oneOf(op, {"click", "scroll", "type", "key", "ask"})) return invalid();
  if ((X != 0 || Y != 0) && !oneOf(op, {"ask", "click", "point", "scroll"})) return invalid();
  if (!Button.empty() && op != "click") return invalid();
  if ((!Direction.empty() || Steps != 0) && op != "scroll") return invalid();
  if (Keys.empty() == (op == "key")) return invalid();
  if (Text.empty() == oneOf(op, {"type", "ask"})) return invalid();

  const auto need_frame = [&]() -> base::Status {
    if (Frame == 0) return invalid();
    return base::Ok();
  };
  if (op == "shot" || op == "clear") return base::Ok();
  if (op == "type" || op == "point") return need_frame();
  if (op == "ask") {
    if (!ValidBubbleText(Text)) return invalid();
    return need_frame();
  }
  if (op == "key") {
    QUARN_RETURN_IF_ERROR(checkKeys(Keys));
    return need_frame();
  }
  if (op == "click") {
    if (!oneOf(Button, {"", "left", "middle", "right"})) return base::Fail(ErrClickButton);
    return need_frame();
  }
  if (op == "scroll") {
    if (!oneOf(Direction, {"up", "down", "left", "right"})) return base::Fail(ErrScrollDirection);
    if (Steps < 1 || Steps > kMaxScrollSteps) return base::Fail(ErrScrollSteps);
    return need_frame();
  }
  return invalid();
}

base::Result<base::Bytes> AIRequest::EncodePayload() const {
  QUARN_RETURN_IF_ERROR(Validate());
  std::string j = base::json::Encode(*this);
  return base::Bytes(j.begin(), j.end());
}

base::Result<AIRequest> AIRequest::Decode(const base::Blob& payload) {
  QUARN_ASSIGN_OR_RETURN(AIRequest r,
                         decodeJSONPayload<AIRequest>(payload.Text(), ErrInvalidAIRequest));
  QUARN_RETURN_IF_ERROR(r.Validate());
  return r;
}

base::Status AIResult::Validate() const {
  if (!oneOf(Status, {"ok", "esc", "error", "space", "timeout", "disconnected"})) {
    return base::Fail(ErrAIResultStatus);
  }
  if (Error.size() > kMaxAIError || !base::text::ValidUTF8(Error) || PNG.size() > kMaxAIPNG ||
      Screen > kMaxAIScreen) {
    return base::Fail(ErrAIResultLimits);
  }
  if (Frame != 0) {
    bool ok = Generation != 0 && Width != 0 && Height != 0 && NativeWidth != 0 &&
              NativeHeight != 0 && Screen != 0 && Width <= kMaxAIPictureWidth &&
              Height <= kMaxAIPictureHeight && NativeWidth >= Width && NativeHeight >= Height &&
              Unchanged == PNG.empty();
    if (!ok) return base::Fail(ErrInvalidAIPicture);
    return base::Ok();
  }
  bool empty = Generation == 0 && Width == 0 && Height == 0 && NativeWidth == 0 &&
               NativeHeight == 0 && Screen == 0 && !Unchanged && PNG.empty();
  if (!empty) return base::Fail(ErrAIPictureNoFrame);
  return base::Ok();
}

base::Result<base::Bytes> AIResult::EncodePayload() const {
  QUARN_RETURN_IF_ERROR(Validate());
  std::string j = base::json::Encode(*this);
  if (j.size() > kMaxAIResultJSON) return base::Fail(ErrInvalidAIResultMetadata);
  WireWriter w(2 + j.size() + PNG.size());
  w.Text16(j);
  w.Raw(PNG.View());
  return w.Take();
}

base::Result<AIResult> AIResult::Decode(const base::Blob& payload) {
  if (payload.size() < 2) return base::Fail(ErrMissingAIResultMetadata);
  WireReader r(payload);
  std::size_t n = r.U16();
  if (n > kMaxAIResultJSON || n > r.Remaining()) return base::Fail(ErrInvalidAIResultMetadata);
  base::Blob meta = r.Bytes(n);
  QUARN_ASSIGN_OR_RETURN(AIResult m,
                         decodeJSONPayload<AIResult>(meta.Text(), ErrInvalidAIResultMetadata));
  m.PNG = r.Rest();
  QUARN_RETURN_IF_ERROR(m.Validate());
  return m;
}

base::Status ShellExec::Validate() const {
  if (Command.empty() || Command.size() > kMaxShellCommand || !utf8NoNul(Command)) {
    return base::Fail(ErrInvalidShellCommand);
  }
  return base::Ok();
}

base::Result<base::Bytes> ShellExec::EncodePayload() const {
  QUARN_RETURN_IF_ERROR(Validate());
  return base::Bytes(Command.begin(), Command.end());
}

base::Result<ShellExec> ShellExec::Decode(const base::Blob& payload) {
  ShellExec m;
  m.Command = std::string(payload.Text());
  QUARN_RETURN_IF_ERROR(m.Validate());
  return m;
}

void RegisterAIKinds(KindTable& t) {
  t.Add<AIRequest>();
  t.Add<AIResult>();
  t.Add<ShellExec>();
}

}  // namespace quarn::proto
