// File sync messages (the question and answer on the control channel, and
// offers, chunks, acknowledgements, cancels, removals, free space and
// priority on the sync channel) and the rules for synced file names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/blob.h"
#include "internal/base/error.h"
#include "internal/proto/message.h"

namespace quarn::proto {

inline constexpr std::size_t kMaxSyncName = 1024;  // bytes
inline constexpr std::size_t kMaxSyncChunk = 65536;

inline const base::Error ErrInvalidSyncOpen{"proto: invalid sync open"};
inline const base::Error ErrInvalidSyncState{"proto: invalid sync state"};
inline const base::Error ErrInvalidSyncName{"proto: invalid sync name"};
inline const base::Error ErrInvalidSyncOffer{"proto: invalid sync offer"};
inline const base::Error ErrInvalidSyncChunk{"proto: invalid sync chunk"};
inline const base::Error ErrInvalidSyncStatus{"proto: invalid sync status"};
inline const base::Error ErrInvalidSyncAck{"proto: invalid sync ack"};
inline const base::Error ErrInvalidSyncCancel{"proto: invalid sync cancel"};
inline const base::Error ErrInvalidSyncRemove{"proto: invalid sync remove"};
inline const base::Error ErrInvalidSyncFree{"proto: invalid sync free space"};
inline const base::Error ErrInvalidSyncPriority{"proto: invalid sync priority"};

// Kind 34: the client asks whether sync is possible. No fields.
struct SyncOpen final : MessageOf<kinds::kSyncOpen> {
  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<SyncOpen> Decode(const base::Blob& payload);
};

// Kind 35: the agent's answer. Reason 0: available, Text is the destination
// folder; otherwise Text is the reason to show, and Reason 2 asks the client
// to ask again.
struct SyncState final : MessageOf<kinds::kSyncState> {
  static constexpr std::uint8_t kMaxReason = 6;
  static constexpr std::size_t kMaxText = 512;

  std::uint8_t Reason = 0;
  std::string Text;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<SyncState> Decode(const base::Blob& payload);
};

// Kind 36: one file announced under transfer number ID.
struct SyncOffer final : MessageOf<kinds::kSyncOffer> {
  static constexpr std::size_t kHeadSize = 46;  // up to and with the name's length

  std::uint32_t ID = 0;
  std::uint64_t Size = 0;
  std::array<std::uint8_t, 32> SHA256{};
  std::string Name;  // 1..1024 bytes of UTF-8; the sync code applies ValidSyncName

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<SyncOffer> Decode(const base::Blob& payload);
};

// Kind 37: file bytes at Offset of transfer ID.
struct SyncChunk final : MessageOf<kinds::kSyncChunk> {
  static constexpr std::size_t kHeadSize = 12;

  std::uint32_t ID = 0;
  std::uint64_t Offset = 0;
  base::Blob Data;  // 1..65536 bytes

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<SyncChunk> Decode(const base::Blob& payload);
};

// Kind 38: bytes written so far for transfer ID; Status ends or refuses it.
struct SyncAck final : SmallMessageOf<kinds::kSyncAck> {
  static constexpr std::size_t kSize = 13;
  static constexpr std::uint8_t kMaxStatus = 7;

  std::uint32_t ID = 0;
  std::uint64_t Written = 0;
  std::uint8_t Status = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  // The payload written into out without heap memory; returns kSize. Fails
  // as EncodePayload does, or with ErrBufferTooSmall.
  base::Result<std::size_t> EncodePayloadTo(std::span<std::uint8_t> out) const;
  static base::Result<SyncAck> Decode(const base::Blob& payload);
};

// Kind 39: abandons transfer ID.
struct SyncCancel final : MessageOf<kinds::kSyncCancel> {
  std::uint32_t ID = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<SyncCancel> Decode(const base::Blob& payload);
};

// Kind 40: asks the other side to remove a synced file.
struct SyncRemove final : MessageOf<kinds::kSyncRemove> {
  std::string Name;  // 1..1024 bytes of UTF-8

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<SyncRemove> Decode(const base::Blob& payload);
};

// Kind 41: free bytes at the sender's destination.
struct SyncFree final : MessageOf<kinds::kSyncFree> {
  std::uint64_t Bytes = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<SyncFree> Decode(const base::Blob& payload);
};

// Kind 42: switches the sender to high priority or back.
struct SyncPriority final : MessageOf<kinds::kSyncPriority> {
  bool High = false;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<SyncPriority> Decode(const base::Blob& payload);
};

// True when the name may travel in a SyncOffer or SyncRemove and be created
// on the other side, whatever its system: 1..1024 bytes of UTF-8 and at most
// 200 characters, no "..", none of / \ < > : " | ? *, no leading space, no
// trailing space or dot, no control character, not a Windows device name,
// and not a name that sync skips.
bool ValidSyncName(std::string_view name);

// True for system and temporary files that sync leaves alone.
bool SkipSyncName(std::string_view name);

}  // namespace quarn::proto
