/*
 * Turns the core protocol messages into payload bytes and back. Each encoder writes its fields in
 * the order in which the matching Decode reads them, so the two must change together. Messages of
 * fixed size write into a caller's span through EncodePayloadTo and demand an exact length when
 * decoded; the others build a buffer sized from their contents. Where a message has rules on its
 * values, they are checked before encoding and again after decoding. RegisterCoreKinds enters all
 * the types in the kind table.
 */
#include "internal/proto/core_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/base/text.h"
#include "internal/proto/frame.h"
#include "internal/proto/kinds.h"
#include "internal/proto/span_payload_internal.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace {

const base::Error kErrSessionKind{"proto: invalid session kind"};
const base::Error kErrMachineMetadata{"proto: invalid machine metadata"};
const base::Error kErrTooManyCodecs{"proto: too many codecs in Hello"};
const base::Error kErrHelloStringTooLong{"proto: string too long in Hello"};
const base::Error kErrHelloText{"proto: invalid text in Hello"};
const base::Error kErrStatusTooLong{"proto: status text too long"};
const base::Error kErrVirtualKey{"proto: invalid virtual key"};
const base::Error kErrKeyEvent{"proto: invalid key event"};
const base::Error kErrTextTooLong{"proto: text payload too long"};
const base::Error kErrTextUTF8{"proto: invalid UTF-8 text"};
const base::Error kErrPointerEvent{"proto: invalid pointer event"};
const base::Error kErrAckFlags{"invalid acknowledgement flags/stream"};

// The largest length a 16-bit length field can hold, 65535.
constexpr std::size_t kMaxText16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMaxDescriptionRunes = 100;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// W is a WireWriter or a SpanWriter.
template <class W>
void writePrefix(const VideoFrame& f, W& w) {
  // The fields take 8 + 8 + 1 + 4 + 8 + 8 + 1 = 38 bytes. Both EncodePayload and EncodeFrameHead
  // write them through here, so the two forms of a frame cannot drift apart; VideoFrame::Decode
  // reads the same order.
  w.U64(f.Seq);
  w.U64(f.TimestampUs);
  w.Bool(f.Keyframe);
  w.U32(f.CaptureToSendUs);
  w.U64(f.Generation);
  w.U64(f.SourceSeq);
  w.U8(f.Stream);
}

bool validKey(std::uint16_t vk) { return vk >= Key::kMinVirtualKey && vk <= Key::kMaxVirtualKey; }

// Checks that the three values fit together. A move must name no button, while a press or release
// must name one of the buttons 1 to 5. Decode casts raw bytes to the enums, so an action outside
// the listed ones can arrive; it leaves the switch and is refused.
bool validPointer(PointerAction action, PointerButton button, std::uint8_t buttons) {
  // Values up to 31 use the low five bits only.
  if (buttons >= 32) return false;
  auto b = static_cast<std::uint8_t>(button);
  switch (action) {
    case PointerAction::kMove:
      return button == PointerButton::kNone;
    case PointerAction::kPress:
    case PointerAction::kRelease:
      return b >= 1 && b <= 5;
  }
  return false;
}

// Ping and Pong share one layout.
template <class T>
base::Result<std::size_t> encodeProbe(const T& m, std::span<std::uint8_t> out) {
  // Two 64-bit fields, 16 bytes in all, read back in this order by decodeProbe.
  SpanWriter w(out);
  w.U64(m.ID);
  w.U64(m.SentAtMicros);
  return written(w);
}

template <class T>
base::Result<T> decodeProbe(const base::Blob& payload) {
  // The length must match exactly, so a payload with extra bytes is refused as well as a short
  // one.
  if (payload.size() != T::kSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  T m;
  m.ID = r.U64();
  m.SentAtMicros = r.U64();
  return m;
}

}  // namespace

std::string String(Codec c) {
  switch (c) {
    case Codec::kAV1:
      return "av1";
    case Codec::kHEVC:
      return "hevc";
    case Codec::kH264:
      return "h264";
  }
  // Reached for values without a name, which can occur because Hello::Decode casts codec bytes
  // unchecked.
  return fmt::format("unknown({})", static_cast<unsigned>(c));
}

