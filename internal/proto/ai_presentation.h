// Presentations on a remote screen: pictures, slide shows, video and sound
// streams, live shares and music, and the agent's answers about them.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/base/blob.h"
#include "internal/base/json.h"
#include "internal/proto/message.h"

namespace quarn::proto {

inline constexpr std::size_t kMaxPresentationData = 16384;
inline constexpr std::size_t kMaxPresentationJSON = 1024;
inline constexpr std::uint64_t kMaxPresentationMicros = 9223372036854775;
inline constexpr std::size_t kMaxPresentationName = 160;
inline constexpr std::uint16_t kMaxPresentationVideoSide = 8192;
inline constexpr std::size_t kMaxPresentationError = 512;

inline const base::Error ErrInvalidAIPresentation{"proto: invalid AI presentation"};
inline const base::Error ErrInvalidAIPresentationHeader{"proto: invalid AI presentation header"};
inline const base::Error ErrInvalidAIPresentationPayload{"proto: invalid AI presentation payload"};
inline const base::Error ErrInvalidAIPresentationResult{"proto: invalid AI presentation result"};

// Kind 59: one operation of a presentation and, where it needs one, a piece
// of its data. Generation numbers the media stream an operation belongs to.
struct AIPresentation final : MessageOf<kinds::kAIPresentation> {
  std::string Operation;
  std::uint64_t ID = 0;
  std::uint32_t Generation = 0;
  std::uint8_t Screen = 0;
  // A Codec value (1 AV1, 2 HEVC, 3 H.264), held as its number for the JSON.
  std::uint8_t Codec = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::uint16_t VisibleWidth = 0;
  std::uint16_t VisibleHeight = 0;
  std::uint64_t AtMicros = 0;
  std::uint16_t Rotation = 0;
  bool Fullscreen = false;
  bool Hidden = false;
  bool Live = false;
  bool Exact = false;
  // More pieces of the same data follow; each such piece is full size.
  bool More = false;
  std::string Name;
  bool Keyframe = false;
  bool Preroll = false;
  bool Fade = false;
  // Sound codec: "aac" or "mp3".
  std::string Audio;
  std::uint32_t Rate = 0;
  std::uint8_t Channels = 0;
  std::uint8_t Volume = 0;
  bool Muted = false;
  // Not part of the JSON: the payload's tail.
  base::Blob Data;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Operation", &AIPresentation::Operation),
      base::json::Field("ID", &AIPresentation::ID),
      base::json::Field("Generation", &AIPresentation::Generation, base::json::kOmitEmpty),
      base::json::Field("Screen", &AIPresentation::Screen, base::json::kOmitEmpty),
      base::json::Field("Codec", &AIPresentation::Codec, base::json::kOmitEmpty),
      base::json::Field("Width", &AIPresentation::Width, base::json::kOmitEmpty),
      base::json::Field("Height", &AIPresentation::Height, base::json::kOmitEmpty),
      base::json::Field("VisibleWidth", &AIPresentation::VisibleWidth, base::json::kOmitEmpty),
      base::json::Field("VisibleHeight", &AIPresentation::VisibleHeight, base::json::kOmitEmpty),
      base::json::Field("AtMicros", &AIPresentation::AtMicros, base::json::kOmitEmpty),
      base::json::Field("Rotation", &AIPresentation::Rotation, base::json::kOmitEmpty),
      base::json::Field("Fullscreen", &AIPresentation::Fullscreen, base::json::kOmitEmpty),
      base::json::Field("Hidden", &AIPresentation::Hidden, base::json::kOmitEmpty),
      base::json::Field("Live", &AIPresentation::Live, base::json::kOmitEmpty),
      base::json::Field("Exact", &AIPresentation::Exact, base::json::kOmitEmpty),
      base::json::Field("More", &AIPresentation::More, base::json::kOmitEmpty),
      base::json::Field("Name", &AIPresentation::Name, base::json::kOmitEmpty),
      base::json::Field("Keyframe", &AIPresentation::Keyframe, base::json::kOmitEmpty),
      base::json::Field("Preroll", &AIPresentation::Preroll, base::json::kOmitEmpty),
      base::json::Field("Fade", &AIPresentation::Fade, base::json::kOmitEmpty),
      base::json::Field("Audio", &AIPresentation::Audio, base::json::kOmitEmpty),
      base::json::Field("Rate", &AIPresentation::Rate, base::json::kOmitEmpty),
      base::json::Field("Channels", &AIPresentation::Channels, base::json::kOmitEmpty),
      base::json::Field("Volume", &AIPresentation::Volume, base::json::kOmitEmpty),
      base::json::Field("Muted", &AIPresentation::Muted, base::json::kOmitEmpty));

  base::Status Check() const;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<AIPresentation> Decode(const base::Blob& payload);
};

// Kind 60: the agent's answer for a presentation.
struct AIPresentationResult final : MessageOf<kinds::kAIPresentationResult> {
  std::uint64_t ID = 0;
  // "end", "esc", "error", "ready", "shown", "stopped" or "disconnected".
  std::string Status;
  std::string Error;
  // With "ready": lossless display of the live share is on.
  bool Exact = false;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("ID", &AIPresentationResult::ID),
      base::json::Field("Status", &AIPresentationResult::Status),
      base::json::Field("Error", &AIPresentationResult::Error, base::json::kOmitEmpty),
      base::json::Field("Exact", &AIPresentationResult::Exact, base::json::kOmitEmpty));

  base::Status Check() const;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<AIPresentationResult> Decode(const base::Blob& payload);
};

}  // namespace quarn::proto
