#include "internal/proto/core_messages.h"

#include "internal/proto/frame.h"
#include "internal/proto/kinds.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace {

void writePrefix(const VideoFrame& f, WireWriter& w) {
  w.U64(f.Seq);
  w.U64(f.TimestampUs);
  w.Bool(f.Keyframe);
  w.U32(f.CaptureToSendUs);
  w.U64(f.Generation);
  w.U64(f.SourceSeq);
  w.U8(f.Stream);
}

}  // namespace

base::Result<base::Bytes> VideoFrame::encodePayload() const {
  if (Stream > 1) return base::Fail(ErrInvalidStream);
  WireWriter w(kPrefixSize + Data.size());
  writePrefix(*this, w);
  w.Raw(Data.view());
  return w.Take();
}

base::Result<base::Bytes> VideoFrame::encodeFrame() const {
  if (Stream > 1) return base::Fail(ErrInvalidStream);
  std::uint64_t n = kPrefixSize + static_cast<std::uint64_t>(Data.size());
  if (n > kMaxPayload) {
    return base::Fail(base::Errorf("proto: payload size {} exceeds maximum {}", n, kMaxPayload));
  }
  WireWriter w(kHeaderSize + n);
  w.U8(kProtocolVersion);
  w.U8(kType);
  w.U32(static_cast<std::uint32_t>(n));
  writePrefix(*this, w);
  w.Raw(Data.view());
  return w.Take();
}

base::Result<VideoFrame> VideoFrame::Decode(const base::Blob& payload) {
  if (payload.size() < kPrefixSize) return base::Fail(base::ErrUnexpectedEOF);
  WireReader r(payload);
  VideoFrame f;
  f.Seq = r.U64();
  f.TimestampUs = r.U64();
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

void RegisterCoreKinds(KindTable& t) { t.Add<VideoFrame>(); }

}  // namespace quarn::proto
