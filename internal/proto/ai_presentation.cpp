#include "internal/proto/ai_presentation.h"

#include "internal/proto/json_payload_internal.h"
#include "internal/proto/kinds.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace {

enum class Gen { kAny, kNonZero, kZero };

struct OpRule {
  std::string_view Op;
  Gen Generation;
  bool Data;  // data required; otherwise none allowed
};

constexpr OpRule kOpRules[] = {
    {"show", Gen::kAny, true},      {"slide", Gen::kNonZero, true},
    {"turn", Gen::kNonZero, false}, {"view", Gen::kZero, false},
    {"play", Gen::kNonZero, false}, {"packet", Gen::kNonZero, true},
    {"audio", Gen::kNonZero, true}, {"prime", Gen::kNonZero, false},
    {"seek", Gen::kNonZero, false}, {"end", Gen::kNonZero, false},
    {"pause", Gen::kZero, false},   {"resume", Gen::kZero, false},
    {"stop", Gen::kZero, false},    {"sound", Gen::kZero, false},
    {"music", Gen::kZero, false},   {"track", Gen::kNonZero, false},
};

const OpRule* ruleOf(std::string_view op) {
  for (const OpRule& r : kOpRules) {
    if (r.Op == op) return &r;
  }
  return nullptr;
}

// A title shown on the remote screen: one line of printable text.
bool validPresentationName(std::string_view s) {
  if (s.size() > kMaxPresentationName || !base::text::ValidUTF8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    auto r = base::text::DecodeRune(s, i);
    char32_t c = r.Value;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    i += r.Size;
  }
  return true;
}

bool validSound(const AIPresentation& p) {
  return oneOf(p.Audio, {"aac", "mp3"}) && p.Rate >= 8000 && p.Rate <= 96000 && p.Channels >= 1 &&
         p.Channels <= 8;
}

}  // namespace

base::Status AIPresentation::Check() const {
  const auto invalid = [] { return base::Fail(ErrInvalidAIPresentation); };
  const std::string& op = Operation;
  const bool video = Codec != 0 || Width != 0 || Height != 0 || VisibleWidth != 0 ||
                     VisibleHeight != 0 || Rotation != 0;
  const bool sound = !Audio.empty() || Rate != 0 || Channels != 0;

  if (ID == 0 || Screen > 16 || Data.size() > kMaxPresentationData ||
      AtMicros > kMaxPresentationMicros || Volume > 100) {
    return invalid();
  }
  if ((video || Live) && op != "play") return invalid();
  if (Exact && !Live) return invalid();
  if (sound && op != "play" && op != "track") return invalid();
  if ((Keyframe || Preroll) && op != "packet") return invalid();
  if (Fade && op != "turn") return invalid();
  if (AtMicros != 0 && !oneOf(op, {"packet", "audio", "prime"})) return invalid();
  if (More) {
    if (!oneOf(op, {"packet", "show", "slide"})) return invalid();
    if (Data.size() != kMaxPresentationData) return invalid();
  }
  if ((Volume != 0 || Muted) && !oneOf(op, {"play", "sound", "track"})) return invalid();
  if (!oneOf(op, {"show", "play", "music"})) {
    if (Screen != 0) return invalid();
    if (!Name.empty() && !oneOf(op, {"slide", "view", "track"})) return invalid();
    if (Fullscreen && op != "view") return invalid();
  }
  if (op == "music" && Fullscreen) return invalid();
  if (Hidden && op != "view") return invalid();
  if (!validPresentationName(Name)) return invalid();

  const OpRule* rule = ruleOf(op);
  if (rule == nullptr) return invalid();
  if (rule->Generation == Gen::kNonZero && Generation == 0) return invalid();
  if (rule->Generation == Gen::kZero && Generation != 0) return invalid();
  if (rule->Data == Data.empty()) return invalid();

  if (op == "play") {
    if (!video && !sound) return invalid();
    if (Live || video) {
      bool ok = video && Codec >= 1 && Codec <= 3 && Width >= 1 &&
                Width <= kMaxPresentationVideoSide && Height >= 1 &&
                Height <= kMaxPresentationVideoSide && Rotation % 90 == 0 && Rotation <= 270 &&
                VisibleWidth <= Width && VisibleHeight <= Height;
      if (!ok) return invalid();
    }
    if (sound && !validSound(*this)) return invalid();
  }
  if (op == "track" && !validSound(*this)) return invalid();
  return base::Ok();
}

base::Result<base::Bytes> AIPresentation::EncodePayload() const {
  QUARN_RETURN_IF_ERROR(Check());
  std::string j = base::json::Encode(*this);
  if (j.size() > kMaxPresentationJSON) return base::Fail(ErrInvalidAIPresentationHeader);
  WireWriter w(2 + j.size() + Data.size());
  w.Text16(j);
  w.Raw(Data.View());
  return w.Take();
}

base::Result<AIPresentation> AIPresentation::Decode(const base::Blob& payload) {
  if (payload.size() < 2) return base::Fail(ErrInvalidAIPresentationPayload);
  WireReader r(payload);
  std::size_t n = r.U16();
  if (n > kMaxPresentationJSON || n > r.Remaining()) {
    return base::Fail(ErrInvalidAIPresentationPayload);
  }
  base::Blob meta = r.Bytes(n);
  QUARN_ASSIGN_OR_RETURN(AIPresentation m, decodeJSONPayload<AIPresentation>(
                                               meta.Text(), ErrInvalidAIPresentationPayload));
  m.Data = r.Rest();
  QUARN_RETURN_IF_ERROR(m.Check());
  return m;
}

base::Status AIPresentationResult::Check() const {
  bool ok = ID != 0 && Error.size() <= kMaxPresentationError && base::text::ValidUTF8(Error) &&
            (!Exact || Status == "ready") &&
            oneOf(Status, {"end", "esc", "error", "ready", "shown", "stopped", "disconnected"});
  if (!ok) return base::Fail(ErrInvalidAIPresentationResult);
  return base::Ok();
}

base::Result<base::Bytes> AIPresentationResult::EncodePayload() const {
  QUARN_RETURN_IF_ERROR(Check());
  std::string j = base::json::Encode(*this);
  return base::Bytes(j.begin(), j.end());
}

base::Result<AIPresentationResult> AIPresentationResult::Decode(const base::Blob& payload) {
  QUARN_ASSIGN_OR_RETURN(
      AIPresentationResult m,
      decodeJSONPayload<AIPresentationResult>(payload.Text(), ErrInvalidAIPresentationPayload));
  QUARN_RETURN_IF_ERROR(m.Check());
  return m;
}

void RegisterPresentationKinds(KindTable& t) {
  t.Add<AIPresentation>();
  t.Add<AIPresentationResult>();
}

}  // namespace quarn::proto