// The description may have up to 100 characters, counted as code points and not as bytes. The ID
// may be empty; otherwise it is three lowercase hex digits, a dash and three more, as in
// "3fa-09c". "3FA-09c" fails because of its capitals.
bool ValidMachineMetadata(std::string_view quarn_id, std::string_view description) {
  if (!ValidHelloText(description) || base::text::RuneCount(description) > kMaxDescriptionRunes) {
    return false;
  }
  if (quarn_id.empty()) return true;
  if (quarn_id.size() != 7 || quarn_id[3] != '-') return false;
  for (std::size_t i = 0; i < quarn_id.size(); ++i) {
    if (i != 3 && !isLowerHex(quarn_id[i])) return false;
  }
  return true;
}

// Hello --------------------------------------------------------------------

base::Result<base::Bytes> Hello::EncodePayload() const {
  if (static_cast<std::uint8_t>(Kind) > 2) return base::Fail(kErrSessionKind);
  if (!ValidMachineMetadata(QuarnID, Description)) return base::Fail(kErrMachineMetadata);
  // The count travels in a single byte, so 256 codecs would be written as 0 and the codec bytes
  // would be read as the next fields.
  if (Codecs.size() > 255) return base::Fail(kErrTooManyCodecs);
  // Only these two strings need a length check for their 16-bit length fields. The metadata check
  // above has already limited the ID to 7 bytes and the description to 100 characters.
  if (Hostname.size() > kMaxText16 || Username.size() > kMaxText16) {
    return base::Fail(kErrHelloStringTooLong);
  }
  if (!ValidHelloText(Hostname) || !ValidHelloText(Username)) return base::Fail(kErrHelloText);

  WireWriter w(kMinSize + Codecs.size() + Hostname.size() + Username.size() + QuarnID.size() +
               Description.size());
  w.U8(static_cast<std::uint8_t>(Role));
  w.U8(static_cast<std::uint8_t>(Codecs.size()));
  for (Codec c : Codecs) w.U8(static_cast<std::uint8_t>(c));
  w.Text16(Hostname);
  w.Text16(Username);
  w.Raw(base::ByteView(SessionID));
  w.Text16(QuarnID);
  w.Text16(Description);
  w.U8(static_cast<std::uint8_t>(Kind));
  return w.Take();
}

// Reads the whole layout first and judges it afterwards. The codec count decides where the
// hostname starts, so the fields have to be read strictly in the order in which EncodePayload
// writes them.
base::Result<Hello> Hello::Decode(const base::Blob& payload) {
  WireReader r(payload);
  Hello h;
  h.Role = ChannelRole{r.U8()};
  std::size_t n = r.U8();
  base::Blob codecs = r.Bytes(n);
  h.Hostname = r.Text16();
  h.Username = r.Text16();
  base::Blob id = r.Bytes(h.SessionID.size());
  h.QuarnID = r.Text16();
  h.Description = r.Text16();
  h.Kind = SessionKind{r.U8()};
  // One check covers all the reads above. It has to come before the values are copied and checked,
  // since a short payload would otherwise be reported as a bad kind or bad text.
  if (!r.Done()) return base::Fail(base::ErrUnexpectedEOF);

  for (std::uint8_t c : codecs.View()) h.Codecs.push_back(Codec{c});
  std::copy(id.View().begin(), id.View().end(), h.SessionID.begin());
  if (static_cast<std::uint8_t>(h.Kind) > 2) return base::Fail(kErrSessionKind);
  if (!ValidMachineMetadata(h.QuarnID, h.Description)) return base::Fail(kErrMachineMetadata);
  if (!ValidHelloText(h.Hostname) || !ValidHelloText(h.Username)) return base::Fail(kErrHelloText);
  return h;
}

// VideoFrame ---------------------------------------------------------------

base::Result<base::Bytes> VideoFrame::EncodePayload() const {
  if (Stream > 1) return base::Fail(ErrInvalidStream);
  WireWriter w(kPrefixSize + Data.size());
  writePrefix(*this, w);
  w.Raw(Data.View());
  return w.Take();
}

