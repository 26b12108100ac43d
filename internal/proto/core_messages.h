// Hello, status and the core messages of a session.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/blob.h"
#include "internal/proto/message.h"

namespace quarn::proto {

// What the session is for; the agent answers with the same kind. The viewer
// opens kViewer sessions, shell commands kShell and the AI client's picture
// sessions kDesktop. Values above 2 are refused.
enum class SessionKind : std::uint8_t {
  kViewer = 0,
  kShell = 1,
  kDesktop = 2,
};

enum class ChannelRole : std::uint8_t {
  kVideo = 1,
  kControl = 2,
  kSync = 3,
};

// Video codecs, in the viewer's order of preference.
enum class Codec : std::uint8_t {
  kAV1 = 1,
  kHEVC = 2,
  kH264 = 3,
};

// "av1", "hevc", "h264", or "unknown(N)" for any other value.
std::string String(Codec c);

enum class CursorFormat : std::uint8_t {
  // 4 bytes a pixel: blue, green, red, alpha.
  kColor = 1,
  // Two 1-bit masks one below the other; Height counts the rows of both.
  kMonochrome = 2,
  // 4 bytes a pixel whose alpha byte is 0 or 255.
  kMaskedColor = 3,
};

enum class PointerAction : std::uint8_t {
  kMove = 0,
  kPress = 1,
  kRelease = 2,
};

enum class PointerButton : std::uint8_t {
  kNone = 0,
  kPrimary = 1,
  kSecondary = 2,
  kMiddle = 3,
  kFourth = 4,
  kFifth = 5,
};

// Kind 1: the first message on every channel, from both sides.
struct Hello final : MessageOf<kinds::kHello> {
  // Bytes of a Hello without codecs and with four empty texts.
  static constexpr std::size_t kMinSize = 27;

  SessionKind Kind = SessionKind::kViewer;
  std::array<std::uint8_t, 16> SessionID{};
  ChannelRole Role = ChannelRole::kVideo;
  std::vector<Codec> Codecs;
  std::string Hostname;
  std::string Username;
  std::string QuarnID;
  std::string Description;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<Hello> Decode(const base::Blob& payload);
};

// Kind 3: one encoded video frame.
struct VideoFrame final : MessageOf<kinds::kVideoFrame> {
  // Bytes of the prefix before the frame data.
  static constexpr std::size_t kPrefixSize = 38;

  std::uint64_t Generation = 0;
  std::uint64_t SourceSeq = 0;
  std::uint8_t Stream = 0;
  std::uint64_t Seq = 0;
  std::uint64_t TimestampUs = 0;
  bool Keyframe = false;
  std::uint32_t CaptureToSendUs = 0;
  base::Blob Data;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<VideoFrame> Decode(const base::Blob& payload);

  // Writes the frame header, the prefix and the data into one buffer, the
  // data copied once.
  base::Result<base::Bytes> EncodeFrame() const;

  // Bytes of a frame before Data: the 6-byte frame header and the prefix.
  static constexpr std::size_t kFrameHeadSize = 6 + kPrefixSize;
  // Writes them, for a writer that sends Data from where it lies. Fails as
  // EncodeFrame does.
  base::Result<std::array<std::uint8_t, kFrameHeadSize>> EncodeFrameHead() const;
};

// Kind 4: a cursor image. The codec only frames it; the receiver checks the
// shape (sizes, pitch, and Hash against CursorHash).
struct CursorShape final : MessageOf<kinds::kCursorShape> {
  static constexpr std::size_t kHeadSize = 19;

  std::uint64_t Hash = 0;
  CursorFormat Format = CursorFormat::kColor;
  std::uint16_t HotspotX = 0;
  std::uint16_t HotspotY = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::uint16_t Pitch = 0;  // bytes per row
  base::Blob Data;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<CursorShape> Decode(const base::Blob& payload);
};

// The identity of a cursor image: 64-bit FNV-1a over Format, the five
// 16-bit fields (big-endian) and Data. Hash itself is not part of it.
std::uint64_t CursorHash(const CursorShape& shape);

// Kind 5: where the remote cursor is and which shape it shows.
struct CursorPos final : SmallMessageOf<kinds::kCursorPos> {
  static constexpr std::size_t kSize = 25;

  std::uint64_t TimestampUs = 0;
  bool Visible = false;
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::uint64_t ShapeHash = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  // The payload written into out without heap memory; returns kSize. Fails
  // as EncodePayload does, or with ErrBufferTooSmall.
  base::Result<std::size_t> EncodePayloadTo(std::span<std::uint8_t> out) const;
  static base::Result<CursorPos> Decode(const base::Blob& payload);
};

// Kind 6: a key press or release.
struct Key final : SmallMessageOf<kinds::kKey> {
  static constexpr std::size_t kSize = 6;
  // Windows virtual-key codes that may be sent.
  static constexpr std::uint16_t kMinVirtualKey = 7;
  static constexpr std::uint16_t kMaxVirtualKey = 254;

