/*
 * Turns the assist messages into flat binary payloads and back, and reads what a user typed or
 * dragged. Encoders with value rules check them before they write. Most decoders read all fields
 * first and judge them together with the reader's Done, so a payload that is too short or too long
 * ends in the message's own error; Ink compares the size with its point count instead. Bubble uses
 * ValidBubbleText in both directions, and ParseBubble builds on ClipboardValue.
 * RegisterAssistKinds enters the message types in the kind table.
 */
#include "internal/proto/assist.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/proto/kinds.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace text = base::text;

// --- AssistState -------------------------------------------------------------

base::Result<base::Bytes> AssistState::EncodePayload() const {
  if (Colour >= 4 || Text.size() > 1024 || !ValidHelloText(Text)) {
    return base::Fail(ErrInvalidAssistState);
  }
  // The 5 bytes are Available, the flags, the colour and the 16-bit text length.
  WireWriter w(5 + Text.size());
  w.Bool(Available);
  // Excluded is bit 0 and Presentation bit 1, so both together give 3, the largest value Decode
  // accepts.
  w.U8(static_cast<std::uint8_t>((Excluded ? 1 : 0) | (Presentation ? 2 : 0)));
  w.U8(Colour);
  w.Text16(Text);
  return w.Take();
}

base::Result<AssistState> AssistState::Decode(const base::Blob& payload) {
  WireReader r(payload);
  AssistState s;
  std::uint8_t available = r.U8();
  std::uint8_t flags = r.U8();
  s.Colour = r.U8();
  s.Text = r.Text16();
  // The fields count only once Done has confirmed that the payload ended exactly after the text.
  // Available must be 0 or 1, so each state has a single encoding.
  if (!r.Done() || available > 1 || flags > 3 || s.Colour >= 4 || !ValidHelloText(s.Text)) {
    return base::Fail(ErrInvalidAssistState);
  }
  s.Available = available == 1;
  s.Excluded = (flags & 1) != 0;
  s.Presentation = (flags & 2) != 0;
  return s;
}

// --- Bubble ------------------------------------------------------------------

namespace {

// An empty text is valid because it withdraws a bubble, but a waiting bubble would then give the
// person nothing to answer.
bool validBubble(const Bubble& b) { return ValidBubbleText(b.Text) && !(b.Wait && b.Text.empty()); }

}  // namespace

base::Result<base::Bytes> Bubble::EncodePayload() const {
  if (!validBubble(*this)) return base::Fail(ErrInvalidBubble);
  WireWriter w(7 + Text.size());
  w.U32(ID);
  // Wait and Copied without Pin give 1 + 4 = 5. The 7 bytes reserved above are the ID, this byte
  // and the text length.
  w.U8(static_cast<std::uint8_t>((Wait ? 1 : 0) | (Pin ? 2 : 0) | (Copied ? 4 : 0)));
  w.Text16(Text);
  return w.Take();
}

base::Result<Bubble> Bubble::Decode(const base::Blob& payload) {
  WireReader r(payload);
  Bubble b;
  b.ID = r.U32();
  std::uint8_t flags = r.U8();
  b.Text = r.Text16();
  b.Wait = (flags & 1) != 0;
  b.Pin = (flags & 2) != 0;
  b.Copied = (flags & 4) != 0;
  // Unknown flag bits are refused and not ignored, so a new flag needs a change here before a peer
  // may send it.
  if (!r.Done() || flags >= 8 || !validBubble(b)) return base::Fail(ErrInvalidBubble);
  return b;
}

// --- BubbleAnswer ------------------------------------------------------------

namespace {

// Works on the raw byte, since the enum's 8-bit type can hold values that have no name. Decode
// converts to the enum only after this check.
bool validAnswer(std::uint8_t a) { return a >= 1 && a <= 3; }

}  // namespace

base::Result<base::Bytes> BubbleAnswer::EncodePayload() const {
  auto a = static_cast<std::uint8_t>(Answer);
  if (!validAnswer(a)) return base::Fail(ErrInvalidBubbleAnswer);
  WireWriter w(5);
  w.U32(ID);
  w.U8(a);
  return w.Take();
}

