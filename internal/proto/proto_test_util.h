// Test helpers shared by the message tests: round trips through real frames,
// truncation of every valid encoding, error texts and hand-built payloads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/proto/frame.h"
#include "internal/proto/wire.h"
#include "internal/testkit/memory_stream.h"

namespace quarn::proto::testing {

// A frame with the given kind and payload, without any checks.
inline base::Bytes RawFrame(MsgType kind, base::ByteView payload,
                            std::uint8_t version = kProtocolVersion) {
  WireWriter w;
  w.U8(version);
  w.U8(kind);
  w.U32(static_cast<std::uint32_t>(payload.size()));
  w.Raw(payload);
  return w.Take();
}

// Reads one message from the bytes of one or more frames.
inline base::Result<MessagePtr> ReadBytes(base::Bytes frames) {
  testkit::MemoryStream s(std::move(frames));
  return ReadMsg(s);
}

// Decodes a payload as the given kind.
inline base::Result<MessagePtr> DecodePayload(MsgType kind, base::ByteView payload) {
  return ReadBytes(RawFrame(kind, payload));
}

// The bytes of hex digits; spaces between them are skipped.
inline base::Bytes FromHex(std::string_view hex) {
  base::Bytes out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Lower-case hex digits of b, without spaces.
inline std::string ToHex(base::ByteView b) { return base::text::LowerHex(b); }

inline base::Bytes BytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// The error text of r, "" when it succeeded.
template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

// The error text of encoding m, "(encoded)" when it succeeds.
inline std::string EncodeError(const Message& m) {
  auto r = m.EncodePayload();
  return r ? "(encoded)" : r.error().Message();
}

// The error text of decoding a payload as the given kind, "(decoded)" when
// it succeeds.
inline std::string DecodeError(MsgType kind, base::ByteView payload) {
  auto r = DecodePayload(kind, payload);
  return r ? "(decoded)" : r.error().Message();
}

// The record of type T in r. Fails the test when r is an error or another kind.
template <class T>
T RecordOf(const base::Result<MessagePtr>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r) return T{};
  const T* t = MessageAs<T>(*r);
  EXPECT_NE(t, nullptr) << "read back as kind " << int((*r)->Type());
  return t != nullptr ? *t : T{};
}

// Decodes a payload of T's kind. Fails the test when the decoder refuses it.
template <class T>
T Decoded(base::ByteView payload) {
  return RecordOf<T>(DecodePayload(T::kType, payload));
}

// Writes m with WriteMsg, reads it back with ReadMsg and returns the record.
// Fails the test when either side refuses.
template <class T>
T RoundTrip(const T& m) {
  testkit::MemoryStream out;
  auto st = WriteMsg(out, m);
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  EXPECT_EQ(out.Writes(), 1);
  return RecordOf<T>(ReadBytes(out.Written()));
}

// The encoded payload of m. Fails the test when the encoder refuses.
inline base::Bytes PayloadOf(const Message& m) {
  auto p = m.EncodePayload();
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : base::Bytes();
}

// Writes m as a frame, reads it back and expects the same payload.
template <class T>
void ExpectRoundTrip(const T& m) {
  T back = RoundTrip(m);
  EXPECT_EQ(PayloadOf(back), PayloadOf(m)) << "kind " << int(m.Type());
}

// Every cut of m's payload decodes without crashing; kinds without a tail
// must refuse every cut.
inline void ExpectCutsFail(const Message& m, bool has_tail = false) {
  auto payload = m.EncodePayload();
  ASSERT_TRUE(payload) << payload.error().Message();
  for (std::size_t n = 0; n < payload->size(); ++n) {
    auto r = DecodePayload(m.Type(), base::ByteView(payload->data(), n));
    if (!has_tail) {
      EXPECT_FALSE(r) << "kind " << int(m.Type()) << " cut at " << n;
    }
  }
  // One byte too many is refused too, unless the kind ends in a tail.
  if (!has_tail) {
    base::Bytes longer = *payload;
    longer.push_back(0);
    EXPECT_FALSE(DecodePayload(m.Type(), longer))
        << "kind " << int(m.Type()) << " accepted a trailing byte";
  }
}

// ExpectRoundTrip, then ExpectCutsFail.
template <class T>
void ExpectRoundTripAndCuts(const T& m, bool has_tail = false) {
  ExpectRoundTrip(m);
  ExpectCutsFail(m, has_tail);
}

// One kind's record and the payload it must encode to, as hex.
struct WireCase {
  std::string Name;
  std::shared_ptr<const Message> Msg;
  std::string Hex;
  bool Tail = false;  // the kind ends in a tail of any length
};

// A new record of kind T filled in by fill.
template <class T, class F>
std::shared_ptr<const Message> Make(F fill) {
  auto m = std::make_shared<T>();
  fill(*m);
  return m;
}

// m encodes to exactly the payload `hex`, goes through a real frame as the
// same kind with the same payload, and refuses its cuts.
inline void ExpectWireLayout(const Message& m, std::string_view hex, bool has_tail = false) {
  auto want = FromHex(hex);
  auto payload = m.EncodePayload();
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(ToHex(*payload), ToHex(want));

  testkit::MemoryStream out;
  ASSERT_TRUE(WriteMsg(out, m));
  EXPECT_EQ(out.Writes(), 1);
  EXPECT_EQ(ToHex(out.Written()), ToHex(RawFrame(m.Type(), want)));
  // Into a caller's buffer: the same frame, and a buffer a byte short refused.
  base::Bytes into(kHeaderSize + want.size());
  auto n = EncodeFrameTo(m, into);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(ToHex(base::ByteView(into.data(), *n)), ToHex(out.Written()));
  auto short_by_one = EncodeFrameTo(m, std::span(into).first(into.size() - 1));
  EXPECT_TRUE(!short_by_one && base::Is(short_by_one.error(), ErrBufferTooSmall));
  auto back = ReadBytes(out.Written());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)->Type(), m.Type());
  EXPECT_EQ(ToHex(*(*back)->EncodePayload()), ToHex(want));

  ExpectCutsFail(m, has_tail);
}

namespace detail {

inline base::Bytes jsonPayload(bool wide, std::string_view json, base::ByteView tail,
                               std::int64_t length) {
  std::uint64_t n = length < 0 ? json.size() : static_cast<std::uint64_t>(length);
  WireWriter w;
  if (wide) {
    w.U32(static_cast<std::uint32_t>(n));
  } else {
    w.U16(static_cast<std::uint16_t>(n));
  }
  w.Raw(json);
  w.Raw(tail);
  return w.Take();
}

}  // namespace detail

// A payload of JSON behind its 16-bit length, then `tail`, as a peer may send
// it: none of the sender's checks. A negative `length` stands for json's size.
inline base::Bytes JsonPayload16(std::string_view json, base::ByteView tail = {},
                                 std::int64_t length = -1) {
  return detail::jsonPayload(false, json, tail, length);
}

// The same behind a 32-bit length.
inline base::Bytes JsonPayload32(std::string_view json, base::ByteView tail = {},
                                 std::int64_t length = -1) {
  return detail::jsonPayload(true, json, tail, length);
}

}  // namespace quarn::proto::testing
