/*
 * Turns fourteen small session messages into payload bytes and back, refusing bad values in both
 * directions. An encoder checks whatever rules its fields have and then writes them; a decoder
 * demands an exact length, reads the fields in the same order and applies the same value rules.
 * Kinds made of bools share encodeBools and decodeBools, and the three kinds with a text share
 * encodeState and decodeState, which leave the text rules to the kind. RegisterInputKinds enters
 * the types in a KindTable.
 */
#include "internal/proto/input_messages.h"

#include <array>
#include <utility>

#include "internal/base/text.h"
#include "internal/proto/kinds.h"
#include "internal/proto/span_payload_internal.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace {

// The tests compare these texts literally, so a rewording has to be made in both places.
const base::Error kErrSecureAttention{"proto: invalid secure-attention payload"};
const base::Error kErrAdminRights{"proto: invalid admin-rights payload"};
const base::Error kErrLockState{"proto: invalid lock state"};
const base::Error kErrInputStatus{"proto: invalid input status"};
const base::Error kErrPointState{"proto: invalid point state"};
const base::Error kErrControlState{"proto: invalid control state"};
const base::Error kErrPointAction{"proto: invalid point action"};
const base::Error kErrRemoteAction{"proto: invalid remote action"};
const base::Error kErrLockOffer{"proto: invalid lock offer"};
const base::Error kErrLockChoice{"proto: invalid lock choice"};
const base::Error kErrScreenCount{"proto: screen count out of range"};
const base::Error kErrShownScreen{"proto: shown screen out of range"};
const base::Error kErrScreenReason{"proto: invalid screen reason"};
const base::Error kErrEmptyScreen{"proto: empty screen"};
const base::Error kErrScreenListLength{"proto: invalid screen list length"};
const base::Error kErrScreenFlag{"proto: invalid screen flag"};
const base::Error kErrScreenIndex{"proto: screen index starts at 1"};
const base::Error kErrScreenSelection{"proto: invalid screen selection"};
const base::Error kErrRecording{"proto: invalid recording state"};

// The state kinds are one head byte and a text16; the whole payload is
// 3 + the text's length.
base::Bytes encodeState(std::uint8_t head, const std::string& text) {
  // 3 is the head byte plus a two-byte length: head 1 with "ok" becomes 01 0002 6f6b. Callers have
  // already capped the text at kMaxStateText, so its length fits 16 bits.
  WireWriter w(3 + text.size());
  w.U8(head);
  w.Text16(text);
  return w.Take();
}

// Head stays a raw byte because the limit differs by kind: 1 where it stands for a bool, kMaxMode
// for ControlState.
struct StateFields {
  std::uint8_t Head = 0;
  std::string Text;
};

// Reads head and text, refusing a wrong length with err; the kind checks the
// text itself.
base::Result<StateFields> decodeState(const base::Blob& payload, const base::Error& err) {
  WireReader r(payload);
  StateFields f;
  f.Head = r.U8();
  f.Text = r.Text16();
  // One check after both reads covers a payload that ends early and one with bytes left over: 00
  // 0002 61 announces two text bytes and has one, 01 0001 6161 leaves one unread.
  if (!r.Done()) return base::Fail(err);
  return f;
}

// The bool-only kinds: every byte 0 or 1, exactly n of them. A byte of
// exactly 1 is true.
template <std::size_t N>
base::Result<std::array<bool, N>> decodeBools(const base::Blob& payload, const base::Error& err) {
  std::array<bool, N> out{};
  // Settles the length before the loop indexes the view.
  if (payload.size() != N) return base::Fail(err);
  for (std::size_t i = 0; i < N; ++i) {
    std::uint8_t b = payload.View()[i];
    // Refusing 2..255 instead of taking them for true leaves one encoding per value, so a decoded
    // record encodes to the same bytes.
    if (b > 1) return base::Fail(err);
    out[i] = b == 1;
  }
  return out;
}

