/*
 * Pins down the frame codec by its bytes and its exact error texts: headers built by hand or whole
 * frames from EncodeFrame are fed to ReadMsg, ReadPayload and DecodeFrameAs, and records go out
 * through WriteMsg and EncodeFrameTo. In-memory streams stand in for the peer; they can split
 * reads, shorten or fail writes, and count what was consumed and written, so tests can also assert
 * that nothing was read or sent after a refusal. Two subclasses of that stream record the pieces
 * of a gather write and the widest read asked for. Tests share only the helpers and the kind
 * table, so their order does not matter.
 */
#include "internal/proto/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"
#include "internal/proto/kinds.h"
#include "internal/proto/proto_test_util.h"
#include "internal/proto/sync.h"
#include "internal/proto/video_control.h"

namespace quarn::proto {
namespace {

using testing::RawFrame;
using testing::ReadBytes;

// Six header bytes without a payload, for headers that EncodeFrame would not produce. Nothing is
// checked here: header(48, 6, 7) gives 30 06 00 00 00 07.
base::Bytes header(std::uint8_t version, std::uint8_t kind, std::uint32_t length) {
  WireWriter w;
  w.U8(version);
  w.U8(kind);
  w.U32(length);
  return w.Take();
}

// An empty string means the frame was accepted, so comparing with an expected message also fails
// when no error came at all.
std::string errorOf(base::Bytes frame) {
  auto r = ReadBytes(std::move(frame));
  return r ? "" : r.error().Message();
}

// Each header breaks one rule, or several to show which is reported first: version 47 with kind 69
// must complain about the version.
TEST(FrameTest, HeaderChecksInOrder) {
  EXPECT_EQ(errorOf(header(47, 1, 0)), "proto: unsupported version 47 (requires 48)");
  EXPECT_EQ(errorOf(header(48, 0, 0)), "proto: unknown message type 0");
  EXPECT_EQ(errorOf(header(48, 69, 0)), "proto: unknown message type 69");
  EXPECT_EQ(errorOf(header(47, 69, 0)), "proto: unsupported version 47 (requires 48)");
  // One byte over the maximum is reported as such for each kind, even for those with a far smaller
  // limit such as Key with 6. So the overall maximum is checked before the kind's limit.
  for (int kind = kinds::kFirst; kind <= kinds::kLast; ++kind) {
    EXPECT_EQ(errorOf(header(48, static_cast<std::uint8_t>(kind), 33554433)),
              "proto: payload length 33554433 exceeds maximum 33554432");
  }
  // 7 is well below the overall maximum, so only the kind's own limit can refuse it.
  EXPECT_EQ(errorOf(header(48, kinds::kKey, 7)), "proto: message 6 exceeds payload limit 6");
}

TEST(FrameTest, LimitRefusedBeforePayloadIsRead) {
  // The kind allows no payload at all, and one byte is supplied anyway: if the reader went on,
  // there would be something to consume and the offset would become 7 instead of 6.
  auto frame = header(48, kinds::kInputReset, 1);
  frame.push_back(0xAB);
  testkit::MemoryStream s(frame);
  auto r = ReadMsg(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "proto: message 14 exceeds payload limit 0");
  EXPECT_EQ(s.ReadOffset(), kHeaderSize);  // the payload byte is still there
}

TEST(FrameTest, ReadLimitsMatchTheKindTable) {
  struct Case {
    MsgType Kind;
    std::uint32_t Limit;
  } cases[] = {{1, 16384},    {3, 33554432}, {14, 0},       {18, 32784}, {55, 8389634},
               {58, 8593412}, {59, 17410},   {64, 4194341}, {67, 65560}, {68, 1}};
  for (const auto& c : cases) {
    // Stops the test here on a missing kind, since the next line dereferences the entry.
    ASSERT_NE(KindOf(c.Kind), nullptr);
    // The cast prints the kind as a number instead of a character.
    EXPECT_EQ(KindOf(c.Kind)->Limit, c.Limit) << int(c.Kind);
  }
  // 0 and 69 lie just outside the registered range of 1 to 68 and must have no entry.
  EXPECT_EQ(KindOf(0), nullptr);
  EXPECT_EQ(KindOf(69), nullptr);
  // A family that forgets to install a decoder turns a valid kind into an
  // unknown one on the receiving side.
  for (int kind = kinds::kFirst; kind <= kinds::kLast; ++kind) {
    const KindInfo* k = KindOf(static_cast<MsgType>(kind));
    ASSERT_NE(k, nullptr) << kind;
    EXPECT_NE(k->Decode, nullptr) << kind;
    EXPECT_FALSE(k->Name.empty()) << kind;
  }
}

TEST(FrameTest, ReadPayloadChecksAHeaderItWasNotShown) {
  // A caller that skips CheckHeader must not make the reader allocate or
  // consume a payload beyond the kind's limit.
  struct Case {
    FrameHeader H;
    const char* Err;
  } cases[] = {
      {{48, kinds::kKey, 1u << 24}, "proto: message 6 exceeds payload limit 6"},
      {{48, 0, 1}, "proto: unknown message type 0"},
      {{48, 70, 1}, "proto: unknown message type 70"},
      {{47, kinds::kKey, 6}, "proto: unsupported version 47 (requires 48)"},
  };
  // The stream holds 16 bytes that could be taken as payload, so an offset of 0 shows the refusal
  // came before any read. The first length, 16777216, is under the overall maximum and falls to
  // the Key limit; in the last case the length is right and only the version is wrong.
  for (const auto& c : cases) {
    testkit::MemoryStream s(base::Bytes(16, 0));
    auto r = ReadPayload(s, c.H);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.Err);
    EXPECT_EQ(s.ReadOffset(), 0u);
  }
}

TEST(FrameTest, EndOfStreamAtBoundaryAndInsideFrame) {
  VideoFrame f;
  f.Data = base::Blob::Copy("abc");
  auto frame = *EncodeFrame(f);

  testkit::MemoryStream whole(frame);
  ASSERT_TRUE(ReadMsg(whole));
  auto next = ReadMsg(whole);
  EXPECT_TRUE(base::Is(next.error(), base::ErrEOF));

  EXPECT_TRUE(base::Is(ReadBytes({}).error(), base::ErrEOF));
  // Three bytes end inside the header, and the next cut drops the last payload byte. Both leave a
  // part that has begun but is not complete.
  EXPECT_EQ(errorOf(base::Bytes(frame.begin(), frame.begin() + 3)), "unexpected EOF");
  EXPECT_EQ(errorOf(base::Bytes(frame.begin(), frame.end() - 1)), "unexpected EOF");
  // Right after a header whose payload never comes: a plain end of stream.
  auto only_header = ReadBytes(base::Bytes(frame.begin(), frame.begin() + 6));
  EXPECT_TRUE(base::Is(only_header.error(), base::ErrEOF));
}

TEST(FrameTest, ShortReadsStillGiveWholeFrames) {
  VideoFrame f;
  f.Seq = 9;
  f.Data = base::Blob::Copy("payload");
  testkit::MemoryStream s(*EncodeFrame(f));
  // One byte per read splits both header and payload, so the reader has to keep reading until each
  // is complete.
  s.SetReadChunk(1);
  auto r = ReadMsg(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(MessageAs<VideoFrame>(*r)->Data.Text(), "payload");
}

TEST(FrameTest, OneWriteCallShortWriteAndWriteErrors) {
  VideoFrame f;
  f.Data = base::Blob::Copy("0123456789");
  testkit::MemoryStream ok;
  ASSERT_TRUE(WriteMsg(ok, f));
  EXPECT_EQ(ok.Writes(), 1);
  // Header, the video record's fixed fields and the ten data bytes: 54 in total.
  EXPECT_EQ(ok.Written().size(), 6 + 38 + 10u);

  testkit::MemoryStream shorter;
  shorter.SetShortWrite(5);
  // A stream that accepts less than the whole frame is reported as an error; WriteMsg does not
  // carry on with the rest.
  EXPECT_EQ(WriteMsg(shorter, f).error().Message(), "short write");

  testkit::MemoryStream failing;
  base::Error boom("broken pipe");
  failing.SetWriteError(boom);
  // The stream's own error must still be recognisable to the caller, not replaced by one of the
  // codec's.
  EXPECT_TRUE(base::Is(WriteMsg(failing, f).error(), boom));

  VideoFrame bad;
  // The record is checked before anything goes out, so a refused one leaves the stream without a
  // partial frame.
  bad.Stream = 2;
  testkit::MemoryStream none;
  EXPECT_EQ(WriteMsg(none, bad).error().Message(), "invalid stream");
  EXPECT_EQ(none.Writes(), 0);
}

// Notes the pieces of each gather write; the bytes go on as one Write.
class PieceRecorder : public testkit::MemoryStream {
 public:
  // Notes the pieces first, then hands them to the base class, so Writes() and Written() still
  // work for this stream.
  base::Result<std::size_t> WriteV(std::span<const base::ByteView> pieces) override {
    Calls.emplace_back(pieces.begin(), pieces.end());
    return MemoryStream::WriteV(pieces);
  }
  // Views, not copies. Once WriteMsg has returned, a piece that lay in its own buffers may be
  // gone, so look only at sizes and addresses here and take the bytes from Written().
  std::vector<std::vector<base::ByteView>> Calls;
};

TEST(FrameTest, LargePayloadsGoOutBehindTheirHeadInOneGatherWrite) {
  VideoFrame video;
  video.Seq = 9;
  video.Data = base::Blob(base::Bytes(100000, 0x5A));
  CursorShape cursor;
  cursor.Width = 16;
  cursor.Data = base::Blob(base::Bytes(1024, 0xC3));
  Ping ping;
  struct Case {
    const char* Name;
    const Message& M;
    std::size_t Pieces;        // of the one gather write, 0 when a plain Write
    const std::uint8_t* Data;  // where the last piece lies, when it must be the record's own
  };
  const Case cases[] = {
      {"video frame", video, 2, video.Data.data()},
      {"large payload", cursor, 2, nullptr},
      {"small kind", ping, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PieceRecorder s;
    ASSERT_TRUE(WriteMsg(s, c.M));
    EXPECT_EQ(s.Writes(), 1);
    // However the frame was split, the bytes on the stream must equal the contiguous encoding.
    EXPECT_EQ(s.Written(), *EncodeFrame(c.M));
    ASSERT_EQ(s.Calls.size(), c.Pieces > 0 ? 1u : 0u);
    if (c.Pieces == 0) continue;
    ASSERT_EQ(s.Calls[0].size(), c.Pieces);
    // For a video frame the first piece carries the header and the record's fixed fields, so that
    // the second can be the data alone. For another large payload it is just the 6-byte header,
    // followed by the encoded payload.
    EXPECT_EQ(s.Calls[0][0].size(),
              c.M.Type() == kinds::kVideoFrame ? VideoFrame::kFrameHeadSize : kHeaderSize);
    if (c.Data != nullptr) {
      // Equal addresses show the data was sent from the record's own memory without a copy.
      EXPECT_EQ(s.Calls[0].back().data(), c.Data);
    }
  }
}

TEST(FrameTest, VideoFrameAtTheFrameMaximum) {
  VideoFrame f;
  f.Seq = 1;
  f.Keyframe = true;
  // The fixed fields count towards the payload: 33554432 - 38 leaves 33554394 data bytes, and the
  // frame is 33554438 bytes long with its header.
  f.Data = base::Blob(base::Bytes(kMaxPayload - VideoFrame::kPrefixSize, 0x5A));
  auto frame = EncodeFrame(f);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), kHeaderSize + kMaxPayload);
  auto back = ReadBytes(std::move(*frame));
  ASSERT_TRUE(back);
  EXPECT_EQ(MessageAs<VideoFrame>(*back)->Data.size(), kMaxPayload - VideoFrame::kPrefixSize);

  // One data byte more makes the payload 33554433, which must be refused before the stream is
  // touched.
  f.Data = base::Blob(base::Bytes(kMaxPayload - VideoFrame::kPrefixSize + 1, 0));
  testkit::MemoryStream s;
  EXPECT_EQ(WriteMsg(s, f).error().Message(),
            "proto: payload size 33554433 exceeds maximum 33554432");
  EXPECT_EQ(s.Writes(), 0);
}

// Records the largest buffer a reader offered.
class WidestRead : public testkit::MemoryStream {
 public:
  using MemoryStream::MemoryStream;
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Measures the room offered, not the bytes delivered, so it shows how much buffer the reader
    // held even when the stream had nothing to give.
    Widest = std::max(Widest, buf.size());
    return MemoryStream::Read(buf);
  }
  std::size_t Widest = 0;
};

