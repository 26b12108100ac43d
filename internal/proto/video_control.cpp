/*
 * Turns each video control message into payload bytes and back, and joins the pieces of a split
 * VideoFrame. The binary messages read their fields in the order they were written and check them
 * once, after the last read; the JSON ones go through their field tables. Where both directions
 * share a rule, an encoder refuses what the peer's decoder would reject. VideoParts is the only
 * code here that keeps state between calls: it gathers pieces in order and hands the joined bytes
 * to VideoFrame::Decode.
 */
#include "internal/proto/video_control.h"

#include "internal/base/text.h"
#include "internal/proto/frame.h"
#include "internal/proto/kinds.h"
#include "internal/proto/span_payload_internal.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace json = base::json;

std::string_view String(BitrateLevel l) {
  switch (l) {
    case BitrateLevel::kMedium:
      return "Medium";
    case BitrateLevel::kLow:
      return "Low";
    default:
      return "High";
  }
}

std::uint32_t Kbps(BitrateLevel l) {
  switch (l) {
    case BitrateLevel::kMedium:
      return 3500;
    case BitrateLevel::kLow:
      return 1000;
    default:
      return 7000;
  }
}

// --- VideoMode ---------------------------------------------------------------

base::Result<base::Bytes> VideoMode::EncodePayload() const {
  // The enum can hold any byte through a cast, so 3 is possible and is refused here as in Decode.
  if (static_cast<std::uint8_t>(Bitrate) > 2) return base::Fail(ErrInvalidVideoMode);
  // 11 bytes: 8 for RequestID and one for each of the other three fields.
  WireWriter w(11);
  w.U64(RequestID);
  w.Bool(HQ);
  w.U8(static_cast<std::uint8_t>(Bitrate));
  w.Bool(Exact);
  return w.Take();
}

base::Result<VideoMode> VideoMode::Decode(const base::Blob& payload) {
  WireReader r(payload);
  VideoMode m;
  m.RequestID = r.U64();
  // The flags are read as plain bytes, not as bools, so that a value such as 2 can be refused
  // below.
  std::uint8_t hq = r.U8();
  std::uint8_t bitrate = r.U8();
  std::uint8_t exact = r.U8();
  // Done answers for all the reads above: a payload of 10 bytes fails here, before a field is
  // used.
  if (!r.Done() || hq > 1 || bitrate > 2 || exact > 1) return base::Fail(ErrInvalidVideoMode);
  m.HQ = hq == 1;
  m.Bitrate = static_cast<BitrateLevel>(bitrate);
  m.Exact = exact == 1;
  return m;
}

// --- VideoConfig -------------------------------------------------------------

base::Result<base::Bytes> VideoConfig::EncodePayload() const {
  // The limits count bytes, not characters, and come before the JSON is built, so a broken field
  // rule is reported ahead of the total size.
  if (Stream > 1 || EncoderName.size() > 65535 || Conversion.size() > 256 ||
      !base::text::ValidUTF8(Conversion) || HQReason.size() > 1024 || ExactReason.size() > 1024) {
    return base::Fail(ErrInvalidVideoConfig);
  }
  std::string text = json::Encode(*this);
  // Passing the field rules is not enough: an EncoderName of 20000 bytes is within its 65535 but
  // makes the text exceed 16384.
  if (text.size() > kMaxSize) return base::Fail(ErrVideoConfigTooLarge);
  return base::Bytes(text.begin(), text.end());
}

base::Result<VideoConfig> VideoConfig::Decode(const base::Blob& payload) {
  std::string_view text = payload.Text();
  // UTF-8 is checked before parsing because the JSON reader replaces stray bytes instead of
  // failing.
  if (text.size() > kMaxSize || !base::text::ValidUTF8(text)) {
    return base::Fail(ErrInvalidVideoConfig);
  }
  // The first value's own faults (bad JSON, unknown keys) are reported
  // before anything that follows it.
  auto whole = json::Parse(text, /*refuse_trailing=*/true);
  // Only the trailing-data error earns a second parse; any other parse error is the first value's
  // own and is returned as it is.
  bool trailing = !whole && base::Is(whole.error(), json::ErrTrailingData);
  auto first = trailing ? json::Parse(text, /*refuse_trailing=*/false) : std::move(whole);
  if (!first) return base::Fail(first.error());
  VideoConfig c;
  // This must run before the trailing check: {"Unknown":1} {} reports the unknown key, not the
  // trailing object.
  QUARN_RETURN_IF_ERROR(json::FromValue(*first, c, json::Unknown::kRefuse));
  if (trailing) return base::Fail(ErrTrailingConfig);
  // Encoding again applies the field limits to what was read; the bytes are dropped and only the
  // error counts.
  QUARN_RETURN_IF_ERROR(c.EncodePayload());
  return c;
}

