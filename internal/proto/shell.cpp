/*
 * Encodes and decodes the shell messages in a binary form, with limits checked in both directions.
 * Sizes, data pieces and texts each have shared helpers, so message types with the same layout
 * follow the same rules. Encoders name the broken rule, while decoders mostly report a malformed
 * message; data lengths and a bad shell name keep their specific errors. The registration function
 * at the end enters the types in a kind table.
 */
#include "internal/proto/shell.h"

#include "internal/base/text.h"
#include "internal/proto/kinds.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

namespace {

// The limit is in bytes, and an empty text passes.
bool validShellText(std::string_view s) {
  return s.size() <= kMaxShellText && s.find('\0') == std::string_view::npos &&
         base::text::ValidUTF8(s);
}

bool validSize(std::uint16_t columns, std::uint16_t rows) {
  return columns >= 1 && columns <= kMaxShellSize && rows >= 1 && rows <= kMaxShellSize;
}

base::Result<base::Bytes> encodeSize(std::uint16_t columns, std::uint16_t rows) {
  if (!validSize(columns, rows)) return base::Fail(ErrInvalidShellSize);
  // Two 16-bit numbers, high byte first: 80 by 24 becomes 00 50 00 18.
  WireWriter w(4);
  w.U16(columns);
  w.U16(rows);
  return w.Take();
}

template <class T>
base::Result<T> decodeSize(const base::Blob& payload) {
  WireReader r(payload);
  T m;
  m.Columns = r.U16();
  m.Rows = r.U16();
  // The reads above are not checked one by one; Done fails both for a payload that ended early and
  // for one with bytes left over.
  if (!r.Done() || !validSize(m.Columns, m.Rows)) return base::Fail(ErrMalformedShell);
  return m;
}

base::Result<base::Bytes> encodeData(const base::Blob& data) {
  // An empty piece is refused as well, so a data message carries from 1 to 32768 bytes.
  if (data.empty() || data.size() > kMaxShellData) return base::Fail(ErrInvalidShellData);
  return data.ToBytes();
}

template <class T>
base::Result<T> decodeData(const base::Blob& payload) {
  if (payload.empty() || payload.size() > kMaxShellData) return base::Fail(ErrInvalidShellData);
  T m;
  // The content is not inspected, since terminal data need not be UTF-8.
  m.Data = payload;
  return m;
}

// A shell text (at most 1024 bytes of UTF-8 without U+0000) as text16, or
// ErrInvalidShellMetadata.
base::Result<base::Bytes> shellString(std::string_view text) {
  if (!validShellText(text)) return base::Fail(ErrInvalidShellMetadata);
  WireWriter w(2 + text.size());
  w.Text16(text);
  return w.Take();
}

}  // namespace

base::Result<base::Bytes> ShellStart::EncodePayload() const { return encodeSize(Columns, Rows); }
base::Result<ShellStart> ShellStart::Decode(const base::Blob& payload) {
  return decodeSize<ShellStart>(payload);
}

base::Result<base::Bytes> ShellResize::EncodePayload() const { return encodeSize(Columns, Rows); }
base::Result<ShellResize> ShellResize::Decode(const base::Blob& payload) {
  return decodeSize<ShellResize>(payload);
}

base::Result<base::Bytes> ShellInput::EncodePayload() const { return encodeData(Data); }
base::Result<ShellInput> ShellInput::Decode(const base::Blob& payload) {
  return decodeData<ShellInput>(payload);
}

base::Result<base::Bytes> ShellOutput::EncodePayload() const { return encodeData(Data); }
base::Result<ShellOutput> ShellOutput::Decode(const base::Blob& payload) {
  return decodeData<ShellOutput>(payload);
}

base::Result<base::Bytes> ShellReady::EncodePayload() const {
  QUARN_ASSIGN_OR_RETURN(base::Bytes out, shellString(Shell));
  QUARN_ASSIGN_OR_RETURN(base::Bytes user, shellString(User));
  // Two length-prefixed texts back to back: "sh" and "u" take 4 + 3 = 7 bytes.
  out.insert(out.end(), user.begin(), user.end());
  return out;
}

base::Result<ShellReady> ShellReady::Decode(const base::Blob& payload) {
  WireReader r(payload);
  ShellReady m;
  m.Shell = r.Text16();
  // Ok rather than Done, because the user name is still to be read. It must come before the text
  // check, so that a cut-off name counts as malformed and not as bad metadata.
  if (!r.Ok()) return base::Fail(ErrMalformedShell);
  // A bad shell name is the metadata error; everything after it is malformed.
  if (!validShellText(m.Shell)) return base::Fail(ErrInvalidShellMetadata);
  m.User = r.Text16();
  if (!r.Done() || !validShellText(m.User)) return base::Fail(ErrMalformedShell);
  return m;
}

base::Result<base::Bytes> ShellClose::EncodePayload() const { return base::Bytes(); }
base::Result<ShellClose> ShellClose::Decode(const base::Blob& payload) {
  if (!payload.empty()) return base::Fail(ErrMalformedShell);
  return ShellClose();
}

base::Result<base::Bytes> ShellExit::EncodePayload() const {
  QUARN_ASSIGN_OR_RETURN(base::Bytes reason, shellString(Reason));
  // Four bytes of code come before the reason, which already carries its length prefix; code 0
  // with no reason gives six zero bytes.
  WireWriter w(4 + reason.size());
  w.U32(Code);
  w.Raw(reason);
  return w.Take();
}

base::Result<ShellExit> ShellExit::Decode(const base::Blob& payload) {
  WireReader r(payload);
  ShellExit m;
  m.Code = r.U32();
  m.Reason = r.Text16();
  if (!r.Done() || !validShellText(m.Reason)) return base::Fail(ErrMalformedShell);
  return m;
}

void RegisterShellKinds(KindTable& t) {
  t.Add<ShellStart>();
  t.Add<ShellReady>();
  t.Add<ShellInput>();
  t.Add<ShellOutput>();
  t.Add<ShellResize>();
  t.Add<ShellClose>();
  t.Add<ShellExit>();
}

}  // namespace quarn::proto
