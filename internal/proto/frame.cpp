#include "internal/proto/frame.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "internal/proto/core_messages.h"
#include "internal/proto/kinds.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace {

// Payloads up to this size are framed in a buffer on the stack.
constexpr std::size_t kSmallPayload = 256;
// A payload is read into memory taken a piece at a time as its bytes arrive,
// so a header alone commits at most this much. Most frames fit in the first
// piece; beyond it growth doubles, so a large payload is copied less than
// once more on the way in.
constexpr std::size_t kReadPiece = std::size_t{4} << 20;

void putHeader(std::uint8_t* dst, MsgType kind, std::size_t len) {
  dst[0] = kProtocolVersion;
  dst[1] = kind;
  dst[2] = static_cast<std::uint8_t>(len >> 24);
  dst[3] = static_cast<std::uint8_t>(len >> 16);
  dst[4] = static_cast<std::uint8_t>(len >> 8);
  dst[5] = static_cast<std::uint8_t>(len);
}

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
  if (const auto* vf = MessageAs<VideoFrame>(&m)) return vf->encodeFrame();
  QUARN_ASSIGN_OR_RETURN(base::Bytes payload, m.encodePayload());
  return frameOf(m.Type(), payload);
}

base::Status WriteMsg(base::Stream& w, const Message& m) {
  if (const auto* vf = MessageAs<VideoFrame>(&m)) {
    QUARN_ASSIGN_OR_RETURN(base::Bytes frame, vf->encodeFrame());
    return writeFrame(w, frame);
  }
  QUARN_ASSIGN_OR_RETURN(base::Bytes payload, m.encodePayload());
  // Small frames (input, pings) skip the second heap buffer.
  if (payload.size() <= kSmallPayload) {
    std::array<std::uint8_t, kHeaderSize + kSmallPayload> frame;
    putHeader(frame.data(), m.Type(), payload.size());
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
    return writeFrame(w, base::ByteView(frame.data(), kHeaderSize + payload.size()));
  }
  QUARN_ASSIGN_OR_RETURN(base::Bytes frame, frameOf(m.Type(), payload));
  return writeFrame(w, frame);
}

base::Result<FrameHeader> ReadHeader(base::Stream& r) {
  std::uint8_t buf[kHeaderSize];
  QUARN_RETURN_IF_ERROR(base::ReadFull(r, buf));
  FrameHeader h;
  h.Version = buf[0];
  h.Kind = buf[1];
  h.Length = (std::uint32_t{buf[2]} << 24) | (std::uint32_t{buf[3]} << 16) |
             (std::uint32_t{buf[4]} << 8) | std::uint32_t{buf[5]};
  return h;
}

base::Status CheckHeader(const FrameHeader& h) {
  if (h.Version != kProtocolVersion) {
    return base::Fail(
        base::Errorf("proto: unsupported version {} (requires {})", h.Version, kProtocolVersion));
  }
  const KindInfo* k = KindOf(h.Kind);
  if (k == nullptr) return base::Fail(base::Errorf("proto: unknown message type {}", h.Kind));
  if (h.Length > kMaxPayload) {
    return base::Fail(
        base::Errorf("proto: payload length {} exceeds maximum {}", h.Length, kMaxPayload));
  }
  if (h.Length > k->Limit) {
    return base::Fail(base::Errorf("proto: message {} exceeds payload limit {}", h.Kind, k->Limit));
  }
  return base::Ok();
}

base::Result<MessagePtr> ReadPayload(base::Stream& r, const FrameHeader& h) {
  // Checked again so that no caller can make us allocate past a kind's limit.
  QUARN_RETURN_IF_ERROR(CheckHeader(h));
  const KindInfo* k = KindOf(h.Kind);
  // Memory is taken only now, after the limit check, and as the bytes come.
  QUARN_ASSIGN_OR_RETURN(base::Blob payload, readPayloadBytes(r, h.Length));
  if (k->Decode == nullptr)
    return base::Fail(base::Errorf("proto: unknown message type {}", h.Kind));
  return k->Decode(payload);
}

base::Result<MessagePtr> ReadMsg(base::Stream& r) {
  QUARN_ASSIGN_OR_RETURN(FrameHeader h, ReadHeader(r));
  return ReadPayload(r, h);  // checks the header before reading on
}

}  // namespace quarn::proto