TEST(FrameTest, LargePayloadTakesMemoryAsItsBytesArrive) {
  // A header announcing the maximum and nothing after it: the reader asks
  // for (and so holds memory for) no more than one piece.
  WidestRead lone(header(48, kinds::kVideoFrame, kMaxPayload));
  auto r = ReadMsg(lone);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF));
  EXPECT_LE(lone.Widest, std::size_t{4} << 20);

  // Cut anywhere after the first piece: still an unexpected end.
  VideoFrame f;
  // More than two pieces of 4 MiB plus an odd tail, so the buffer has to grow repeatedly and the
  // last piece is a partial one.
  base::Bytes data(9 * (1 << 20) + 17);
  // Neighbouring bytes differ (7, 138, 13, ...), so a piece stored one byte off would show in the
  // comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  f.Data = base::Blob(data);
  base::Bytes frame = *EncodeFrame(f);
  // 6 MiB of the frame is past the first 4 MiB piece but short of the payload's end.
  EXPECT_EQ(errorOf(base::Bytes(frame.begin(), frame.begin() + (6 << 20))), "unexpected EOF");

  // Arriving in odd pieces, the payload grows piece by piece and comes back
  // byte for byte.
  WidestRead s(frame);
  // 4 MiB is not a multiple of 65521, so the reads do not line up with the pieces.
  s.SetReadChunk(65521);
  auto back = ReadMsg(s);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(MessageAs<VideoFrame>(*back)->Data == base::Blob(data));
  EXPECT_LE(s.Widest, std::size_t{4} << 20);
}