// Emits one byte per argument, in argument order, which must be the order in which the kind's
// Decode reads b[0] and b[1].
template <class... B>
base::Bytes encodeBools(B... bools) {
  return base::Bytes{static_cast<std::uint8_t>(bools ? 1 : 0)...};
}

// The limit counts bytes, not characters. Control characters pass, so InputStatus may carry line
// breaks.
bool validInputText(std::string_view s) {
  return s.size() <= kMaxStateText && base::text::ValidUTF8(s);
}
// Stricter than validInputText: ValidHelloText also turns down control characters such as line
// feed and U+007F.
bool validStateText(std::string_view s) { return s.size() <= kMaxStateText && ValidHelloText(s); }

}  // namespace

// Empty kinds --------------------------------------------------------------

base::Result<base::Bytes> InputReset::EncodePayload() const { return base::Bytes{}; }
base::Result<InputReset> InputReset::Decode(const base::Blob& payload) {
  if (!payload.empty()) return base::Fail(base::ErrUnexpectedEOF);
  return InputReset{};
}

base::Result<base::Bytes> SecureAttention::EncodePayload() const { return base::Bytes{}; }
base::Result<SecureAttention> SecureAttention::Decode(const base::Blob& payload) {
  if (!payload.empty()) return base::Fail(kErrSecureAttention);
  return SecureAttention{};
}

base::Result<base::Bytes> AdminRights::EncodePayload() const { return base::Bytes{}; }
base::Result<AdminRights> AdminRights::Decode(const base::Blob& payload) {
  if (!payload.empty()) return base::Fail(kErrAdminRights);
  return AdminRights{};
}

// Bool kinds ---------------------------------------------------------------

base::Result<base::Bytes> LockState::EncodePayload() const {
  return encodeBools(CapsLock, NumLock);
}
base::Result<LockState> LockState::Decode(const base::Blob& payload) {
  // The 2 must match the number of bools that EncodePayload passes and the indexes used below.
  QUARN_ASSIGN_OR_RETURN(auto b, decodeBools<2>(payload, kErrLockState));
  LockState m;
  m.CapsLock = b[0];
  m.NumLock = b[1];
  return m;
}

base::Result<base::Bytes> LockOffer::EncodePayload() const { return encodeBools(Default); }
base::Result<LockOffer> LockOffer::Decode(const base::Blob& payload) {
  QUARN_ASSIGN_OR_RETURN(auto b, decodeBools<1>(payload, kErrLockOffer));
  LockOffer m;
  m.Default = b[0];
  return m;
}

base::Result<base::Bytes> LockOnEnd::EncodePayload() const { return encodeBools(Lock, Ending); }
base::Result<LockOnEnd> LockOnEnd::Decode(const base::Blob& payload) {
  QUARN_ASSIGN_OR_RETURN(auto b, decodeBools<2>(payload, kErrLockChoice));
  LockOnEnd m;
  m.Lock = b[0];
  m.Ending = b[1];
  return m;
}

base::Result<base::Bytes> Recording::EncodePayload() const { return encodeBools(On); }
base::Result<Recording> Recording::Decode(const base::Blob& payload) {
  QUARN_ASSIGN_OR_RETURN(auto b, decodeBools<1>(payload, kErrRecording));
  Recording m;
  m.On = b[0];
  return m;
}

// State kinds --------------------------------------------------------------

base::Result<base::Bytes> InputStatus::EncodePayload() const {
  if (!validInputText(Text)) return base::Fail(kErrInputStatus);
  return encodeState(Blocked ? 1 : 0, Text);
}
base::Result<InputStatus> InputStatus::Decode(const base::Blob& payload) {
  QUARN_ASSIGN_OR_RETURN(StateFields f, decodeState(payload, kErrInputStatus));
  // decodeState vouches only for the framing, so the head's range and the text are judged here.
  if (f.Head > 1 || !validInputText(f.Text)) return base::Fail(kErrInputStatus);
  InputStatus m;
  m.Blocked = f.Head == 1;
  m.Text = std::move(f.Text);
  return m;
}

