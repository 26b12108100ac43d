#include "internal/proto/frame.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "internal/proto/core_messages.h"
#include "internal/proto/kinds.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace {

// Payloads up to this size are framed in a buffer on the stack.
constexpr std::size_t kSmallPayload = 256;
static_assert(kMaxInPlacePayload <= kSmallPayload);
// A payload is read into memory taken a piece at a time as its bytes arrive,
// so a header alone commits at most this much. Most frames fit in the first
// piece; beyond it growth doubles, so a large payload is copied less than
// once more on the way in.
constexpr std::size_t kReadPiece = std::size_t{4} << 20;

using detail::putHeader;

}  // namespace

namespace detail {

void putHeader(std::uint8_t* dst, MsgType kind, std::size_t len) {
  // Version and kind in one store and the length in another, as a reader
  // loads them: one that decodes the frame right after is not held up.
  const std::uint8_t head[2] = {kProtocolVersion, kind};
  auto be = static_cast<std::uint32_t>(len);
  if constexpr (std::endian::native == std::endian::little) be = std::byteswap(be);
  std::uint16_t head16;
  std::memcpy(&head16, head, sizeof head16);
  std::memcpy(dst, &head16, sizeof head16);
  std::memcpy(dst + 2, &be, sizeof be);
}

}  // namespace detail

