// Scripts run on the remote computer, and the shared note ("post-it") that
// people at both ends read and edit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/blob.h"
#include "internal/base/json.h"
#include "internal/proto/message.h"

namespace quarn::proto {

inline constexpr std::size_t kMaxScriptName = 96;
inline constexpr std::size_t kMaxScriptBody = 262144;
inline constexpr std::uint32_t kMaxScriptSeconds = 86400;
inline constexpr std::size_t kMaxPostitChars = 4000;
inline constexpr std::size_t kMaxPostitError = 256;
inline constexpr std::size_t kMaxPostitWho = 256;

inline const base::Error ErrInvalidScript{"proto: invalid script"};
inline const base::Error ErrInvalidPostit{"proto: invalid post-it"};
inline const base::Error ErrInvalidPostitEdit{"proto: invalid post-it edit"};

// The note's text: valid UTF-8, at most 4000 characters, and only line
// feeds, tabs and printable characters (from U+0080 on everything passes).
bool ValidPostitText(std::string_view text);

// Kind 61: run a script as the logged-in user or with administrator rights.
struct ScriptExec final : MessageOf<kinds::kScriptExec> {
  // "windows", "mac", "linux", or empty for any system.
  std::string System;
  // "user" or "admin".
  std::string Context;
  std::string Name;
  std::string Body;
  std::uint32_t MaxSeconds = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("system", &ScriptExec::System, base::json::kOmitEmpty),
      base::json::Field("context", &ScriptExec::Context),
      base::json::Field("name", &ScriptExec::Name), base::json::Field("body", &ScriptExec::Body),
      base::json::Field("max_seconds", &ScriptExec::MaxSeconds));

  base::Status Validate() const;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ScriptExec> Decode(const base::Blob& payload);
};

// Who changed the note last, and when.
struct PostitEdited {
  // Milliseconds since 1970-01-01 UTC.
  std::int64_t AtMillis = 0;
  std::string Who;
  // The change was made at the remote computer.
  bool Zirare = false;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("at", &PostitEdited::AtMillis),
                      base::json::Field("who", &PostitEdited::Who),
                      base::json::Field("remote", &PostitEdited::Zirare));
};

// Kind 62: the note's state, or the agent's answer to an edit (Reply).
struct PostitState final : MessageOf<kinds::kPostitState> {
  std::string Text;
  // 0: there is no note yet.
  std::uint64_t Version = 0;
  std::optional<PostitEdited> Edited;
  bool Pinned = false;
  bool Shown = false;
  bool Writable = false;
  std::uint32_t Reply = 0;
  std::string Error;
  // The answered edit was based on an older version and changed nothing.
  bool Stale = false;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("text", &PostitState::Text),
                      base::json::Field("version", &PostitState::Version),
                      base::json::Field("edited", &PostitState::Edited, base::json::kOmitEmpty),
                      base::json::Field("pinned", &PostitState::Pinned),
                      base::json::Field("shown", &PostitState::Shown),
                      base::json::Field("writable", &PostitState::Writable, base::json::kOmitEmpty),
                      base::json::Field("reply", &PostitState::Reply, base::json::kOmitEmpty),
                      base::json::Field("error", &PostitState::Error, base::json::kOmitEmpty),
                      base::json::Field("stale", &PostitState::Stale, base::json::kOmitEmpty));

  base::Status Validate() const;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<PostitState> Decode(const base::Blob& payload);
};

// Kind 63: change the note's text, or show or hide it.
struct PostitEdit final : MessageOf<kinds::kPostitEdit> {
  // Never 0; the answering state carries it in Reply.
  std::uint32_t ID = 0;
  // "set", "append" or "show".
  std::string Op;
  // The version a "set" is based on.
  std::uint64_t Base = 0;
  std::string Text;
  bool Shown = false;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("id", &PostitEdit::ID), base::json::Field("op", &PostitEdit::Op),
      base::json::Field("base", &PostitEdit::Base, base::json::kOmitEmpty),
      base::json::Field("text", &PostitEdit::Text, base::json::kOmitEmpty),
      base::json::Field("shown", &PostitEdit::Shown, base::json::kOmitEmpty));

  base::Status Validate() const;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<PostitEdit> Decode(const base::Blob& payload);
};

}  // namespace quarn::proto