// --- VideoTelemetry ----------------------------------------------------------

base::Result<base::Bytes> VideoTelemetry::EncodePayload() const {
  std::string text = json::Encode(*this);
  return base::Bytes(text.begin(), text.end());
}

base::Result<VideoTelemetry> VideoTelemetry::Decode(const base::Blob& payload) {
  // The size is tested before parsing, so 2049 blanks give this error and not a JSON one.
  if (payload.size() > kMaxSize) return base::Fail(ErrTelemetryTooLarge);
  return json::Decode<VideoTelemetry>(payload.Text());
}

// --- CaptureStamp ------------------------------------------------------------

base::Result<base::Bytes> CaptureStamp::EncodePayload() const {
  if (Seq == 0 || QPC <= 0) return base::Fail(ErrInvalidCaptureStamp);
  WireWriter w(16);
  w.U64(Seq);
  w.I64(QPC);
  return w.Take();
}

base::Result<CaptureStamp> CaptureStamp::Decode(const base::Blob& payload) {
  WireReader r(payload);
  CaptureStamp s;
  s.Seq = r.U64();
  s.QPC = r.I64();
  // Zero and negative QPC are refused in both directions, as is Seq 0.
  if (!r.Done() || s.Seq == 0 || s.QPC <= 0) return base::Fail(ErrInvalidCaptureStamp);
  return s;
}

// --- ExactTile ---------------------------------------------------------------

base::Result<base::Bytes> ExactTile::EncodePayload() const {
  // The grid bounds are the reader's check: a sender may not know the grid.
  if (W == 0 || H == 0 || Data.empty() || Data.size() > kMaxData || Seq == 0 || Kind > kJPEG) {
    return base::Fail(ErrInvalidExactTile);
  }
  // The head is 37 bytes: three U64 (24), four U16 (8), Kind (1) and Left (4).
  WireWriter w(kHeadSize + Data.size());
  w.U64(Generation);
  w.U64(SourceSeq);
  w.U64(Seq);
  w.U16(X);
  w.U16(Y);
  w.U16(W);
  w.U16(H);
  w.U8(Kind);
  w.U32(Left);
  w.Raw(Data.View());
  return w.Take();
}