TEST(FrameTest, VideoFramePrefixLayout) {
  VideoFrame f;
  // Eight different bytes make the order visible: the highest, 01, comes first at offset 0 and the
  // lowest, 08, at offset 7.
  f.Seq = 0x0102030405060708;
  f.TimestampUs = 2;
  f.Keyframe = true;
  f.CaptureToSendUs = 0xAABBCCDD;
  f.Generation = 3;
  f.SourceSeq = 4;
  f.Stream = 1;
  auto p = *f.EncodePayload();
  ASSERT_EQ(p.size(), 38u);
  EXPECT_EQ(p[0], 0x01);
  EXPECT_EQ(p[7], 0x08);
  EXPECT_EQ(p[16], 1);
  EXPECT_EQ(p[17], 0xAA);
  // Generation fills offsets 21 to 28 and SourceSeq 29 to 36, both big-endian, so small values
  // show up in the last byte of each.
  EXPECT_EQ(p[28], 3);
  EXPECT_EQ(p[36], 4);
  EXPECT_EQ(p[37], 1);
  auto back = testing::RoundTrip(f);
  EXPECT_EQ(back.Seq, f.Seq);
  EXPECT_EQ(back.CaptureToSendUs, f.CaptureToSendUs);
  EXPECT_TRUE(back.Keyframe);
  EXPECT_EQ(back.Stream, 1);
  EXPECT_TRUE(back.Data.empty());

  // The keyframe byte must be 0 or 1; it shares its error text with the stream byte.
  p[16] = 2;
  EXPECT_EQ(testing::DecodePayload(kinds::kVideoFrame, p).error().Message(), "invalid stream");
  // Restored first, so that the stream byte is the only thing wrong in the next check.
  p[16] = 0;
  p[37] = 2;
  EXPECT_EQ(testing::DecodePayload(kinds::kVideoFrame, p).error().Message(), "invalid stream");
  EXPECT_EQ(
      testing::DecodePayload(kinds::kVideoFrame, base::ByteView(p.data(), 37)).error().Message(),
      "unexpected EOF");
}

