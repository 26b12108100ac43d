/*
 * Encodes clipboard messages, cuts a text into chunks and joins them again. A sender takes an ID
 * from NextClipboardTransferID and passes it to SplitClipboard, and the receiver feeds decoded
 * chunks to ClipboardTransfer::Add in the order they were cut. ClipboardChunk::Validate runs on
 * encode, on decode and again in add, but sees sizes only; the text itself is checked before
 * cutting and after joining.
 */
#include "internal/proto/clipboard.h"

#include <algorithm>
#include <limits>

#include "internal/base/text.h"
#include "internal/proto/kinds.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

// --- ClipboardState ----------------------------------------------------------

base::Result<base::Bytes> ClipboardState::EncodePayload() const {
  return base::Bytes{static_cast<std::uint8_t>(Enabled ? 1 : 0)};
}

base::Result<ClipboardState> ClipboardState::Decode(const base::Blob& payload) {
  if (payload.size() != 1 || payload.data()[0] > 1) return base::Fail(ErrInvalidClipboardState);
  ClipboardState s;
  s.Enabled = payload.data()[0] == 1;
  return s;
}

// --- ClipboardChunk ----------------------------------------------------------

base::Status ClipboardChunk::Validate() const {
  // Offset > Total is tested before Total - Offset, because the unsigned subtraction would wrap:
  // Total 5 and Offset 6 would leave room for 4294967295 bytes.
  if (TransferID == 0 || Total > kMaxClipboardText || Offset > Total ||
      Data.size() > kClipboardPieceSize || Data.size() > Total - Offset ||
      (Data.empty() && Total != 0)) {
    return base::Fail(ErrInvalidClipboardPiece);
  }
  return base::Ok();
}

base::Result<base::Bytes> ClipboardChunk::EncodePayload() const {
  QUARN_RETURN_IF_ERROR(Validate());
  WireWriter w(kHeadSize + Data.size());
  w.U64(TransferID);
  w.U32(Total);
  w.U32(Offset);
  w.Raw(Data.View());
  return w.Take();
}

base::Result<ClipboardChunk> ClipboardChunk::Decode(const base::Blob& payload) {
  if (payload.size() < kHeadSize) return base::Fail(ErrShortClipboardPiece);
  WireReader r(payload);
  ClipboardChunk c;
  c.TransferID = r.U64();
  c.Total = r.U32();
  c.Offset = r.U32();
  c.Data = r.Rest();
  QUARN_RETURN_IF_ERROR(c.Validate());
  return c;
}

// --- Texts and senders -------------------------------------------------------

base::Status ValidateClipboardText(std::string_view text) {
  if (text.size() > kMaxClipboardText || text.find('\0') != std::string_view::npos ||
      !base::text::ValidUTF8(text)) {
    return base::Fail(ErrInvalidClipboardText);
  }
  return base::Ok();
}

base::Result<std::vector<ClipboardChunk>> SplitClipboard(std::uint64_t transfer_id,
                                                         std::string_view text) {
  QUARN_RETURN_IF_ERROR(ValidateClipboardText(text));
  if (transfer_id == 0) return base::Fail(ErrInvalidClipboardPiece);
  base::Blob whole = base::Blob::Copy(text);
  const auto total = static_cast<std::uint32_t>(text.size());
  std::vector<ClipboardChunk> pieces;
  // An upper bound: 32769 bytes need the 2 reserved places, 32768 bytes use only 1 of 2.
  pieces.reserve(total / kClipboardPieceSize + 1);
  std::uint32_t off = 0;
  // The body runs once even when total is 0, which yields the single empty piece.
  do {
    ClipboardChunk c;
    c.TransferID = transfer_id;
    c.Total = total;
    c.Offset = off;
    std::uint32_t n = std::min(kClipboardPieceSize, total - off);
    c.Data = whole.Slice(off, n);
    pieces.push_back(std::move(c));
    off += n;
  } while (off < total);
  return pieces;
}

base::Result<std::uint64_t> NextClipboardTransferID(std::uint64_t& counter) {
  // Tested before the increment, so the counter keeps its value on failure and never wraps to 0,
  // an ID that Validate refuses.
  if (counter == std::numeric_limits<std::uint64_t>::max()) {
    return base::Fail(ErrClipboardIDExhausted);
  }
  return ++counter;
}

// --- ClipboardTransfer -------------------------------------------------------

base::Result<std::optional<std::string>> ClipboardTransfer::Add(const ClipboardChunk& piece) {
  // Failures inside add can leave a half-built text, so the reset sits here for all of them. last_
  // is kept, which blocks the dropped ID.
  auto r = add(piece);
  if (!r) {
    collected_ = std::string();
    active_ = false;
  }
  return r;
}

base::Result<std::optional<std::string>> ClipboardTransfer::add(const ClipboardChunk& piece) {
  QUARN_RETURN_IF_ERROR(piece.Validate());
  if (piece.Offset == 0) {
    if (piece.TransferID <= last_) return base::Fail(ErrStaleClipboardTransfer);
    last_ = piece.TransferID;
    total_ = piece.Total;
    collected_ = std::string();
    // Validate has capped Total, so a piece can reserve no more than 1 MiB.
    collected_.reserve(total_);
    active_ = true;
  }
  // Requiring Offset to equal the bytes collected refuses gaps and repeats alike.
  if (!active_ || piece.TransferID != last_ || piece.Total != total_ ||
      piece.Offset != collected_.size()) {
    return base::Fail(ErrClipboardOutOfOrder);
  }
  collected_.append(piece.Data.Text());
  if (collected_.size() < total_) return std::nullopt;

  std::string text = std::move(collected_);
  collected_ = std::string();
  active_ = false;
  // Only the joined text can be checked, since a cut may split a character.
  QUARN_RETURN_IF_ERROR(ValidateClipboardText(text));
  return std::optional<std::string>(std::move(text));
}

void RegisterClipboardKinds(KindTable& t) {
  t.Add<ClipboardState>();
  t.Add<ClipboardChunk>();
}

}  // namespace quarn::proto