base::Result<ExactTile> ExactTile::Decode(const base::Blob& payload) {
  // A payload of exactly 37 bytes has no image and fails too, so past this line the head is
  // complete and Data is not empty.
  if (payload.size() <= kHeadSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  ExactTile t;
  t.Generation = r.U64();
  t.SourceSeq = r.U64();
  t.Seq = r.U64();
  t.X = r.U16();
  t.Y = r.U16();
  t.W = r.U16();
  t.H = r.U16();
  t.Kind = r.U8();
  t.Left = r.U32();
  t.Data = r.Rest();
  // The sums are made in 32 bits. X 250 with W 6 gives 256 and fits; W 7 gives 257 and is refused.
  if (t.W == 0 || t.H == 0 || t.Seq == 0 || t.Kind > kJPEG ||
      std::uint32_t{t.X} + t.W > kGridCells || std::uint32_t{t.Y} + t.H > kGridCells ||
      t.Left > kMaxLeft || t.Data.size() > kMaxData) {
    return base::Fail(ErrInvalidExactTile);
  }
  return t;
}

// --- ExactClear --------------------------------------------------------------

base::Result<base::Bytes> ExactClear::EncodePayload() const {
  if (Cells.empty() || Cells.size() > kMaxCells) return base::Fail(ErrInvalidExactClear);
  WireWriter w(kHeadSize + Cells.size());
  w.U64(Generation);
  w.U64(SourceSeq);
  w.Raw(Cells.View());
  return w.Take();
}

base::Result<ExactClear> ExactClear::Decode(const base::Blob& payload) {
  // Equal length is refused as well: 16 bytes are a head without cells.
  if (payload.size() <= kHeadSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  ExactClear c;
  c.Generation = r.U64();
  c.SourceSeq = r.U64();
  c.Cells = r.Rest();
  if (c.Cells.size() > kMaxCells) return base::Fail(ErrInvalidExactClear);
  return c;
}

// --- ExactAck ----------------------------------------------------------------

base::Result<base::Bytes> ExactAck::EncodePayload() const { return encodeVia(*this); }

// Field order must match Decode; the result is the count of bytes written, or the error of a span
// that is too small.
base::Result<std::size_t> ExactAck::EncodePayloadTo(std::span<std::uint8_t> out) const {
  SpanWriter w(out);
  w.U64(Generation);
  w.U64(Seq);
  return written(w);
}

base::Result<ExactAck> ExactAck::Decode(const base::Blob& payload) {
  WireReader r(payload);
  ExactAck a;
  a.Generation = r.U64();
  a.Seq = r.U64();
  // Only the length is checked; zero values are accepted.
  if (!r.Done()) return base::Fail(ErrInvalidExactAck);
  return a;
}

// --- VideoPart ---------------------------------------------------------------

namespace {

bool partFits(std::uint32_t offset, std::size_t len, std::uint32_t total) {
  // The sum is made in 64 bits: offset 0xFFFFFFFF with one byte would wrap to 0 in 32 bits and
  // seem to fit.
  return total <= kMaxPayload && std::uint64_t{offset} + len <= total;
}

}  // namespace

base::Result<base::Bytes> VideoPart::EncodePayload() const {
  if (Data.empty() || Data.size() > kMaxData || !partFits(Offset, Data.size(), Total)) {
    return base::Fail(ErrInvalidVideoPart);
  }
  WireWriter w(kHeadSize + Data.size());
  w.U64(Generation);
  w.U64(Seq);
  w.U32(Offset);
  w.U32(Total);
  w.Raw(Data.View());
  return w.Take();
}

base::Result<VideoPart> VideoPart::Decode(const base::Blob& payload) {
  // 24 bytes are the head alone (8 + 8 + 4 + 4), so Data holds at least one byte below.
  if (payload.size() <= kHeadSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  VideoPart p;
  p.Generation = r.U64();
  p.Seq = r.U64();
  p.Offset = r.U32();
  p.Total = r.U32();
  p.Data = r.Rest();
  if (p.Data.size() > kMaxData || !partFits(p.Offset, p.Data.size(), p.Total)) {
    return base::Fail(ErrInvalidVideoPart);
  }
  return p;
}

// --- VideoParts --------------------------------------------------------------

base::Result<std::optional<VideoFrame>> VideoParts::Add(const VideoPart& part) {
  // Pieces from the wire were checked by their decoder; one built in memory
  // must not make us reserve or collect more than a frame can hold.
  if (part.Data.empty() || part.Data.size() > VideoPart::kMaxData ||
      !partFits(part.Offset, part.Data.size(), part.Total)) {
    return base::Fail(ErrInvalidVideoPart);
  }
  if (part.Offset == 0) {
    generation_ = part.Generation;
    seq_ = part.Seq;
    total_ = part.Total;
    collected_ = base::Bytes();
    // Room for the whole frame is taken at once; the check above keeps total_ within kMaxPayload.
    collected_.reserve(total_);
    active_ = true;
  } else if (!active_ || part.Generation != generation_ || part.Seq != seq_ ||
             part.Total != total_ || part.Offset != collected_.size()) {
    // Nothing was changed yet, so the right piece can still follow.
    return base::Fail(ErrVideoPartOutOfOrder);
  }
  auto data = part.Data.View();
  collected_.insert(collected_.end(), data.begin(), data.end());
  // The size cannot pass total_: each piece starts at the collected size and ends within Total.
  if (collected_.size() < total_) return std::nullopt;

  // Cleared before decoding, so a frame that fails to decode also ends the collection and the next
  // piece must have offset 0.
  active_ = false;
  base::Blob payload(std::move(collected_));
  collected_ = base::Bytes();
  QUARN_ASSIGN_OR_RETURN(VideoFrame f, VideoFrame::Decode(payload));
  // The joined payload names its own generation and sequence number, which must agree with those
  // on the pieces.
  if (f.Generation != part.Generation || f.Seq != part.Seq) {
    return base::Fail(ErrVideoPartsOtherFrame);
  }
  return std::optional<VideoFrame>(std::move(f));
}

void RegisterVideoControlKinds(KindTable& t) {
  t.Add<VideoMode>();
  t.Add<VideoConfig>();
  t.Add<VideoTelemetry>();
  t.Add<CaptureStamp>();
  t.Add<ExactTile>();
  t.Add<ExactClear>();
  // ExactAck is the one message here with EncodePayloadTo, hence the other call.
  t.AddInPlace<ExactAck>();
  t.Add<VideoPart>();
}

}  // namespace quarn::proto