base::Result<BubbleAnswer> BubbleAnswer::Decode(const base::Blob& payload) {
  WireReader r(payload);
  BubbleAnswer b;
  b.ID = r.U32();
  std::uint8_t a = r.U8();
  if (!r.Done() || !validAnswer(a)) return base::Fail(ErrInvalidBubbleAnswer);
  b.Answer = static_cast<BubbleAnswerKind>(a);
  return b;
}

// --- Ink ---------------------------------------------------------------------

base::Result<base::Bytes> Ink::EncodePayload() const {
  // The wire has one count for both lists, and the loop below reads Y by the length of X, so
  // unequal lengths would read past the end of Y. The limit of 256 also keeps the count within 16
  // bits.
  if (Tool != InkTool::kMarker || Colour >= kColours || X.size() != Y.size() ||
      X.size() > kMaxPoints) {
    return base::Fail(ErrInvalidInk);
  }
  WireWriter w(kHeadSize + 8 * X.size());
  w.U32(Stroke);
  w.U8(static_cast<std::uint8_t>(Tool));
  w.U64(Generation);
  w.U8(static_cast<std::uint8_t>((End ? 1 : 0) | (Pin ? 2 : 0)));
  w.U16(static_cast<std::uint16_t>(X.size()));
  w.U8(Colour);
  w.U8(0);  // reserved
  for (std::size_t i = 0; i < X.size(); ++i) {
    w.I32(X[i]);
    w.I32(Y[i]);
  }
  return w.Take();
}

base::Result<Ink> Ink::Decode(const base::Blob& payload) {
  if (payload.size() < kHeadSize) return base::Fail(ErrInvalidInk);
  WireReader r(payload);
  Ink k;
  k.Stroke = r.U32();
  std::uint8_t tool = r.U8();
  k.Generation = r.U64();
  std::uint8_t flags = r.U8();
  std::size_t n = r.U16();
  k.Colour = r.U8();
  std::uint8_t reserved = r.U8();
  // An exact size makes the reads below complete, so no Done is needed. With 2 points the payload
  // has 18 + 16 = 34 bytes; a count of 3 would need 42 and is refused. The product cannot
  // overflow, as n comes from 16 bits.
  if (flags > 3 || k.Colour >= kColours || reserved != 0 || n > kMaxPoints ||
      payload.size() != kHeadSize + 8 * n || tool != static_cast<std::uint8_t>(InkTool::kMarker)) {
    return base::Fail(ErrInvalidInk);
  }
  k.Tool = InkTool::kMarker;
  k.End = (flags & 1) != 0;
  k.Pin = (flags & 2) != 0;
  k.X.reserve(n);
  k.Y.reserve(n);
  // Points lie on the wire as X, Y pairs, although the record keeps two lists.
  for (std::size_t i = 0; i < n; ++i) {
    k.X.push_back(r.I32());
    k.Y.push_back(r.I32());
  }
  return k;
}

// --- HeldClick ---------------------------------------------------------------

base::Result<base::Bytes> HeldClick::EncodePayload() const {
  WireWriter w(20);
  w.U32(ID);
  w.U64(Generation);
  w.I32(X);
  w.I32(Y);
  return w.Take();
}

base::Result<HeldClick> HeldClick::Decode(const base::Blob& payload) {
  WireReader r(payload);
  HeldClick h;
  h.ID = r.U32();
  h.Generation = r.U64();
  h.X = r.I32();
  h.Y = r.I32();
  // Each ID, generation and position is allowed, so the length of 20 bytes is the only rule.
  if (!r.Done()) return base::Fail(ErrInvalidHeldClick);
  return h;
}

// --- Text helpers ------------------------------------------------------------