// Builds the complete frame in one buffer: header, prefix, then the data. EncodeFrameHead does the
// checks, so an error there ends the call before anything is allocated for the frame.
base::Result<base::Bytes> VideoFrame::EncodeFrame() const {
  QUARN_ASSIGN_OR_RETURN(const auto head, EncodeFrameHead());
  const base::ByteView data = Data.View();
  base::Bytes frame;
  frame.reserve(head.size() + data.size());
  frame.insert(frame.end(), head.begin(), head.end());
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

// EncodeFrameHead fills its array with the header followed by the prefix, so a change to either
// size must reach the array size too.
static_assert(VideoFrame::kFrameHeadSize == kHeaderSize + VideoFrame::kPrefixSize);

// Yields everything that precedes the data in a frame, without touching the data itself. A caller
// can write this head and then Data, and gets the same bytes as EncodeFrame.
base::Result<std::array<std::uint8_t, VideoFrame::kFrameHeadSize>> VideoFrame::EncodeFrameHead()
    const {
  if (Stream > 1) return base::Fail(ErrInvalidStream);
  // The length field counts prefix and data but not the header. The sum is made in 64 bits and
  // compared with the limit before it is narrowed to 32 bits below.
  std::uint64_t n = kPrefixSize + static_cast<std::uint64_t>(Data.size());
  if (n > kMaxPayload) {
    return base::Fail(base::Errorf("proto: payload size {} exceeds maximum {}", n, kMaxPayload));
  }
  // The array starts uninitialised, so the writes below have to fill all of it.
  std::array<std::uint8_t, kFrameHeadSize> head;
  SpanWriter w(head);
  w.U8(kProtocolVersion);
  w.U8(kType);
  w.U32(static_cast<std::uint32_t>(n));
  writePrefix(*this, w);
  return head;
}

base::Result<VideoFrame> VideoFrame::Decode(const base::Blob& payload) {
  // Only a minimum, because the data takes whatever follows the prefix and may be empty.
  if (payload.size() < kPrefixSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  VideoFrame f;
  f.Seq = r.U64();
  f.TimestampUs = r.U64();
  // Kept as a raw byte so that values above 1 can be refused below instead of being read as true.
  std::uint8_t key = r.U8();
  f.CaptureToSendUs = r.U32();
  f.Generation = r.U64();
  f.SourceSeq = r.U64();
  f.Stream = r.U8();
  if (key > 1 || f.Stream > 1) return base::Fail(ErrInvalidStream);
  f.Keyframe = key == 1;
  f.Data = r.Rest();
  return f;
}

// CursorShape --------------------------------------------------------------

namespace {

// Shared by the encoder and CursorHash. Changing the order or width of a field here changes the
// hash of every shape as well as the payload.
void writeShapeFields(const CursorShape& s, WireWriter& w) {
  w.U8(static_cast<std::uint8_t>(s.Format));
  w.U16(s.HotspotX);
  w.U16(s.HotspotY);
  w.U16(s.Width);
  w.U16(s.Height);
  w.U16(s.Pitch);
}

}  // namespace

base::Result<base::Bytes> CursorShape::EncodePayload() const {
  WireWriter w(kHeadSize + Data.size());
  w.U64(Hash);
  writeShapeFields(*this, w);
  w.Raw(Data.View());
  return w.Take();
}

base::Result<CursorShape> CursorShape::Decode(const base::Blob& payload) {
  if (payload.size() < kHeadSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  CursorShape s;
  s.Hash = r.U64();
  s.Format = CursorFormat{r.U8()};
  s.HotspotX = r.U16();
  s.HotspotY = r.U16();
  s.Width = r.U16();
  s.Height = r.U16();
  s.Pitch = r.U16();
  s.Data = r.Rest();
  return s;
}

// Computes a 64-bit FNV-1a hash over the shape's 11 bytes of fields and then its data. The Hash
// member is left out, so storing the result in the shape does not change what a second call
// returns.
std::uint64_t CursorHash(const CursorShape& shape) {
  constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h = kOffsetBasis;
  auto add = [&h](base::ByteView bytes) {
    for (std::uint8_t b : bytes) {
      // FNV-1a mixes the byte in before it multiplies; the reverse order gives other hashes. The
      // product wraps modulo 2^64, which is well defined for unsigned values.
      h ^= b;
      h *= kPrime;
    }
  };
  WireWriter fields(CursorShape::kHeadSize);
  writeShapeFields(shape, fields);
  add(fields.Take());
  add(shape.Data.View());
  return h;
}

// CursorPos ----------------------------------------------------------------

base::Result<base::Bytes> CursorPos::EncodePayload() const { return encodeVia(*this); }

base::Result<std::size_t> CursorPos::EncodePayloadTo(std::span<std::uint8_t> out) const {
  SpanWriter w(out);
  // The layout is 8 + 1 + 4 + 4 + 8 = 25 bytes.
  w.U64(TimestampUs);
  w.Bool(Visible);
  w.I32(X);
  w.I32(Y);
  w.U64(ShapeHash);
  return written(w);
}

base::Result<CursorPos> CursorPos::Decode(const base::Blob& payload) {
  if (payload.size() != kSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  CursorPos p;
  p.TimestampUs = r.U64();
  p.Visible = r.U8() != 0;  // any non-zero byte shows the cursor
  p.X = r.I32();
  p.Y = r.I32();
  p.ShapeHash = r.U64();
  return p;
}

// Key ----------------------------------------------------------------------

base::Result<base::Bytes> Key::EncodePayload() const { return encodeVia(*this); }

base::Result<std::size_t> Key::EncodePayloadTo(std::span<std::uint8_t> out) const {
  if (!validKey(VirtualKey)) return base::Fail(kErrVirtualKey);
  SpanWriter w(out);
  w.U16(VirtualKey);
  w.U16(ScanCode);
  w.Bool(Down);
  w.Bool(Extended);
  return written(w);
}

base::Result<Key> Key::Decode(const base::Blob& payload) {
  if (payload.size() != kSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  Key k;
  k.VirtualKey = r.U16();
  k.ScanCode = r.U16();
  std::uint8_t down = r.U8();
  std::uint8_t extended = r.U8();
  // Stricter than CursorPos: a flag byte of 2 is an error here, not another way to say true.
  if (!validKey(k.VirtualKey) || down > 1 || extended > 1) return base::Fail(kErrKeyEvent);
  k.Down = down == 1;
  k.Extended = extended == 1;
  return k;
}

// Text ---------------------------------------------------------------------

base::Result<base::Bytes> Text::EncodePayload() const {
  if (Text.size() > kMaxBytes || !base::text::ValidUTF8(Text)) return base::Fail(kErrTextTooLong);
  // The 2 is for the length field in front of the text.
  WireWriter w(2 + Text.size());
  w.Text16(Text);
  return w.Take();
}

base::Result<proto::Text> Text::Decode(const base::Blob& payload) {
  WireReader r(payload);
  // Inside this function plain Text means the string member, which hides the type of the same
  // name, so the type is written with its namespace.
  proto::Text t;
  t.Text = r.Text16();
  if (!r.Done()) return base::Fail(base::ErrUnexpectedEOF);
  if (t.Text.size() > kMaxBytes || !base::text::ValidUTF8(t.Text)) return base::Fail(kErrTextUTF8);
  return t;
}

// Pointer ------------------------------------------------------------------

base::Result<base::Bytes> Pointer::EncodePayload() const { return encodeVia(*this); }

base::Result<std::size_t> Pointer::EncodePayloadTo(std::span<std::uint8_t> out) const {
  // Checked before the writer is created, so a refused event leaves the caller's span untouched.
  if (!validPointer(Action, Button, Buttons)) return base::Fail(kErrPointerEvent);
  SpanWriter w(out);
  w.U8(static_cast<std::uint8_t>(Action));
  w.U8(static_cast<std::uint8_t>(Button));
  w.I32(X);
  w.I32(Y);
  w.U8(Buttons);
  w.U64(Generation);
  return written(w);
}

base::Result<Pointer> Pointer::Decode(const base::Blob& payload) {
  if (payload.size() != kSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  Pointer p;
  p.Action = PointerAction{r.U8()};
  p.Button = PointerButton{r.U8()};
  p.X = r.I32();
  p.Y = r.I32();
  p.Buttons = r.U8();
  p.Generation = r.U64();
  // The enums were cast from raw bytes above and mean nothing until this check passes. A press
  // with button 0 or a move with button 1 ends here.
  if (!validPointer(p.Action, p.Button, p.Buttons)) return base::Fail(kErrPointerEvent);
  return p;
}

// Wheel --------------------------------------------------------------------

base::Result<base::Bytes> Wheel::EncodePayload() const { return encodeVia(*this); }

// Any position and delta can be sent, negative ones included, so there is no value check on either
// side. The fields take 4 + 4 + 2 + 2 + 8 = 20 bytes.
base::Result<std::size_t> Wheel::EncodePayloadTo(std::span<std::uint8_t> out) const {
  SpanWriter w(out);
  w.I32(X);
  w.I32(Y);
  w.I16(DeltaX);
  w.I16(DeltaY);
  w.U64(Generation);
  return written(w);
}

base::Result<Wheel> Wheel::Decode(const base::Blob& payload) {
  if (payload.size() != kSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  Wheel m;
  m.X = r.I32();
  m.Y = r.I32();
  m.DeltaX = r.I16();
  m.DeltaY = r.I16();
  m.Generation = r.U64();
  return m;
}

// KeyframeReq --------------------------------------------------------------

base::Result<base::Bytes> KeyframeReq::EncodePayload() const { return encodeVia(*this); }

base::Result<std::size_t> KeyframeReq::EncodePayloadTo(std::span<std::uint8_t> out) const {
  // Streams are numbered 0 and 1, the same range that VideoFrame accepts.
  if (Stream > 1) return base::Fail(ErrInvalidStream);
  SpanWriter w(out);
  w.U64(AckSeq);
  w.Bool(ForceKeyframe);
  w.U64(Generation);
  w.U8(Stream);
  return written(w);
}

base::Result<KeyframeReq> KeyframeReq::Decode(const base::Blob& payload) {
  if (payload.size() != kSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  KeyframeReq k;
  k.AckSeq = r.U64();
  std::uint8_t force = r.U8();
  k.Generation = r.U64();
  k.Stream = r.U8();
  // Both bytes share one error, so it does not tell which of them was out of range.
  if (force > 1 || k.Stream > 1) return base::Fail(kErrAckFlags);
  k.ForceKeyframe = force == 1;
  return k;
}

// Ping, Pong ---------------------------------------------------------------

base::Result<base::Bytes> Ping::EncodePayload() const { return encodeVia(*this); }
base::Result<std::size_t> Ping::EncodePayloadTo(std::span<std::uint8_t> out) const {
  return encodeProbe(*this, out);
}
base::Result<Ping> Ping::Decode(const base::Blob& payload) { return decodeProbe<Ping>(payload); }
base::Result<base::Bytes> Pong::EncodePayload() const { return encodeVia(*this); }
base::Result<std::size_t> Pong::EncodePayloadTo(std::span<std::uint8_t> out) const {
  return encodeProbe(*this, out);
}
base::Result<Pong> Pong::Decode(const base::Blob& payload) { return decodeProbe<Pong>(payload); }

// Status -------------------------------------------------------------------

base::Result<base::Bytes> Status::EncodePayload() const {
  if (Text.size() > kMaxText16) return base::Fail(kErrStatusTooLong);
  // One byte of code and two bytes of text length come before the text.
  WireWriter w(3 + Text.size());
  w.U8(Code);
  w.Text16(Text);
  return w.Take();
}

base::Result<Status> Status::Decode(const base::Blob& payload) {
  WireReader r(payload);
  Status s;
  s.Code = r.U8();
  s.Text = r.Text16();
  // Refuses a text cut short, and also bytes left over after it.
  if (!r.Done()) return base::Fail(base::ErrUnexpectedEOF);
  return s;
}

// The types with an EncodePayloadTo go in through AddInPlace, the others through Add. A new
// message has to be added here in the form that matches its encoder.
void RegisterCoreKinds(KindTable& t) {
  t.Add<Hello>();
  t.Add<VideoFrame>();
  t.Add<CursorShape>();
  t.AddInPlace<CursorPos>();
  t.AddInPlace<Key>();
  t.Add<Text>();
  t.AddInPlace<Pointer>();
  t.AddInPlace<Wheel>();
  t.AddInPlace<KeyframeReq>();
  t.AddInPlace<Ping>();
  t.AddInPlace<Pong>();
  t.Add<Status>();
}

}  // namespace quarn::proto