base::Result<base::Bytes> PointState::EncodePayload() const {
  if (!validStateText(Text)) return base::Fail(kErrPointState);
  return encodeState(Available ? 1 : 0, Text);
}
base::Result<PointState> PointState::Decode(const base::Blob& payload) {
  QUARN_ASSIGN_OR_RETURN(StateFields f, decodeState(payload, kErrPointState));
  if (f.Head > 1 || !validStateText(f.Text)) return base::Fail(kErrPointState);
  PointState m;
  m.Available = f.Head == 1;
  m.Text = std::move(f.Text);
  return m;
}

base::Result<base::Bytes> ControlState::EncodePayload() const {
  auto mode = static_cast<std::uint8_t>(Mode);
  // Compared as a number because 0, 1, 2 and 4 are valid too, though the enum names only kMobile.
  if (mode > kMaxMode || !validStateText(Text)) return base::Fail(kErrControlState);
  return encodeState(mode, Text);
}
base::Result<ControlState> ControlState::Decode(const base::Blob& payload) {
  QUARN_ASSIGN_OR_RETURN(StateFields f, decodeState(payload, kErrControlState));
  if (f.Head > kMaxMode || !validStateText(f.Text)) return base::Fail(kErrControlState);
  ControlState m;
  // The enum has a fixed underlying type, so a mode without a name, such as 4, is kept unchanged.
  m.Mode = ControlMode{f.Head};
  m.Text = std::move(f.Text);
  return m;
}

// Point, RemoteAction ------------------------------------------------------

base::Result<base::Bytes> Point::EncodePayload() const { return encodeVia(*this); }

