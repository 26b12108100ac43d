// Test helpers shared by the message tests: round trips through real frames
// and truncation of every valid encoding.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

// Writes m with WriteMsg, reads it back with ReadMsg and returns the record.
// Fails the test when either side refuses.
template <class T>
T RoundTrip(const T& m) {
  testkit::MemoryStream out;
  auto st = WriteMsg(out, m);
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  EXPECT_EQ(out.Writes(), 1);
  auto r = ReadBytes(out.Written());
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r) return T{};
  const T* t = MessageAs<T>(*r);
  EXPECT_NE(t, nullptr) << "read back as kind " << int((*r)->Type());
  return t != nullptr ? *t : T{};
}

// Every cut of m's payload decodes without crashing; kinds without a tail
// must refuse every cut.
inline void ExpectCutsFail(const Message& m, bool has_tail = false) {
  auto payload = m.encodePayload();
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

}  // namespace quarn::proto::testing