// One record of each kind that is encoded into the writer's buffer and
// decoded from the reader's.
std::vector<std::shared_ptr<const Message>> inPlaceSamples() {
  CursorPos c;
  c.TimestampUs = 0x0102030405060708;
  c.Visible = true;
  c.X = -3;
  c.Y = 4;
  c.ShapeHash = 0xFEDCBA9876543210;
  Key k;
  k.VirtualKey = 0x41;
  k.ScanCode = 0x1e;
  k.Down = true;
  k.Extended = true;
  Pointer p;
  p.Action = PointerAction::kPress;
  p.Button = PointerButton::kSecondary;
  p.X = -7;
  p.Y = 1 << 20;
  p.Buttons = 2;
  p.Generation = 0x1122334455667788;
  Wheel w;
  w.X = 5;
  w.Y = -6;
  w.DeltaX = -120;
  w.DeltaY = 240;
  w.Generation = 9;
  KeyframeReq r;
  r.Generation = 3;
  r.Stream = 1;
  r.AckSeq = 77;
  r.ForceKeyframe = true;
  Ping ping;
  ping.ID = 1;
  ping.SentAtMicros = 2;
  Pong pong;
  pong.ID = 3;
  pong.SentAtMicros = 4;
  SyncAck sync_ack;
  sync_ack.ID = 5;
  sync_ack.Written = 0x0102030405060708;
  sync_ack.Status = SyncAck::kMaxStatus;
  ExactAck exact_ack;
  exact_ack.Generation = 6;
  exact_ack.Seq = 7;
  Point point;
  point.Action = PointAction::kDragEnd;
  point.Generation = 0x0102030405060708;
  point.X = -9;
  point.Y = 1 << 24;
  return {std::make_shared<CursorPos>(c),        std::make_shared<Key>(k),
          std::make_shared<Pointer>(p),          std::make_shared<Wheel>(w),
          std::make_shared<KeyframeReq>(r),      std::make_shared<Ping>(ping),
          std::make_shared<Pong>(pong),          std::make_shared<SyncAck>(sync_ack),
          std::make_shared<ExactAck>(exact_ack), std::make_shared<Point>(point)};
}

