// Clipboard text on the control channel: the agent's sharing state, the
// pieces a text travels in, and their reassembly on the receiving side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/blob.h"
#include "internal/base/error.h"
#include "internal/proto/message.h"

namespace quarn::proto {

// The largest clipboard text and the largest piece of one.
inline constexpr std::uint32_t kMaxClipboardText = 1048576;  // 1 MiB
inline constexpr std::uint32_t kClipboardPieceSize = 32768;

inline const base::Error ErrInvalidClipboardState{"proto: invalid clipboard state"};
inline const base::Error ErrInvalidClipboardPiece{"proto: invalid clipboard piece"};
inline const base::Error ErrShortClipboardPiece{"proto: short clipboard piece"};
inline const base::Error ErrStaleClipboardTransfer{"proto: stale clipboard transfer"};
inline const base::Error ErrClipboardOutOfOrder{"proto: out-of-order clipboard piece"};
inline const base::Error ErrInvalidClipboardText{
    "proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)"};
inline const base::Error ErrClipboardIDExhausted{"clipboard transfer ID exhausted"};

// Kind 17: whether the agent shares the clipboard in this session.
struct ClipboardState final : MessageOf<kinds::kClipboardState> {
  bool Enabled = false;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ClipboardState> Decode(const base::Blob& payload);
};

// Kind 18: one piece of a clipboard text. An empty text is one piece with
// Total 0, Offset 0 and no data.
struct ClipboardChunk final : MessageOf<kinds::kClipboardChunk> {
  static constexpr std::size_t kHeadSize = 16;

  std::uint64_t TransferID = 0;  // not 0; the same for every piece of a text
  std::uint32_t Total = 0;       // byte length of the whole text
  std::uint32_t Offset = 0;      // position of this piece in the text
  base::Blob Data;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ClipboardChunk> Decode(const base::Blob& payload);

  // The piece's own rules; ErrInvalidClipboardPiece when one is broken.
  base::Status Validate() const;
};

// At most 1 MiB of valid UTF-8 without U+0000; ErrInvalidClipboardText
// otherwise. Checked before sending and after reassembly.
base::Status ValidateClipboardText(std::string_view text);

// The pieces of one outgoing transfer of `text` under `transfer_id`: pieces
// of kClipboardPieceSize bytes (the last one shorter; one empty piece for an
// empty text), sharing one copy of the text. Pieces are cut at byte
// positions; only the whole text is checked.
base::Result<std::vector<ClipboardChunk>> SplitClipboard(std::uint64_t transfer_id,
                                                         std::string_view text);

// Advances a sender's transfer counter and returns the new TransferID, so
// one sender numbers its transfers 1, 2, 3, ...; ErrClipboardIDExhausted
// when the counter cannot advance.
base::Result<std::uint64_t> NextClipboardTransferID(std::uint64_t& counter);

// Puts received pieces together again. Owned by the one task that reads the
// control channel; the default value is ready.
class ClipboardTransfer {
 public:
  // Feeds one piece: the text once this piece finished a valid one, nothing
  // while bytes are missing. Any error drops the transfer in progress; its
  // TransferID cannot be started again.
  base::Result<std::optional<std::string>> Add(const ClipboardChunk& piece);

  bool Active() const { return active_; }

 private:
  base::Result<std::optional<std::string>> add(const ClipboardChunk& piece);

  std::uint64_t last_ = 0;
  std::uint32_t total_ = 0;
  std::string collected_;
  bool active_ = false;
};

}  // namespace quarn::proto