bool ValidBubbleText(std::string_view s) {
  // 480 bytes are 120 characters of four bytes. Checking UTF-8 first means that a replacement
  // character met in the loop really stands in the text and is not a sign of a broken byte.
  if (s.size() > 480 || !text::ValidUTF8(s)) return false;
  std::size_t runes = 0;
  int line_feeds = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    auto r = text::DecodeRune(s, pos);
    pos += r.Size;
    char32_t c = r.Value;
    if (++runes > 120) return false;
    // Handled before the control character test, which would refuse the line feed too.
    if (c == '\n') {
      if (++line_feeds > 1) return false;
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == text::kReplacement) return false;
  }
  return true;
}

std::chrono::milliseconds BubbleLife(std::string_view s) {
  const std::size_t runes = text::RuneCount(s);
  // Past 100 characters the upper bound holds, so the product cannot grow.
  const auto life =
      std::chrono::milliseconds(6000) +
      std::chrono::milliseconds(100) * static_cast<long>(std::min<std::size_t>(runes, 1000));
  // 21 characters give 6000 + 2100 = 8100 ms; up to 20 the lower bound holds.
  return std::clamp(life, std::chrono::milliseconds(8000), std::chrono::milliseconds(16000));
}

std::string ClipboardValue(std::string_view s) {
  bool after_space = true;  // the start of the text counts as white space
  for (std::size_t pos = 0; pos < s.size();) {
    auto r = text::DecodeRune(s, pos);
    pos += r.Size;
    // The first hash at a word start ends the search even if no value follows it, so "# #x" gives
    // an empty value. Later hashes belong to the value: "##x" gives "#x".
    if (r.Value == '#' && after_space) {
      std::size_t end = pos;
      while (end < s.size()) {
        auto n = text::DecodeRune(s, end);
        if (text::IsSpace(n.Value)) break;
        end += n.Size;
      }
      return std::string(s.substr(pos, end - pos));
    }
    after_space = text::IsSpace(r.Value);
  }
  return {};
}

ParsedBubble ParseBubble(std::string_view s) {
  ParsedBubble out;
  // Takes off one marker only, so "<<x" still shows "<x". Leading spaces stay when there is no
  // marker.
  if (!s.empty() && (s.front() == '<' || s.front() == '>')) {
    out.Direction = s.front() == '<' ? -1 : 1;
    s.remove_prefix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  }
  out.Text = std::string(s);
  // Runs after the marker is gone, so a hash right behind it counts as the start of the text.
  out.Value = ClipboardValue(s);
  if (!out.Value.empty()) {
    // The first "#value" is the one shown without its hash sign, even when
    // the value was found at a later one.
    auto at = out.Text.find("#" + out.Value);
    if (at != std::string::npos) out.Text.erase(at, 1);
  }
  return out;
}

AxisLock LockAxis(IntPoint start, IntPoint p, int axis) {
  if (axis == 0) {
    // 64-bit differences: two ints far apart do not overflow.
    std::int64_t dx = std::int64_t{p.X} - start.X;
    std::int64_t dy = std::int64_t{p.Y} - start.Y;
    std::uint64_t ax = static_cast<std::uint64_t>(dx < 0 ? -dx : dx);
    std::uint64_t ay = static_cast<std::uint64_t>(dy < 0 ? -dy : dy);
    // The two bounds come first because the squares of distances near 4294967295 would overflow
    // the sum. A move of 3 and 4 gives 25 and stays undecided, while 5 and 5 gives 50 and goes on.
    if (ax < 6 && ay < 6 && ax * ax + ay * ay < 36) return {start, 0};
    axis = ax >= ay ? 1 : 2;
  }
  if (axis == 1) return {{p.X, start.Y}, 1};
  // A decided axis comes back unchanged, so passing it in again keeps the drag on its line.
  return {{start.X, p.Y}, axis};
}

void RegisterAssistKinds(KindTable& t) {
  t.Add<AssistState>();
  t.Add<Bubble>();
  t.Add<BubbleAnswer>();
  t.Add<Ink>();
  t.Add<HeldClick>();
}

}  // namespace quarn::proto