TEST(FrameTest, InPlaceKindsKeepNothingOfTheReadersBuffer) {
  // Such records are decoded from a buffer on the reader's stack; one that
  // kept a view of it would change once the buffer is reused.
  auto samples = inPlaceSamples();
  std::vector<int> sampled, registered;
  for (const auto& m : samples) sampled.push_back(m->Type());
  for (int kind = kinds::kFirst; kind <= kinds::kLast; ++kind) {
    // A kind counts as in place when its table entry has an EncodeTo.
    if (KindOf(static_cast<MsgType>(kind))->EncodeTo != nullptr) registered.push_back(kind);
  }
  std::sort(sampled.begin(), sampled.end());
  // Compares sorted lists, so a missing sample, a duplicate and a sample of a kind that is not in
  // place each fail.
  EXPECT_EQ(sampled, registered) << "every kind decoded in place needs a sample here";

  for (const auto& m : samples) {
    SCOPED_TRACE(int(m->Type()));
    const base::Bytes payload = *m->EncodePayload();
    base::Bytes buf = payload;
    // The blob only points at buf and does not keep it alive, just as when a reader decodes from
    // its stack.
    auto r = KindOf(m->Type())->Decode(detail::borrowedBlob(buf));
    ASSERT_TRUE(r) << r.error().Message();
    // Plays the part of the buffer being reused: a record still looking into it would encode 0xEE
    // bytes below.
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(testing::ToHex(*(*r)->EncodePayload()), testing::ToHex(payload));
  }
}

TEST(FrameTest, InPlaceKindsEndOfStreamAndShortReads) {
  Key k;
  k.VirtualKey = 0x41;
  const base::Bytes frame = *EncodeFrame(k);
  ASSERT_EQ(frame.size(), kHeaderSize + Key::kSize);
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto r = ReadBytes(base::Bytes(frame.begin(), frame.begin() + cut));
    ASSERT_FALSE(r);
    // Of the 12 bytes, cuts at 0 and 6 fall where a header or a payload would start, with nothing
    // of that part received. The other cuts leave a part half read.
    if (cut == 0 || cut == kHeaderSize) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrEOF));
    } else {
      EXPECT_EQ(r.error().Message(), "unexpected EOF");
    }
  }
  // A Key frame of 5 bytes passes the limit and is refused by the decoder.
  EXPECT_EQ(errorOf(RawFrame(kinds::kKey, base::ByteView(frame.data() + kHeaderSize, 5))),
            "unexpected EOF");

  testkit::MemoryStream s(frame);
  s.SetReadChunk(1);
  auto back = ReadMsg(s);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(MessageAs<Key>(*back)->VirtualKey, 0x41);
}

