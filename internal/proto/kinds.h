// The table of message kinds: name, read limit and decoder of each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "internal/base/blob.h"
#include "internal/proto/message.h"

namespace quarn::proto {

using Decoder = base::Result<MessagePtr> (*)(const base::Blob& payload);
// Writes a message's payload into out and returns its length.
using SpanEncoder = base::Result<std::size_t> (*)(const Message& m, std::span<std::uint8_t> out);

// The largest payload of a kind registered with AddInPlace.
inline constexpr std::size_t kMaxInPlacePayload = 64;

struct KindInfo {
  std::string_view Name;
  // The largest payload a receiver accepts for the kind.
  std::uint32_t Limit;
  Decoder Decode;
  // Set for the small fixed-size kinds whose records keep no bytes of their
  // payload: they are encoded straight into the writer's buffer and decoded
  // straight from the reader's, without heap memory for the payload.
  SpanEncoder EncodeTo = nullptr;
};

namespace detail {
// The table once it is filled; null before the first look-up.
extern std::atomic<const KindInfo*> filled_kinds;
// Fills the table on the first look-up.
const KindInfo* kindOfFirst(MsgType t);
}  // namespace detail

// The kind's entry; nullptr for 0 and for numbers above the last kind.
// Inline: every frame read or written asks.
inline const KindInfo* KindOf(MsgType t) {
  const KindInfo* table = detail::filled_kinds.load(std::memory_order_acquire);
  if (table == nullptr) [[unlikely]] {
    return detail::kindOfFirst(t);
  }
  return t >= kinds::kFirst && t <= kinds::kLast ? table + t : nullptr;
}

// Turns a record type's static Decode into a table decoder.
template <class T>
base::Result<MessagePtr> DecodeAs(const base::Blob& payload) {
  auto r = T::Decode(payload);
  if (!r) return std::unexpected(std::move(r).error());
  return MessagePtr(std::make_unique<T>(std::move(*r)));
}

// Turns a record type's EncodePayloadTo into a table encoder. The table holds
// it under T's kind only, so m is a T.
template <class T>
base::Result<std::size_t> EncodeAs(const Message& m, std::span<std::uint8_t> out) {
  return static_cast<const T&>(m).EncodePayloadTo(out);
}

// Each family of kinds installs its decoders through one of these, called
// once when the table is first used.
class KindTable {
 public:
  template <class T>
  void Add() {
    set(T::kType, &DecodeAs<T>, nullptr);
  }
  // A kind whose record holds only numbers and flags (no byte string that
  // could refer to the payload) and writes itself with EncodePayloadTo.
  template <class T>
  void AddInPlace() {
    static_assert(T::kSize <= kMaxInPlacePayload);
    // Read by the thousand: made in the small records' blocks.
    static_assert(std::is_base_of_v<SmallMessageOf<T::kType>, T>);
    static_assert(sizeof(T) <= detail::kSmallRecordBytes);
    set(T::kType, &DecodeAs<T>, &EncodeAs<T>);
  }

 private:
  void set(MsgType t, Decoder d, SpanEncoder e);
};

void RegisterCoreKinds(KindTable& t);          // core_messages.cpp
void RegisterVideoControlKinds(KindTable& t);  // video_control.cpp
void RegisterInputKinds(KindTable& t);         // input_messages.cpp
void RegisterClipboardKinds(KindTable& t);     // clipboard.cpp
void RegisterAssistKinds(KindTable& t);        // assist.cpp
void RegisterShellKinds(KindTable& t);         // shell.cpp
void RegisterSyncKinds(KindTable& t);          // sync.cpp
void RegisterProfileKinds(KindTable& t);       // system_profile.cpp
void RegisterAIKinds(KindTable& t);            // ai.cpp
void RegisterWorkflowKinds(KindTable& t);      // ai_workflow.cpp
void RegisterPresentationKinds(KindTable& t);  // ai_presentation.cpp
void RegisterScriptKinds(KindTable& t);        // script.cpp

}  // namespace quarn::proto
