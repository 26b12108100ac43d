#include "internal/proto/frame.h"

#include "internal/proto/core_messages.h"
#include "internal/proto/kinds.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

base::Result<base::Bytes> EncodeFrame(const Message& m) {
  // The bulkiest kind goes straight into the frame buffer.
  if (const auto* vf = MessageAs<VideoFrame>(&m)) return vf->encodeFrame();
  QUARN_ASSIGN_OR_RETURN(base::Bytes payload, m.encodePayload());
  if (payload.size() > kMaxPayload) {
    return base::Fail(
        base::Errorf("proto: payload size {} exceeds maximum {}", payload.size(), kMaxPayload));
  }
  WireWriter w(kHeaderSize + payload.size());
  w.U8(kProtocolVersion);
  w.U8(m.Type());
  w.U32(static_cast<std::uint32_t>(payload.size()));
  w.Raw(payload);
  return w.Take();
}

base::Status WriteMsg(base::Stream& w, const Message& m) {
  QUARN_ASSIGN_OR_RETURN(base::Bytes frame, EncodeFrame(m));
  auto n = w.Write(frame);
  if (!n) return base::Fail(n.error());
  if (*n < frame.size()) return base::Fail(base::ErrShortWrite);
  return base::Ok();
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
  // Allocated only now, after the limit check, at exactly the payload's size.
  base::Bytes payload(h.Length);
  if (h.Length > 0) QUARN_RETURN_IF_ERROR(base::ReadFull(r, payload));
  if (k->Decode == nullptr)
    return base::Fail(base::Errorf("proto: unknown message type {}", h.Kind));
  return k->Decode(base::Blob(std::move(payload)));
}

base::Result<MessagePtr> ReadMsg(base::Stream& r) {
  QUARN_ASSIGN_OR_RETURN(FrameHeader h, ReadHeader(r));
  return ReadPayload(r, h);  // checks the header before reading on
}

}  // namespace quarn::proto
