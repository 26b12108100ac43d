// Frames of the agent-update connection: a kind byte, a big-endian 32-bit
// length and the payload; JSON records for the open and state frames.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/stream.h"

namespace quarn::updatewire {

inline const base::Error ErrInvalidFrame{"invalid update channel frame"};

inline constexpr std::uint32_t kMaxPayload = 1048576;  // what a writer ever writes
inline constexpr std::uint32_t kMaxJSON = 262144;      // what ReadJSON accepts

// Frame kinds.
inline constexpr std::uint8_t kOpen = 1;
inline constexpr std::uint8_t kManifest = 2;
inline constexpr std::uint8_t kSignature = 3;
inline constexpr std::uint8_t kPublicKey = 4;
inline constexpr std::uint8_t kPackage = 5;
inline constexpr std::uint8_t kEnd = 6;
inline constexpr std::uint8_t kState = 128;

// The first frame on each channel of an update connection.
struct Open {
  std::string Role;     // "companion" or "main"
  std::string Request;  // "status" or "update" on the main channel
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("role", &Open::Role),
                      base::json::Field("request", &Open::Request, base::json::kOmitEmpty));
};

// The agent's state.
struct State {
  std::string Current;  // the "state" key; a member cannot take the record's own name
  std::string Version, Target, Code, Text, LastState, LastTarget, LastError;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("state", &State::Current),
                      base::json::Field("version", &State::Version, base::json::kOmitEmpty),
                      base::json::Field("target", &State::Target, base::json::kOmitEmpty),
                      base::json::Field("code", &State::Code, base::json::kOmitEmpty),
                      base::json::Field("text", &State::Text, base::json::kOmitEmpty),
                      base::json::Field("last_state", &State::LastState, base::json::kOmitEmpty),
                      base::json::Field("last_target", &State::LastTarget, base::json::kOmitEmpty),
                      base::json::Field("last_error", &State::LastError, base::json::kOmitEmpty));
};

// The agent refused the update; the error's text is Text.
struct Refusal {
  std::string Code;
  std::string Text;
  std::string Message() const { return Text; }
};

struct Frame {
  std::uint8_t Kind = 0;
  base::Bytes Payload;
};

// Writes one frame in one write call; a payload over kMaxPayload is refused
// with ErrInvalidFrame before anything is written.
base::Status WriteFrame(base::Stream& w, std::uint8_t kind, base::ByteView payload);
// Reads one frame; a length above `max` fails without reading the payload.
base::Result<Frame> ReadFrame(base::Stream& r, std::uint32_t max);

template <class T>
base::Status WriteJSON(base::Stream& w, std::uint8_t kind, const T& record) {
  return WriteFrame(w, kind, base::AsBytes(base::json::Encode(record)));
}

// Reads a frame of at most kMaxJSON bytes that must be of `kind` and decode
// into `record`; anything else is ErrInvalidFrame.
template <class T>
base::Status ReadJSON(base::Stream& r, std::uint8_t kind, T& record) {
  QUARN_ASSIGN_OR_RETURN(Frame f, ReadFrame(r, kMaxJSON));
  if (f.Kind != kind) return base::Fail(ErrInvalidFrame);
  auto parsed = base::json::Parse(base::AsText(f.Payload));
  if (!parsed || !base::json::FromValue(*parsed, record)) return base::Fail(ErrInvalidFrame);
  return base::Ok();
}

}  // namespace quarn::updatewire
