// Longer desktop work of an AI agent: batches of actions, learning sessions
// and recordings, and the events the agent reports while they run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/blob.h"
#include "internal/base/json.h"
#include "internal/proto/ai.h"
#include "internal/proto/message.h"

namespace quarn::proto {

inline constexpr std::size_t kMaxWorkflowSteps = 32;
inline constexpr std::uint32_t kMaxRecordingMS = 86400000;  // 24 h
inline constexpr std::size_t kMaxAIWorkflowJSON = 524288;
inline constexpr std::size_t kMaxWorkflowEventJSON = 204800;
inline constexpr std::size_t kMaxWorkflowEventText = 32768;

inline const base::Error ErrInvalidAIWorkflow{"proto: invalid AI workflow"};
inline const base::Error ErrAIWorkflowTooLarge{"proto: AI workflow exceeds size limit"};
inline const base::Error ErrInvalidAIWorkflowEvent{"proto: invalid AI workflow event"};
inline const base::Error ErrInvalidAIWorkflowEventMetadata{
    "proto: invalid AI workflow event metadata"};
inline const base::Error ErrInvalidAIWorkflowPayload{"proto: invalid AI workflow payload"};

// Kind 57: start a batch, a learning session or a recording, or steer one.
struct AIWorkflow final : MessageOf<kinds::kAIWorkflow> {
  // "do", "learn", "record", "shot-saved" or "record-stop".
  std::string Operation;
  // Formats to keep, a bit set: 1 video, 2 shots, 4 text.
  std::uint8_t Keep = 0;
  std::uint8_t Screen = 0;
  std::uint32_t DurationMS = 0;
  // The batch step whose picture the client has stored ("shot-saved").
  std::uint8_t Step = 0;
  std::vector<AIRequest> Steps;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Operation", &AIWorkflow::Operation),
      base::json::Field("Keep", &AIWorkflow::Keep, base::json::kOmitEmpty),
      base::json::Field("Screen", &AIWorkflow::Screen, base::json::kOmitEmpty),
      base::json::Field("DurationMS", &AIWorkflow::DurationMS, base::json::kOmitEmpty),
      base::json::Field("Step", &AIWorkflow::Step, base::json::kOmitEmpty),
      base::json::Field("Steps", &AIWorkflow::Steps, base::json::kOmitEmpty));

  // The workflow's rules; the AI client checks before it sends.
  base::Status Check() const;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<AIWorkflow> Decode(const base::Blob& payload);
};

// Kind 58: one event of a running workflow. The PNG of Result travels as
// the payload's tail.
struct AIWorkflowEvent final : MessageOf<kinds::kAIWorkflowEvent> {
  // "start", "pause", "resume", "end", "click", "key", "typing", "window",
  // "password", "screen-text", "text-unavailable", "shot" or "step".
  std::string Kind;
  std::uint8_t Step = 0;
  std::uint64_t AtMicros = 0;
  std::string Text;
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::uint16_t Key = 0;
  std::uint8_t Modifiers = 0;
  std::string Button;
  bool Failed = false;
  std::optional<AIResult> Result;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Kind", &AIWorkflowEvent::Kind),
      base::json::Field("Step", &AIWorkflowEvent::Step, base::json::kOmitEmpty),
      base::json::Field("AtMicros", &AIWorkflowEvent::AtMicros, base::json::kOmitEmpty),
      base::json::Field("Text", &AIWorkflowEvent::Text, base::json::kOmitEmpty),
      base::json::Field("X", &AIWorkflowEvent::X, base::json::kOmitEmpty),
      base::json::Field("Y", &AIWorkflowEvent::Y, base::json::kOmitEmpty),
      base::json::Field("Key", &AIWorkflowEvent::Key, base::json::kOmitEmpty),
      base::json::Field("Modifiers", &AIWorkflowEvent::Modifiers, base::json::kOmitEmpty),
      base::json::Field("Button", &AIWorkflowEvent::Button, base::json::kOmitEmpty),
      base::json::Field("Failed", &AIWorkflowEvent::Failed, base::json::kOmitEmpty),
      base::json::Field("Result", &AIWorkflowEvent::Result, base::json::kOmitEmpty));

  base::Status Check() const;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<AIWorkflowEvent> Decode(const base::Blob& payload);
};

}  // namespace quarn::proto
