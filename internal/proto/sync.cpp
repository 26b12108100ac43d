/*
 * Turns the sync records into payload bytes and back, and decides which file names may be synced.
 * Encoders of records with limits check their fields before they write; decoders refuse a payload
 * that is short, too long or out of range with that record's own error. Names are judged at two
 * levels: a loose one that the codecs apply to SyncOffer and SyncRemove, and the strict
 * ValidSyncName, which builds on it and is left to the caller. RegisterSyncKinds enters the
 * records in a KindTable. No state is kept between calls.
 */
#include "internal/proto/sync.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/proto/kinds.h"
#include "internal/proto/span_payload_internal.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace text = base::text;

namespace {

// Counts bytes, not characters, and lets slashes, device names and the like through, so a name
// that decodes is not yet fit to create a file with.
bool validWireName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxSyncName && text::ValidUTF8(name);
}

}  // namespace

// --- SyncOpen ----------------------------------------------------------------

base::Result<base::Bytes> SyncOpen::EncodePayload() const { return base::Bytes(); }

base::Result<SyncOpen> SyncOpen::Decode(const base::Blob& payload) {
  if (!payload.empty()) return base::Fail(ErrInvalidSyncOpen);
  return SyncOpen();
}

// --- SyncState ---------------------------------------------------------------

base::Result<base::Bytes> SyncState::EncodePayload() const {
  if (Reason > kMaxReason || Text.size() > kMaxText || !text::ValidUTF8(Text)) {
    return base::Fail(ErrInvalidSyncState);
  }
  // One byte for Reason and two for the length of Text; kMaxText keeps that length well within 16
  // bits.
  WireWriter w(3 + Text.size());
  w.U8(Reason);
  w.Text16(Text);
  return w.Take();
}

base::Result<SyncState> SyncState::Decode(const base::Blob& payload) {
  WireReader r(payload);
  SyncState s;
  s.Reason = r.U8();
  s.Text = r.Text16();
  // The fields are read without a check after each one. Done() fails both when a read ran past the
  // end and when bytes are left over, so nothing in s may be used before it.
  if (!r.Done() || s.Reason > kMaxReason || s.Text.size() > kMaxText || !text::ValidUTF8(s.Text)) {
    return base::Fail(ErrInvalidSyncState);
  }
  return s;
}

// --- SyncOffer ---------------------------------------------------------------

base::Result<base::Bytes> SyncOffer::EncodePayload() const {
  if (!validWireName(Name)) return base::Fail(ErrInvalidSyncName);
  // kHeadSize already counts the two length bytes that Text16 writes: 4 + 8 + 32 + 2 = 46, so the
  // longest name gives 46 + 1024 = 1070 bytes.
  WireWriter w(kHeadSize + Name.size());
  w.U32(ID);
  w.U64(Size);
  w.Raw(base::ByteView(SHA256));
  w.Text16(Name);
  return w.Take();
}

base::Result<SyncOffer> SyncOffer::Decode(const base::Blob& payload) {
  WireReader r(payload);
  SyncOffer o;
  o.ID = r.U32();
  o.Size = r.U64();
  base::Blob sum = r.Bytes(o.SHA256.size());
  o.Name = r.Text16();
  if (!r.Done() || !validWireName(o.Name)) return base::Fail(ErrInvalidSyncOffer);
  // The copy waits until Done() has passed, because only then is sum known to hold all 32 bytes.
  std::copy_n(sum.data(), o.SHA256.size(), o.SHA256.begin());
  return o;
}

// --- SyncChunk ---------------------------------------------------------------

base::Result<base::Bytes> SyncChunk::EncodePayload() const {
  // The data is sent without a length of its own, since it runs to the end of the payload.
  if (Data.empty() || Data.size() > kMaxSyncChunk) return base::Fail(ErrInvalidSyncChunk);
  WireWriter w(kHeadSize + Data.size());
  w.U32(ID);
  w.U64(Offset);
  w.Raw(Data.View());
  return w.Take();
}

base::Result<SyncChunk> SyncChunk::Decode(const base::Blob& payload) {
  // Sizes 13 to 65548 pass: the 12 head bytes and 1 to 65536 bytes of data. With the head known to
  // be there and Rest() taking what follows, no Done() check is needed.
  if (payload.size() <= kHeadSize || payload.size() > kHeadSize + kMaxSyncChunk) {
    return base::Fail(ErrInvalidSyncChunk);
  }
  WireReader r(payload);
  SyncChunk c;
  c.ID = r.U32();
  c.Offset = r.U64();
  c.Data = r.Rest();
  return c;
}

// --- SyncAck -----------------------------------------------------------------

base::Result<base::Bytes> SyncAck::EncodePayload() const { return encodeVia(*this); }

base::Result<std::size_t> SyncAck::EncodePayloadTo(std::span<std::uint8_t> out) const {
  // Checked before the writer is made, so a refused status leaves out untouched.
  if (Status > kMaxStatus) return base::Fail(ErrInvalidSyncStatus);
  // Writes 4 + 8 + 1 = 13 bytes, which is kSize. The writes are not checked one by one; written()
  // reports afterwards if out was too small.
  SpanWriter w(out);
  w.U32(ID);
  w.U64(Written);
  w.U8(Status);
  return written(w);
}

