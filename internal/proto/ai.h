// Desktop actions of an AI agent: the request for one action or a picture,
// the agent's result with an optional PNG, and a one-line command to run.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/blob.h"
#include "internal/base/json.h"
#include "internal/proto/message.h"

namespace quarn::proto {

inline constexpr std::size_t kMaxAIText = 4096;
inline constexpr std::size_t kMaxAIKeys = 5;
inline constexpr std::uint16_t kMaxScrollSteps = 273;
inline constexpr std::uint8_t kMaxAIScreen = 16;
inline constexpr std::size_t kMaxAIError = 256;
inline constexpr std::size_t kMaxAIPNG = 8388608;  // 8 MiB
inline constexpr std::size_t kMaxAIResultJSON = 1024;
inline constexpr std::uint16_t kMaxAIPictureWidth = 1280;
inline constexpr std::uint16_t kMaxAIPictureHeight = 2048;
inline constexpr std::size_t kMaxShellCommand = 4096;

inline const base::Error ErrInvalidAIOperation{"proto: invalid AI operation"};
inline const base::Error ErrInvalidAIRequest{"proto: invalid AI request"};
inline const base::Error ErrClickButton{"click button must be left, middle or right"};
inline const base::Error ErrScrollDirection{"scroll direction must be up, down, left or right"};
inline const base::Error ErrScrollSteps{
    fmt::format("scroll steps must be between 1 and {}", kMaxScrollSteps)};
inline const base::Error ErrAIResultStatus{"proto: invalid AI result status"};
inline const base::Error ErrAIResultLimits{"proto: AI result exceeds limits"};
inline const base::Error ErrInvalidAIPicture{"proto: invalid AI picture"};
inline const base::Error ErrAIPictureNoFrame{"proto: AI picture is missing its frame ID"};
inline const base::Error ErrMissingAIResultMetadata{"proto: missing AI result metadata"};
inline const base::Error ErrInvalidAIResultMetadata{"proto: invalid AI result metadata"};
inline const base::Error ErrInvalidShellCommand{"proto: invalid shell command"};

// Kind 54: one desktop action or a picture. Positions are pixels of the
// picture named by Frame and Generation, so the agent can refuse an action
// computed on an outdated picture.
struct AIRequest final : MessageOf<kinds::kAIRequest> {
  // "shot", "click", "scroll", "type", "key", "ask", "point" or "clear".
  std::string Operation;
  std::uint64_t Frame = 0;
  std::uint64_t Generation = 0;
  std::uint16_t X = 0;
  std::uint16_t Y = 0;
  std::uint8_t Screen = 0;
  std::string Text;
  // One chord of Windows virtual-key codes, modifiers first.
  std::vector<std::uint16_t> Keys;
  bool Wait = false;
  bool Shot = false;
  std::string Button;
  std::string Direction;
  std::uint16_t Steps = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Operation", &AIRequest::Operation),
      base::json::Field("Frame", &AIRequest::Frame),
      base::json::Field("Generation", &AIRequest::Generation),
      base::json::Field("X", &AIRequest::X), base::json::Field("Y", &AIRequest::Y),
      base::json::Field("Screen", &AIRequest::Screen), base::json::Field("Text", &AIRequest::Text),
      base::json::Field("Keys", &AIRequest::Keys), base::json::Field("Wait", &AIRequest::Wait),
      base::json::Field("Shot", &AIRequest::Shot),
      base::json::Field("Button", &AIRequest::Button, base::json::kOmitEmpty),
      base::json::Field("Direction", &AIRequest::Direction, base::json::kOmitEmpty),
      base::json::Field("Steps", &AIRequest::Steps, base::json::kOmitEmpty));

  // The rules both sides check; batch steps of a workflow use it as well.
  base::Status Validate() const;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<AIRequest> Decode(const base::Blob& payload);
};

// Kind 55: the agent's answer, with a PNG of the screen when one was asked
// for and the screen changed.
struct AIResult final : MessageOf<kinds::kAIResult> {
  // "ok", "esc", "error", "space", "timeout" or "disconnected".
  std::string Status;
  std::string Error;
  std::uint64_t Frame = 0;
  std::uint64_t Generation = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::uint16_t NativeWidth = 0;
  std::uint16_t NativeHeight = 0;
  std::uint8_t Screen = 0;
  bool Unchanged = false;
  // Not part of the JSON: the payload's tail.
  base::Blob PNG;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Status", &AIResult::Status), base::json::Field("Error", &AIResult::Error),
      base::json::Field("Frame", &AIResult::Frame),
      base::json::Field("Generation", &AIResult::Generation),
      base::json::Field("Width", &AIResult::Width), base::json::Field("Height", &AIResult::Height),
      base::json::Field("NativeWidth", &AIResult::NativeWidth),
      base::json::Field("NativeHeight", &AIResult::NativeHeight),
      base::json::Field("Screen", &AIResult::Screen),
      base::json::Field("Unchanged", &AIResult::Unchanged));

  base::Status Validate() const;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<AIResult> Decode(const base::Blob& payload);
};

// Kind 56: one command line for the agent to run; its output comes back in
// the remote shell messages.
struct ShellExec final : MessageOf<kinds::kShellExec> {
  std::string Command;

  base::Status Validate() const;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ShellExec> Decode(const base::Blob& payload);
};

}  // namespace quarn::proto