  std::uint16_t VirtualKey = 0;
  std::uint16_t ScanCode = 0;  // set 1
  bool Down = false;
  bool Extended = false;

  base::Result<base::Bytes> EncodePayload() const override;
  // The payload written into out without heap memory; returns kSize. Fails
  // as EncodePayload does, or with ErrBufferTooSmall.
  base::Result<std::size_t> EncodePayloadTo(std::span<std::uint8_t> out) const;
  static base::Result<Key> Decode(const base::Blob& payload);
};

// Kind 7: text typed as a whole (control characters allowed).
struct Text final : MessageOf<kinds::kText> {
  static constexpr std::size_t kMaxBytes = 4096;

  std::string Text;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<proto::Text> Decode(const base::Blob& payload);
};

// Kind 8: a pointer move, press or release.
struct Pointer final : SmallMessageOf<kinds::kPointer> {
  static constexpr std::size_t kSize = 19;

  PointerAction Action = PointerAction::kMove;
  PointerButton Button = PointerButton::kNone;
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::uint8_t Buttons = 0;  // held buttons: bit b-1 for button b
  std::uint64_t Generation = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  // The payload written into out without heap memory; returns kSize. Fails
  // as EncodePayload does, or with ErrBufferTooSmall.
  base::Result<std::size_t> EncodePayloadTo(std::span<std::uint8_t> out) const;
  static base::Result<Pointer> Decode(const base::Blob& payload);
};

// Kind 9: a wheel step.
struct Wheel final : SmallMessageOf<kinds::kWheel> {
  static constexpr std::size_t kSize = 20;

  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int16_t DeltaX = 0;
  std::int16_t DeltaY = 0;
  std::uint64_t Generation = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  // The payload written into out without heap memory; returns kSize. Fails
  // as EncodePayload does, or with ErrBufferTooSmall.
  base::Result<std::size_t> EncodePayloadTo(std::span<std::uint8_t> out) const;
  static base::Result<Wheel> Decode(const base::Blob& payload);
};

// Kind 10: acknowledges a video frame, optionally asking for a key frame.
struct KeyframeReq final : SmallMessageOf<kinds::kKeyframeReq> {
  static constexpr std::size_t kSize = 18;

  std::uint64_t Generation = 0;
  std::uint8_t Stream = 0;
  std::uint64_t AckSeq = 0;
  bool ForceKeyframe = false;

  base::Result<base::Bytes> EncodePayload() const override;
  // The payload written into out without heap memory; returns kSize. Fails
  // as EncodePayload does, or with ErrBufferTooSmall.
  base::Result<std::size_t> EncodePayloadTo(std::span<std::uint8_t> out) const;
  static base::Result<KeyframeReq> Decode(const base::Blob& payload);
};

// Kind 11: a round-trip probe; either side may send one.
struct Ping final : SmallMessageOf<kinds::kPing> {
  static constexpr std::size_t kSize = 16;

  std::uint64_t ID = 0;
  std::uint64_t SentAtMicros = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  // The payload written into out without heap memory; returns kSize. Fails
  // as EncodePayload does, or with ErrBufferTooSmall.
  base::Result<std::size_t> EncodePayloadTo(std::span<std::uint8_t> out) const;
  static base::Result<Ping> Decode(const base::Blob& payload);
};

// Kind 12: the answer to a Ping, with its ID and SentAtMicros.
struct Pong final : SmallMessageOf<kinds::kPong> {
  static constexpr std::size_t kSize = 16;

  std::uint64_t ID = 0;
  std::uint64_t SentAtMicros = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  // The payload written into out without heap memory; returns kSize. Fails
  // as EncodePayload does, or with ErrBufferTooSmall.
  base::Result<std::size_t> EncodePayloadTo(std::span<std::uint8_t> out) const;
  static base::Result<Pong> Decode(const base::Blob& payload);
};

// Kind 13: the agent's answer to a Hello and its notices during a session.
// Neither side checks the text's encoding.
struct Status final : MessageOf<kinds::kStatus> {
  std::uint8_t Code = 0;
  std::string Text;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<Status> Decode(const base::Blob& payload);
};

// QuarnID empty or "hhh-hhh" in lower-case hexadecimal; Description valid
// UTF-8 of at most 100 characters without control characters.
bool ValidMachineMetadata(std::string_view quarn_id, std::string_view description);

inline const base::Error ErrInvalidStream{"invalid stream"};

}  // namespace quarn::proto