namespace {

base::Status checkPayloadSize(std::size_t n) {
  if (n > kMaxPayload) {
    return base::Fail(base::Errorf("proto: payload size {} exceeds maximum {}", n, kMaxPayload));
  }
  return base::Ok();
}

base::Status writeFrame(base::Stream& w, base::ByteView frame) {
  auto n = w.Write(frame);
  if (!n) return base::Fail(n.error());
  if (*n < frame.size()) return base::Fail(base::ErrShortWrite);
  return base::Ok();
}

// A frame whose head and payload lie apart, written as one write of both.
base::Status writeFrame(base::Stream& w, base::ByteView head, base::ByteView payload) {
  const base::ByteView pieces[] = {head, payload};
  auto n = w.WriteV(pieces);
  if (!n) return base::Fail(n.error());
  if (*n < head.size() + payload.size()) return base::Fail(base::ErrShortWrite);
  return base::Ok();
}

// Reads len payload bytes; ErrEOF only when none arrived.
base::Result<base::Blob> readPayloadBytes(base::Stream& r, std::size_t len) {
  if (len == 0) return base::Blob(base::Bytes{});
  std::size_t cap = std::min(len, kReadPiece);
  // Not zero-filled: every byte is overwritten before the blob is handed on.
  std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(cap);
  std::size_t got = 0;
  while (got < len) {
    if (got == cap) {
      const std::size_t next = std::min(len, cap * 2);  // len <= kMaxPayload: no overflow
      auto bigger = std::make_shared_for_overwrite<std::uint8_t[]>(next);
      std::memcpy(bigger.get(), buf.get(), got);
      buf = std::move(bigger);
      cap = next;
    }
    base::Status st = base::ReadFull(r, std::span<std::uint8_t>(buf.get() + got, cap - got));
    if (!st) {
      if (got > 0 && base::Is(st.error(), base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(st.error());
    }
    got = cap;
  }
  return base::Blob::Adopt(std::move(buf), len);
}

FrameHeader headerOf(const std::uint8_t* head) {
  FrameHeader h;
  h.Version = head[0];
  h.Kind = head[1];
  h.Length = (std::uint32_t{head[2]} << 24) | (std::uint32_t{head[3]} << 16) |
             (std::uint32_t{head[4]} << 8) | std::uint32_t{head[5]};
  return h;
}

// The error of the first check of CheckHeader that h fails. Kept apart from
// the checks, which every frame passes through.
[[gnu::cold, gnu::noinline]] base::Error headerError(const FrameHeader& h) {
  if (h.Version != kProtocolVersion) {
    return base::Errorf("proto: unsupported version {} (requires {})", h.Version, kProtocolVersion);
  }
  const KindInfo* k = KindOf(h.Kind);
  if (k == nullptr) return base::Errorf("proto: unknown message type {}", h.Kind);
  if (h.Length > kMaxPayload) {
    return base::Errorf("proto: payload length {} exceeds maximum {}", h.Length, kMaxPayload);
  }
  return base::Errorf("proto: message {} exceeds payload limit {}", h.Kind, k->Limit);
}

// The kind's entry after the checks of CheckHeader.
base::Result<const KindInfo*> checkedKind(const FrameHeader& h) {
  const KindInfo* k = h.Version == kProtocolVersion ? KindOf(h.Kind) : nullptr;
  if (k == nullptr || h.Length > kMaxPayload || h.Length > k->Limit) {
    return base::Fail(headerError(h));
  }
  return k;
}

// The kind's writer into a caller's buffer, for kinds that have one.
SpanEncoder spanEncoderOf(const Message& m) {
  const KindInfo* k = KindOf(m.Type());
  return k != nullptr ? k->EncodeTo : nullptr;
}

// The frame of a kind with a span encoder, written into out.
base::Result<std::size_t> encodeSmallFrame(SpanEncoder encode, const Message& m,
                                           std::span<std::uint8_t> out) {
  // With no room at all the record's own checks still come first.
  const auto room = out.size() < kHeaderSize ? std::span<std::uint8_t>() : out.subspan(kHeaderSize);
  QUARN_ASSIGN_OR_RETURN(std::size_t n, encode(m, room));
  putHeader(out.data(), m.Type(), n);
  return kHeaderSize + n;
}

base::Result<base::Bytes> frameOf(MsgType kind, const base::Bytes& payload) {
  QUARN_RETURN_IF_ERROR(checkPayloadSize(payload.size()));
  base::Bytes frame(kHeaderSize + payload.size());
  putHeader(frame.data(), kind, payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  return frame;
}

}  // namespace

base::Result<base::Bytes> EncodeFrame(const Message& m) {
  // The bulkiest kind goes straight into the frame buffer.
  if (const auto* vf = MessageAs<VideoFrame>(&m)) return vf->EncodeFrame();
  QUARN_ASSIGN_OR_RETURN(base::Bytes payload, m.EncodePayload());
  return frameOf(m.Type(), payload);
}

base::Result<std::size_t> EncodeFrameTo(const Message& m, std::span<std::uint8_t> out) {
  if (SpanEncoder encode = spanEncoderOf(m)) return encodeSmallFrame(encode, m, out);
  QUARN_ASSIGN_OR_RETURN(base::Bytes frame, EncodeFrame(m));
  if (frame.size() > out.size()) return base::Fail(ErrBufferTooSmall);
  std::copy(frame.begin(), frame.end(), out.begin());
  return frame.size();
}

base::Status WriteMsg(base::Stream& w, const Message& m) {
  const MsgType kind = m.Type();
  // The data of a video frame is not copied here: the stream sends it from
  // where it lies, behind the head.
  if (kind == VideoFrame::kType) {
    const auto& vf = static_cast<const VideoFrame&>(m);
    QUARN_ASSIGN_OR_RETURN(const auto head, vf.EncodeFrameHead());
    return writeFrame(w, head, vf.Data.View());
  }
  // Small fixed-size kinds (input, pings, acknowledgements) take no heap
  // memory on the way out.
  const KindInfo* k = KindOf(kind);
  if (k != nullptr && k->EncodeTo != nullptr) {
    std::array<std::uint8_t, kHeaderSize + kMaxInPlacePayload> frame;
    QUARN_ASSIGN_OR_RETURN(const std::size_t n,
                           k->EncodeTo(m, std::span(frame).subspan(kHeaderSize)));
    putHeader(frame.data(), kind, n);
    return writeFrame(w, base::ByteView(frame.data(), kHeaderSize + n));
  }
  QUARN_ASSIGN_OR_RETURN(base::Bytes payload, m.EncodePayload());
  // Small frames (input, pings) skip the second heap buffer.
  if (payload.size() <= kSmallPayload) {
    std::array<std::uint8_t, kHeaderSize + kSmallPayload> frame;
    putHeader(frame.data(), m.Type(), payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
    return writeFrame(w, base::ByteView(frame.data(), kHeaderSize + payload.size()));
  }
  QUARN_RETURN_IF_ERROR(checkPayloadSize(payload.size()));
  std::array<std::uint8_t, kHeaderSize> head;
  putHeader(head.data(), m.Type(), payload.size());
  return writeFrame(w, head, payload);
}

base::Result<FrameHeader> ReadHeader(base::Stream& r) {
  std::uint8_t buf[kHeaderSize];
  QUARN_RETURN_IF_ERROR(base::ReadFull(r, buf));
  return headerOf(buf);
}

base::Status CheckHeader(const FrameHeader& h) {
  QUARN_RETURN_IF_ERROR(checkedKind(h));
  return base::Ok();
}

base::Result<MessagePtr> ReadPayload(base::Stream& r, const FrameHeader& h) {
  // Checked again so that no caller can make us allocate past a kind's limit.
  QUARN_ASSIGN_OR_RETURN(const KindInfo* k, checkedKind(h));
  // Small fixed-size kinds are read onto the stack and decoded in place: their
  // records keep none of the payload's bytes.
  if (k->EncodeTo != nullptr && h.Length <= kMaxInPlacePayload) {
    std::array<std::uint8_t, kMaxInPlacePayload> buf;
    const std::span<std::uint8_t> payload(buf.data(), h.Length);
    QUARN_RETURN_IF_ERROR(base::ReadFull(r, payload));
    return k->Decode(detail::borrowedBlob(payload));
  }
  // Memory is taken only now, after the limit check, and as the bytes come.
  QUARN_ASSIGN_OR_RETURN(base::Blob payload, readPayloadBytes(r, h.Length));
  if (k->Decode == nullptr)
    return base::Fail(base::Errorf("proto: unknown message type {}", h.Kind));
  return k->Decode(payload);
}

namespace detail {

base::Result<bool> checkFrame(base::ByteView frame, MsgType kind) {
  if (frame.size() < kHeaderSize) return base::Fail(base::ErrUnexpectedEOF);
  const FrameHeader h = headerOf(frame.data());
  QUARN_ASSIGN_OR_RETURN(const KindInfo* k, checkedKind(h));
  if (h.Kind != kind) return base::Fail(ErrFrameMismatch);
  const std::size_t have = frame.size() - kHeaderSize;
  if (have < h.Length) return base::Fail(base::ErrUnexpectedEOF);
  if (have > h.Length) return base::Fail(ErrFrameMismatch);
  return k->EncodeTo != nullptr;
}

}  // namespace detail

base::Result<MessagePtr> ReadMsg(base::Stream& r) {
  // The header stays in this frame: a header passed back in a result is
  // stored a field at a time and loaded whole, which stalls every read.
  std::uint8_t buf[kHeaderSize];
  QUARN_RETURN_IF_ERROR(base::ReadFull(r, buf));
  return ReadPayload(r, headerOf(buf));  // checks the header before reading on
}

}  // namespace quarn::proto
