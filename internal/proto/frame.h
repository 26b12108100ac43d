// Frames of the session protocol: protocol byte 48, kind byte, big-endian
// 32-bit payload length, payload.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/blob.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/proto/message.h"
#include "internal/proto/version.h"

namespace quarn::proto {

inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::uint32_t kMaxPayload = 33554432;  // 32 MiB

struct FrameHeader {
  std::uint8_t Version = 0;
  MsgType Kind = 0;
  std::uint32_t Length = 0;
};

// Writes one frame with exactly one write call (Write, or WriteV of the head
// and a payload that is sent from where it lies). The caller keeps writers
// of one stream from running at once.
base::Status WriteMsg(base::Stream& w, const Message& m);
// The whole frame as WriteMsg writes it.
base::Result<base::Bytes> EncodeFrame(const Message& m);

// A caller's buffer cannot hold the frame or payload asked for.
inline const base::Error ErrBufferTooSmall{"proto: buffer too small"};
// A frame in memory is not one whole message of the kind asked for.
inline const base::Error ErrFrameMismatch{"proto: frame is not one message of the kind asked for"};

// Writes the whole frame as WriteMsg writes it into out and returns its
// length. Small fixed-size kinds (input, pings, acknowledgements) take no
// heap memory here. Fails as EncodeFrame does, then with ErrBufferTooSmall
// when out cannot hold the frame.
base::Result<std::size_t> EncodeFrameTo(const Message& m, std::span<std::uint8_t> out);

namespace detail {
void putHeader(std::uint8_t* dst, MsgType kind, std::size_t len);
}  // namespace detail

// A record of a kind that writes its payload into a caller's buffer.
template <class T>
concept EncodesInPlace = requires(const T& m, std::span<std::uint8_t> out) {
  { m.EncodePayloadTo(out) } -> std::same_as<base::Result<std::size_t>>;
};

// EncodeFrameTo for such a record, called without going through the Message
// interface.
template <EncodesInPlace T>
base::Result<std::size_t> EncodeFrameTo(const T& m, std::span<std::uint8_t> out) {
  // With no room at all the record's own checks still come first.
  const auto room = out.size() < kHeaderSize ? std::span<std::uint8_t>() : out.subspan(kHeaderSize);
  QUARN_ASSIGN_OR_RETURN(const std::size_t n, m.EncodePayloadTo(room));
  detail::putHeader(out.data(), T::kType, n);
  return kHeaderSize + n;
}

namespace detail {
// Checks a whole frame held in memory for DecodeFrameAs; true when the kind's
// records keep no bytes of their payload (decoded in place).
base::Result<bool> checkFrame(base::ByteView frame, MsgType kind);
// A blob over bytes it does not own, for records that keep none of them: an
// aliasing pointer without an owner, so no allocation and no reference count.
inline base::Blob borrowedBlob(base::ByteView bytes) {
  return base::Blob::Adopt(
      std::shared_ptr<const std::uint8_t[]>(std::shared_ptr<const std::uint8_t[]>(), bytes.data()),
      bytes.size());
}
}  // namespace detail

// Decodes one whole frame held in memory as a record of T's kind. The header
// is checked as ReadMsg checks it; then a frame of another kind or with bytes
// beyond its payload fails with ErrFrameMismatch, a cut one with
// base::ErrUnexpectedEOF. The small fixed-size kinds are decoded straight
// from frame; for the others the payload is copied once and decoded byte
// strings share that copy.
template <class T>
base::Result<T> DecodeFrameAs(base::ByteView frame) {
  QUARN_ASSIGN_OR_RETURN(const bool in_place, detail::checkFrame(frame, T::kType));
  const base::ByteView payload = frame.subspan(kHeaderSize);
  return T::Decode(in_place ? detail::borrowedBlob(payload) : base::Blob::Copy(payload));
}

// Reads and decodes one frame. base::ErrEOF at a frame boundary,
// base::ErrUnexpectedEOF inside a frame.
base::Result<MessagePtr> ReadMsg(base::Stream& r);

// The steps of ReadMsg, for readers that check a header before the payload
// is read (the start-up reader of a channel).
base::Result<FrameHeader> ReadHeader(base::Stream& r);
// Version, kind, maximum and the kind's read limit, in that order.
base::Status CheckHeader(const FrameHeader& h);
// Reads the payload the header announces and decodes it. The header is
// checked again first, so nothing is read or allocated for a bad one.
base::Result<MessagePtr> ReadPayload(base::Stream& r, const FrameHeader& h);

}  // namespace quarn::proto