// Holds Point's write layout: 1 + 8 + 4 + 4 = 17 bytes, which is kSize. A new field needs kSize
// and Decode changed with it.
base::Result<std::size_t> Point::EncodePayloadTo(std::span<std::uint8_t> out) const {
  // Checked before the first write, so a refused action leaves out untouched.
  if (Action > PointAction::kClear) return base::Fail(kErrPointAction);
  SpanWriter w(out);
  w.U8(static_cast<std::uint8_t>(Action));
  w.U64(Generation);
  w.I32(X);
  w.I32(Y);
  // The single writes are not checked; written turns the writer's final state into the byte count
  // or the error for a short buffer.
  return written(w);
}
base::Result<Point> Point::Decode(const base::Blob& payload) {
  // With exactly 17 bytes the four reads can neither run short nor leave anything over, so no Done
  // check follows.
  if (payload.size() != kSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  Point m;
  m.Action = PointAction{r.U8()};
  m.Generation = r.U64();
  m.X = r.I32();
  m.Y = r.I32();
  // The cast accepts any byte, so the range is tested on the stored value; 7 is the first one
  // refused.
  if (m.Action > PointAction::kClear) return base::Fail(kErrPointAction);
  return m;
}

base::Result<base::Bytes> RemoteAction::EncodePayload() const {
  if (Action > RemoteActionKind::kNotify) return base::Fail(kErrRemoteAction);
  return base::Bytes{static_cast<std::uint8_t>(Action)};
}
base::Result<RemoteAction> RemoteAction::Decode(const base::Blob& payload) {
  if (payload.size() != 1) return base::Fail(base::ErrUnexpectedEOF);
  RemoteAction m;
  m.Action = RemoteActionKind{payload.View()[0]};
  if (m.Action > RemoteActionKind::kNotify) return base::Fail(kErrRemoteAction);
  return m;
}

// ScreenList, SelectScreen -------------------------------------------------

base::Status ScreenList::Validate() const {
  // The order decides which error is reported: an empty list is a count error whatever Shown says.
  if (Screens.empty() || Screens.size() > kMaxScreens) return base::Fail(kErrScreenCount);
  if (Shown == 0 || Shown > Screens.size()) return base::Fail(kErrShownScreen);
  if (Reason > 2) return base::Fail(kErrScreenReason);
  for (const Screen& s : Screens) {
    if (s.Width == 0 || s.Height == 0) return base::Fail(kErrEmptyScreen);
  }
  return base::Ok();
}

base::Result<base::Bytes> ScreenList::EncodePayload() const {
  // Must come first: it caps the list at 16 screens, so the count fits its byte below. Two screens
  // take 7 + 13 * 2 = 33 bytes.
  QUARN_RETURN_IF_ERROR(Validate());
  WireWriter w(kHeadSize + Screen::kSize * Screens.size());
  w.U32(ListID);
  w.U8(Shown);
  w.U8(Reason);
  w.U8(static_cast<std::uint8_t>(Screens.size()));
  for (const Screen& s : Screens) {
    w.I32(s.X);
    w.I32(s.Y);
    w.U16(s.Width);
    w.U16(s.Height);
    w.Bool(s.Primary);
  }
  return w.Take();
}

base::Result<ScreenList> ScreenList::Decode(const base::Blob& payload) {
  if (payload.size() < kHeadSize) return base::Fail(kErrScreenListLength);
  // ListID takes 4 bytes, Shown and Reason one each, hence offset 6; the check above makes that
  // byte readable.
  std::size_t count = payload.View()[6];
  // The exact length lets the loop read without checks and ties the reserve below to bytes that
  // really arrived: a count of 255 needs 3322 of them.
  if (payload.size() != kHeadSize + Screen::kSize * count) {
    return base::Fail(kErrScreenListLength);
  }
  WireReader r(payload);
  ScreenList m;
  m.ListID = r.U32();
  m.Shown = r.U8();
  m.Reason = r.U8();
  r.U8();  // count, checked above
  m.Screens.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Screen s;
    s.X = r.I32();
    s.Y = r.I32();
    s.Width = r.U16();
    s.Height = r.U16();
    // Read as a raw byte so that values above 1 can be refused. A bad flag is therefore reported
    // ahead of a bad count, Shown or Reason.
    std::uint8_t primary = r.U8();
    if (primary > 1) return base::Fail(kErrScreenFlag);
    s.Primary = primary == 1;
    m.Screens.push_back(s);
  }
  // A count above 16 gets as far as this call, which applies the encoder's rules to the complete
  // list.
  QUARN_RETURN_IF_ERROR(m.Validate());
  return m;
}

base::Result<base::Bytes> SelectScreen::EncodePayload() const {
  // Only the lower bound can be tested: the message names a list but does not carry its length, so
  // an Index past its end passes here.
  if (Index == 0) return base::Fail(kErrScreenIndex);
  WireWriter w(kSize);
  w.U32(ListID);
  w.U8(Index);
  return w.Take();
}
base::Result<SelectScreen> SelectScreen::Decode(const base::Blob& payload) {
  if (payload.size() != kSize) return base::Fail(kErrScreenSelection);
  WireReader r(payload);
  SelectScreen m;
  m.ListID = r.U32();
  m.Index = r.U8();
  // Shares its error with a wrong length; kErrScreenIndex is used by the encoder only.
  if (m.Index == 0) return base::Fail(kErrScreenSelection);
  return m;
}

// Point alone goes through AddInPlace, in keeping with its SmallMessageOf base and its
// EncodePayloadTo.
void RegisterInputKinds(KindTable& t) {
  t.Add<InputReset>();
  t.Add<SecureAttention>();
  t.Add<AdminRights>();
  t.Add<LockState>();
  t.Add<InputStatus>();
  t.Add<PointState>();
  t.Add<ControlState>();
  t.AddInPlace<Point>();
  t.Add<RemoteAction>();
  t.Add<LockOffer>();
  t.Add<LockOnEnd>();
  t.Add<ScreenList>();
  t.Add<SelectScreen>();
  t.Add<Recording>();
}

}  // namespace quarn::proto