TEST(FrameTest, EncodeFrameToACallersBuffer) {
  Key k;
  k.VirtualKey = 0x41;
  k.ScanCode = 0x1e;
  const base::Bytes want = *EncodeFrame(k);
  proto::Text t;
  t.Text = "hi";
  const base::Bytes want_text = *EncodeFrame(t);

  std::array<std::uint8_t, 64> buf{};
  struct Case {
    std::string Name;
    const Message* Msg;
    std::size_t Room;
    std::string Err;  // "" for success
  } cases[] = {
      {"key, exact room", &k, want.size(), ""},
      {"key, a byte short", &k, want.size() - 1, "proto: buffer too small"},
      {"key, not even a header", &k, 3, "proto: buffer too small"},
      {"key, no room", &k, 0, "proto: buffer too small"},
      {"text, exact room", &t, want_text.size(), ""},
      {"text, a byte short", &t, want_text.size() - 1, "proto: buffer too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The argument is a Message reference, so this takes the overload that goes through the
    // interface, for Key as well as Text.
    auto n = EncodeFrameTo(*c.Msg, std::span(buf).first(c.Room));
    EXPECT_EQ(n ? "" : n.error().Message(), c.Err);
    if (n) {
      EXPECT_EQ(testing::ToHex(base::ByteView(buf.data(), *n)),
                testing::ToHex(c.Msg == &k ? want : want_text));
    }
  }

  // The typed call writes the same frame as the one through Message.
  std::array<std::uint8_t, kHeaderSize + Key::kSize> typed{};
  // Passing a Key itself selects the template. value_or(0) turns a failure into a size mismatch
  // instead of reading a missing value.
  ASSERT_EQ(EncodeFrameTo(k, typed).value_or(0), want.size());
  EXPECT_EQ(base::Bytes(typed.begin(), typed.end()), want);

  // A bad record is refused for what it is, whatever the room.
  Key bad;
  bad.VirtualKey = 5;
  // The same bad record goes through both overloads: here the typed one with ample room, then, by
  // way of the cast, the Message one with 2 bytes. The key's error must win over the lack of room.
  EXPECT_EQ(EncodeFrameTo(bad, std::span(buf)).error().Message(), "proto: invalid virtual key");
  EXPECT_EQ(
      EncodeFrameTo(static_cast<const Message&>(bad), std::span(buf).first(2)).error().Message(),
      "proto: invalid virtual key");
}

TEST(FrameTest, DecodeFrameAsChecksTheWholeFrame) {
  Key k;
  k.VirtualKey = 0x41;
  k.ScanCode = 0x1e;
  k.Down = true;
  const base::Bytes frame = *EncodeFrame(k);

  auto back = DecodeFrameAs<Key>(frame);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->VirtualKey, 0x41);
  EXPECT_EQ(back->ScanCode, 0x1e);
  EXPECT_TRUE(back->Down);

  base::Bytes longer = frame;
  longer.push_back(0);
  base::Bytes wrong_version = frame;
  wrong_version[0] = 47;
  base::Bytes over_limit = frame;
  // Byte 5 is the lowest byte of the length, which goes from 6 to 7. The appended byte makes the
  // frame as long as it claims, so only the limit is left to object.
  over_limit[5] = 7;
  over_limit.push_back(0);
  base::Bytes bad_key = frame;
  bad_key[kHeaderSize + 4] = 2;  // Down neither 0 nor 1
  Pointer p;
  struct Case {
    std::string Name;
    base::Bytes Frame;
    std::string Err;
  } cases[] = {
      {"empty", {}, "unexpected EOF"},
      {"cut header", base::Bytes(frame.begin(), frame.begin() + 5), "unexpected EOF"},
      {"cut payload", base::Bytes(frame.begin(), frame.end() - 1), "unexpected EOF"},
      {"trailing byte", longer, "proto: frame is not one message of the kind asked for"},
      {"other kind", *EncodeFrame(p), "proto: frame is not one message of the kind asked for"},
      {"version", wrong_version, "proto: unsupported version 47 (requires 48)"},
      {"over the limit", over_limit, "proto: message 6 exceeds payload limit 6"},
      {"kind's own rule", bad_key, "proto: invalid key event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Unlike a stream, a frame in memory has no boundary to end at, so even an empty one is
    // reported as cut.
    auto r = DecodeFrameAs<Key>(c.Frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.Err);
  }

  // A kind with bulk data gets a copy of its own: the frame may go.
  VideoFrame f;
  f.Seq = 5;
  f.Data = base::Blob::Copy("pixels");
  // Held by pointer so the frame can really be freed before the decoded data is looked at.
  auto bulk = std::make_unique<base::Bytes>(*EncodeFrame(f));
  auto vf = DecodeFrameAs<VideoFrame>(*bulk);
  bulk.reset();
  ASSERT_TRUE(vf) << vf.error().Message();
  EXPECT_EQ(vf->Seq, 5u);
  EXPECT_EQ(vf->Data.Text(), "pixels");
}

}  // namespace
}  // namespace quarn::proto