base::Result<SyncAck> SyncAck::Decode(const base::Blob& payload) {
  WireReader r(payload);
  SyncAck a;
  a.ID = r.U32();
  a.Written = r.U64();
  a.Status = r.U8();
  if (!r.Done() || a.Status > kMaxStatus) return base::Fail(ErrInvalidSyncAck);
  return a;
}

// --- SyncCancel, SyncFree, SyncPriority --------------------------------------

base::Result<base::Bytes> SyncCancel::EncodePayload() const {
  WireWriter w(4);
  w.U32(ID);
  return w.Take();
}

base::Result<SyncCancel> SyncCancel::Decode(const base::Blob& payload) {
  WireReader r(payload);
  SyncCancel c;
  c.ID = r.U32();
  if (!r.Done()) return base::Fail(ErrInvalidSyncCancel);
  return c;
}

base::Result<base::Bytes> SyncFree::EncodePayload() const {
  WireWriter w(8);
  w.U64(Bytes);
  return w.Take();
}

base::Result<SyncFree> SyncFree::Decode(const base::Blob& payload) {
  WireReader r(payload);
  SyncFree f;
  f.Bytes = r.U64();
  if (!r.Done()) return base::Fail(ErrInvalidSyncFree);
  return f;
}

base::Result<base::Bytes> SyncPriority::EncodePayload() const {
  return base::Bytes{static_cast<std::uint8_t>(High ? 1 : 0)};
}

base::Result<SyncPriority> SyncPriority::Decode(const base::Blob& payload) {
  // A byte above 1 is refused instead of being read as true, so each setting has exactly one
  // encoding.
  if (payload.size() != 1 || payload.data()[0] > 1) return base::Fail(ErrInvalidSyncPriority);
  SyncPriority p;
  p.High = payload.data()[0] == 1;
  return p;
}

// --- SyncRemove --------------------------------------------------------------

base::Result<base::Bytes> SyncRemove::EncodePayload() const {
  if (!validWireName(Name)) return base::Fail(ErrInvalidSyncName);
  WireWriter w(2 + Name.size());
  w.Text16(Name);
  return w.Take();
}

base::Result<SyncRemove> SyncRemove::Decode(const base::Blob& payload) {
  WireReader r(payload);
  SyncRemove m;
  m.Name = r.Text16();
  if (!r.Done() || !validWireName(m.Name)) return base::Fail(ErrInvalidSyncRemove);
  return m;
}

// --- Names -------------------------------------------------------------------

namespace {

// Compares the part before the first dot, without its trailing spaces and in upper case: "Con
// .log" becomes "CON .LOG", then "CON ", then "CON", and is reserved.
bool reservedDeviceName(std::string_view name) {
  // Per-character upper case: the device names are ASCII, and no character
  // whose full mapping differs from its simple one maps to plain ASCII
  // letters that could spell one.
  std::string upper = text::ToUpper(name);
  std::string_view stem = upper;
  stem = stem.substr(0, stem.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // The size test keeps longer names such as "COM10" free and makes stem[3] valid to read. Digit 0
  // is not reserved, so "COM0" passes.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool ValidSyncName(std::string_view name) {
  // This must come first: it refuses the empty name, on which back() and front() below would be
  // undefined. The 200 characters take at most 800 bytes in UTF-8, so a name within that count
  // also fits kMaxSyncName.
  if (!validWireName(name) || text::RuneCount(name) > 200) return false;
  if (name.find("..") != std::string_view::npos ||
      name.find_first_of("/\\<>:\"|?*") != std::string_view::npos) {
    return false;
  }
  if (name.back() == ' ' || name.back() == '.' || name.front() == ' ') return false;
  // The bytes must be unsigned: where char is signed, the bytes of a non-ASCII character would be
  // negative and count as below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return !reservedDeviceName(name) && !SkipSyncName(name);
}

// Whole names, a prefix and suffixes are matched on the lower-cased name, so "film.PART" is
// skipped while "report.tmp.txt" is kept.
bool SkipSyncName(std::string_view name) {
  std::string lower = text::ToLowerFull(name);
  return lower == ".ds_store" || lower == "thumbs.db" || lower == "desktop.ini" ||
         lower.starts_with("~") || lower.ends_with(".part") || lower.ends_with(".tmp");
}

void RegisterSyncKinds(KindTable& t) {
  t.Add<SyncOpen>();
  t.Add<SyncState>();
  t.Add<SyncOffer>();
  t.Add<SyncChunk>();
  // SyncAck is the one record here that is a SmallMessageOf and can write itself with
  // EncodePayloadTo.
  t.AddInPlace<SyncAck>();
  t.Add<SyncCancel>();
  t.Add<SyncRemove>();
  t.Add<SyncFree>();
  t.Add<SyncPriority>();
}

}  // namespace quarn::proto
