/*
 * Holds the session messages to an exact byte layout and to exact error texts. Valid records are
 * compared with hand-written hex and sent through a frame and back. Bad records go to the encoder,
 * while bad payloads, cut from hex, patched from a good Hello or built with WireWriter, go to the
 * decoder, because the encoder would refuse to produce them. EncodeError and DecodeError give
 * "(encoded)" or "(decoded)" on success, so one comparison covers both outcomes. Rewording an
 * error, or changing which check comes first, therefore fails tests here even if the same input is
 * still refused.
 */
#include "internal/proto/core_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/proto/kinds.h"
#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::Decoded;
using testing::DecodeError;
using testing::DecodePayload;
using testing::EncodeError;
using testing::ErrorOf;
using testing::FromHex;
using testing::Make;
using testing::WireCase;

// A Hello with every field set, small enough to read as hex.
Hello sampleHello() {
  // The lengths of the codec list and texts set here fix the byte offsets that
  // HelloDecoderRefusals patches, and the layout case spells the values out in hex. Change all
  // three together.
  Hello h;
  h.Kind = SessionKind::kDesktop;
  // Sixteen different bytes, so a reordered or shifted session ID shows up in the comparison.
  for (std::uint8_t i = 0; i < 16; ++i) h.SessionID[i] = i;
  h.Role = ChannelRole::kControl;
  h.Codecs = {Codec::kAV1, Codec::kH264};
  h.Hostname = "h";
  h.Username = "u";
  h.QuarnID = "0a1-f9c";
  h.Description = "d";
  return h;
}

// Every kind of this family: exact payload bytes, a real frame round trip
// (re-encoding the decoded record gives the same bytes) and every cut.
TEST(CoreMessagesTest, EveryKindRoundTripsWithItsLayout) {
  // The hex groups follow the wire, one group a field or count, and the wire order is often not
  // the order of the struct. Hello, for example, starts with Role and ends with Kind, and its
  // session ID lies between the user name and QuarnID. The two cases with a final true end in Data
  // that carries no count of its own: it simply runs to the end of the payload.
  std::vector<WireCase> cases = {
      {"Hello", std::make_shared<Hello>(sampleHello()),
       "02 02 01 03 0001 68 0001 75 000102030405060708090a0b0c0d0e0f 0007 3061312d663963 "
       "0001 64 02"},
      {"VideoFrame", Make<VideoFrame>([](VideoFrame& f) {
         // On the wire Seq and TimestampUs come first, and Generation, SourceSeq and Stream last,
         // just before Data. The prefix is 8+8+1+4+8+8+1 = 38 bytes, which is kPrefixSize.
         f.Generation = 3;
         f.SourceSeq = 4;
         f.Stream = 1;
         f.Seq = 1;
         f.TimestampUs = 2;
         f.Keyframe = true;
         f.CaptureToSendUs = 5;
         f.Data = base::Blob::Copy("xy");
       }),
       "0000000000000001 0000000000000002 01 00000005 0000000000000003 0000000000000004 01 7879",
       true},
      {"CursorShape", Make<CursorShape>([](CursorShape& s) {
         s.Hash = 0x1122334455667788;
         s.Format = CursorFormat::kMaskedColor;
         s.HotspotX = 1;
         s.HotspotY = 2;
         s.Width = 3;
         s.Height = 4;
         s.Pitch = 12;
         s.Data = base::Blob::Copy("\x01\x02");
       }),
       "1122334455667788 03 0001 0002 0003 0004 000c 0102", true},
      {"CursorPos", Make<CursorPos>([](CursorPos& p) {
         // X of -1 travels as ffffffff: coordinates are signed 32-bit values in two's complement,
         // high byte first.
         p.TimestampUs = 7;
         p.Visible = true;
         p.X = -1;
         p.Y = 2;
         p.ShapeHash = 9;
       }),
       "0000000000000007 01 ffffffff 00000002 0000000000000009"},
      {"Key", Make<Key>([](Key& k) {
         k.VirtualKey = 0x41;
         k.ScanCode = 0x1e;
         k.Down = true;
         k.Extended = false;
       }),
       "0041 001e 01 00"},
      {"Text", Make<Text>([](Text& t) { t.Text = "h\xc3\xa9\n"; }), "0004 68c3a90a"},
      {"Pointer", Make<Pointer>([](Pointer& p) {
         // Buttons of 31 sets bits 0 to 4, one for each of the five buttons. The fifth is being
         // released while its own bit is still set, and that is accepted.
         p.Action = PointerAction::kRelease;
         p.Button = PointerButton::kFifth;
         p.X = 10;
         p.Y = -2;
         p.Buttons = 31;
         p.Generation = 6;
       }),
       "02 05 0000000a fffffffe 1f 0000000000000006"},
      {"Wheel", Make<Wheel>([](Wheel& w) {
         // Deltas are signed 16-bit values: -120 is 65536 - 120 = 65416, or ff88.
         w.X = 1;
         w.Y = 2;
         w.DeltaX = -120;
         w.DeltaY = 120;
         w.Generation = 8;
       }),
       "00000001 00000002 ff88 0078 0000000000000008"},
      {"KeyframeReq", Make<KeyframeReq>([](KeyframeReq& k) {
         // AckSeq goes first and Generation after Stream, the reverse of the struct. The two
         // values differ so that swapping them would be noticed.
         k.Generation = 2;
         k.Stream = 1;
         k.AckSeq = 0x10;
         k.ForceKeyframe = true;
       }),
       "0000000000000010 01 0000000000000002 01"},
      {"Ping", Make<Ping>([](Ping& p) {
         p.ID = 1;
         p.SentAtMicros = 2;
       }),
       "0000000000000001 0000000000000002"},
      {"Pong", Make<Pong>([](Pong& p) {
         p.ID = 3;
         p.SentAtMicros = 4;
       }),
       "0000000000000003 0000000000000004"},
      {"Status", Make<Status>([](Status& s) {
         s.Code = 3;
         s.Text = "wait";
       }),
       "03 0004 77616974"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::ExpectWireLayout(*c.Msg, c.Hex, c.Tail);
  }
}

TEST(CoreMessagesTest, HelloRecordSurvivesFrame) {
  Hello h = sampleHello();
  h.Codecs = {Codec{9}, Codec::kHEVC};  // codec values are carried, not checked
  Hello back = testing::RoundTrip(h);
  EXPECT_EQ(back.Kind, SessionKind::kDesktop);
  EXPECT_EQ(back.SessionID, h.SessionID);
  EXPECT_EQ(back.Role, ChannelRole::kControl);
  EXPECT_EQ(back.Codecs, h.Codecs);
  EXPECT_EQ(back.Hostname, "h");
  EXPECT_EQ(back.Username, "u");
  EXPECT_EQ(back.QuarnID, "0a1-f9c");
  EXPECT_EQ(back.Description, "d");
}

TEST(CoreMessagesTest, EmptyHelloIs27BytesRoleFirstKindLast) {
  Hello h;
  h.Kind = SessionKind::kShell;
  h.Role = ChannelRole::kSync;
  auto p = h.EncodePayload();
  ASSERT_TRUE(p);
  // Role 1, codec count 1, two empty texts 2+2, session ID 16, two more empty texts 2+2 and kind 1
  // make 27. Role 3 and kind 1 differ, so the checks on the first and last byte would catch the
  // two being exchanged.
  ASSERT_EQ(p->size(), Hello::kMinSize);
  EXPECT_EQ(p->front(), 3);
  EXPECT_EQ(p->back(), 1);
  Hello back = testing::RoundTrip(h);
  EXPECT_EQ(back.Kind, SessionKind::kShell);
  EXPECT_EQ(back.Role, ChannelRole::kSync);
  EXPECT_TRUE(back.Codecs.empty());
  EXPECT_TRUE(back.Hostname.empty() && back.QuarnID.empty() && back.Description.empty());
}

TEST(CoreMessagesTest, MachineMetadata) {
  // 100 characters in 200 bytes: the limit on a description counts characters, not bytes. One more
  // two-byte character makes 101 and is refused.
  std::string two_byte_100;
  for (int i = 0; i < 100; ++i) two_byte_100 += "\xc3\xa9";
  struct Case {
    std::string ID, Description;
    bool Ok;
  } cases[] = {
      {"0a1-f9c", "", true},    {"", "", true},
      {"", two_byte_100, true}, {"", two_byte_100 + "\xc3\xa9", false},
      {"", "a\tb", false},      {"", "a\x7f", false},
      {"", "\xff", false},      {"0A1-F9C", "", false},
      {"0a1f9c", "", false},    {"0a1_f9c", "", false},
      {"0a1-f9c0", "", false},  {"0a1-f9g", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ID + " / " + std::to_string(c.Description.size()));
    EXPECT_EQ(ValidMachineMetadata(c.ID, c.Description), c.Ok);

    Hello h;
    h.QuarnID = c.ID;
    h.Description = c.Description;
    EXPECT_EQ(EncodeError(h), c.Ok ? "(encoded)" : "proto: invalid machine metadata");

    // The decoder applies the same rule to a payload built by hand.
    WireWriter w;
    // Fields in wire order: role, a codec count of 0, empty host and user names, the session ID,
    // the two metadata texts, then the kind. Only the metadata varies, so a refusal can come from
    // nothing else.
    w.U8(1);
    w.U8(0);
    w.Text16("");
    w.Text16("");
    w.Raw(base::Bytes(16, 0));
    w.Text16(c.ID);
    w.Text16(c.Description);
    w.U8(0);
    EXPECT_EQ(DecodeError(kinds::kHello, w.Take()),
              c.Ok ? "(decoded)" : "proto: invalid machine metadata");
  }
}

TEST(CoreMessagesTest, HelloEncoderChecksInOrder) {
  Hello kind = sampleHello();
  kind.Kind = SessionKind{3};
  kind.QuarnID = "bad";  // the kind is checked first
  EXPECT_EQ(EncodeError(kind), "proto: invalid session kind");

  Hello codecs = sampleHello();
  // The codec count is a single byte on the wire, so 255 entries fit and 256 do not.
  codecs.Codecs.assign(256, Codec::kAV1);
  codecs.Hostname = "\x01";  // counted before the texts
  EXPECT_EQ(EncodeError(codecs), "proto: too many codecs in Hello");
  codecs.Codecs.resize(255);
  codecs.Hostname = "h";
  EXPECT_EQ(EncodeError(codecs), "(encoded)");

  Hello long_name = sampleHello();
  long_name.Username = std::string(65536, 'a');
  EXPECT_EQ(EncodeError(long_name), "proto: string too long in Hello");
  long_name.Username.pop_back();  // 65535 bytes still fit their count
  // This name is both too long and full of control characters; the error shows that the length is
  // judged before the content.
  long_name.Hostname = std::string(65536, '\x01');
  EXPECT_EQ(EncodeError(long_name), "proto: string too long in Hello");
  long_name.Hostname = "h";
  EXPECT_EQ(EncodeError(long_name), "(encoded)");

  Hello del = sampleHello();
  del.Hostname = "pc\x7f";
  EXPECT_EQ(EncodeError(del), "proto: invalid text in Hello");
  // WriteMsg encodes before it touches the stream, so a refused record must leave no partial frame
  // behind for the peer to trip over.
  testkit::MemoryStream none;
  EXPECT_FALSE(WriteMsg(none, del));
  EXPECT_EQ(none.Writes(), 0);
}

TEST(CoreMessagesTest, HelloDecoderRefusals) {
  // Offsets in these 39 bytes: 0 role, 1 codec count, 2-3 codecs, 6 host name, 9 user name, 10-25
  // session ID, 28-34 QuarnID, 37 description, 38 kind. Each text has a two-byte count in front of
  // it.
  auto good = *sampleHello().EncodePayload();

  // A surplus byte gets the same error as a missing one: the payload must be used up exactly.
  auto trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(DecodeError(kinds::kHello, trailing), "unexpected EOF");

  auto kind = good;
  kind.back() = 3;
  EXPECT_EQ(DecodeError(kinds::kHello, kind), "proto: invalid session kind");

  auto host = good;
  host[6] = 0x7f;  // the host name "h"
  EXPECT_EQ(DecodeError(kinds::kHello, host), "proto: invalid text in Hello");
  auto user = good;
  user[9] = '\n';  // the user name "u"
  EXPECT_EQ(DecodeError(kinds::kHello, user), "proto: invalid text in Hello");

  // A codec count that runs past the end.
  auto count = good;
  count[1] = 200;
  EXPECT_EQ(DecodeError(kinds::kHello, count), "unexpected EOF");

  // The length comes first, then kind, machine metadata and the texts.
  struct Case {
    bool Trailing, Kind, ID, Host;
    const char* Err;
  } order[] = {
      {true, true, true, true, "unexpected EOF"},
      {false, true, true, true, "proto: invalid session kind"},
      {false, false, true, true, "proto: invalid machine metadata"},
      {false, false, false, true, "proto: invalid text in Hello"},
  };
  for (const auto& c : order) {
    auto p = good;
    if (c.Kind) p.back() = 3;
    if (c.ID) p[28] = 'A';  // the first character of the QuarnID
    if (c.Host) p[6] = 0x01;
    // Appended last, because p.back() above must still be the kind byte when it is overwritten.
    if (c.Trailing) p.push_back(0);
    EXPECT_EQ(DecodeError(kinds::kHello, p), c.Err);
  }
}

TEST(CoreMessagesTest, KeyVirtualKeyRange) {
  // Both ends of the allowed range are themselves valid.
  for (std::uint16_t vk : {7, 254}) {
    Key k;
    k.VirtualKey = vk;
    EXPECT_EQ(testing::RoundTrip(k).VirtualKey, vk);
  }
  // 0x1007 has a low byte of 7, which would pass if the code were narrowed to 8 bits before the
  // range check.
  for (std::uint16_t vk : {0, 6, 255, 0x1007}) {
    Key k;
    k.VirtualKey = vk;
    EXPECT_EQ(EncodeError(k), "proto: invalid virtual key") << vk;
    testkit::MemoryStream none;
    EXPECT_FALSE(WriteMsg(none, k));
    EXPECT_EQ(none.Writes(), 0);
  }
  struct Case {
    const char* Hex;
    const char* Err;
  } cases[] = {
      {"0041 0000 02 00", "proto: invalid key event"},
      {"0041 0000 00 02", "proto: invalid key event"},
      {"0006 0000 01 00", "proto: invalid key event"},
      {"00ff 0000 01 00", "proto: invalid key event"},
      {"0041 0000 01", "unexpected EOF"},  // 5 bytes pass the limit of 6
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError(kinds::kKey, FromHex(c.Hex)), c.Err) << c.Hex;
  }
  // The flags are the opposite of those in the layout case, so reading them from each other's byte
  // would fail one of the two tests.
  Key up = Decoded<Key>(FromHex("0041 001e 00 01"));
  EXPECT_FALSE(up.Down);
  EXPECT_TRUE(up.Extended);
}

TEST(CoreMessagesTest, PointerCombinations) {
  struct Case {
    std::uint8_t Action, Button, Buttons;
    bool Ok;
  } cases[] = {
      {0, 0, 0, true},  {1, 1, 1, true},  {2, 5, 31, true}, {0, 1, 0, false},
      {1, 0, 0, false}, {2, 6, 0, false}, {3, 1, 0, false}, {1, 1, 32, false},
  };
  // A move must name no button, while a press or release must name one of 1 to 5. A mask of 32
  // sets bit 5, which would stand for a sixth button. Both directions apply the same rule.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << int(c.Action) << "/" << int(c.Button) << "/" << int(c.Buttons));
    Pointer p;
    p.Action = PointerAction{c.Action};
    p.Button = PointerButton{c.Button};
    p.Buttons = c.Buttons;
    EXPECT_EQ(EncodeError(p), c.Ok ? "(encoded)" : "proto: invalid pointer event");

    WireWriter w;
    w.U8(c.Action);
    w.U8(c.Button);
    w.I32(0);
    w.I32(0);
    w.U8(c.Buttons);
    w.U64(0);
    EXPECT_EQ(DecodeError(kinds::kPointer, w.Take()),
              c.Ok ? "(decoded)" : "proto: invalid pointer event");
  }
}

TEST(CoreMessagesTest, TextLimitsAndEncoding) {
  Text max;
  max.Text = std::string(4096, 'a');
  EXPECT_EQ(testing::RoundTrip(max).Text.size(), 4096u);

  Text over;
  over.Text = std::string(4097, 'a');
  EXPECT_EQ(EncodeError(over), "proto: text payload too long");
  Text bad;
  // A two-byte character cut after its first byte. The encoder has one error for both bad length
  // and bad encoding, and so does the decoder, with a different text, so neither message tells
  // which rule failed.
  bad.Text = "a\xc3";
  EXPECT_EQ(EncodeError(bad), "proto: text payload too long");

  EXPECT_EQ(DecodeError(kinds::kText, FromHex("0002 61c3")), "proto: invalid UTF-8 text");
  // Direct decode, past the read limit: the length rule still holds.
  WireWriter w;
  w.Text16(std::string(4097, 'a'));
  EXPECT_EQ(ErrorOf(Text::Decode(base::Blob(w.Take()))), "proto: invalid UTF-8 text");
  EXPECT_EQ(DecodeError(kinds::kText, FromHex("0003 6162")), "unexpected EOF");
  EXPECT_EQ(DecodeError(kinds::kText, FromHex("00")), "unexpected EOF");
}

TEST(CoreMessagesTest, SmallFixedKindsRefuseBadValues) {
  struct Case {
    MsgType Kind;
    const char* Hex;
    const char* Err;
  } cases[] = {
      {kinds::kKeyframeReq, "0000000000000001 02 0000000000000000 00",
       "invalid acknowledgement flags/stream"},
      {kinds::kKeyframeReq, "0000000000000001 00 0000000000000000 02",
       "invalid acknowledgement flags/stream"},
      {kinds::kCursorShape, "0000000000000000 01 0000 0000 0000 0000 00", "unexpected EOF"},
      {kinds::kStatus, "00 00", "unexpected EOF"},
      {kinds::kStatus, "00 0002 61", "unexpected EOF"},
      {kinds::kStatus, "00 0001 6161", "unexpected EOF"},
      {kinds::kPing, "00", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError(c.Kind, FromHex(c.Hex)), c.Err) << int(c.Kind) << " " << c.Hex;
  }
  KeyframeReq k;
  // The encoder reports a bad stream with its own text, while the decoder shares one text between
  // the stream and the flag.
  k.Stream = 2;
  EXPECT_EQ(EncodeError(k), "invalid stream");

  Status s;
  // One byte more than a 16-bit count can express.
  s.Text = std::string(65536, 'x');
  EXPECT_EQ(EncodeError(s), "proto: status text too long");
  // The longest text fills the read limit of 65538 exactly.
  s.Text.pop_back();
  EXPECT_EQ(testing::RoundTrip(s).Text.size(), 65535u);
  s.Text = "\xff\xfe";  // carried as it is
  EXPECT_EQ(testing::RoundTrip(s).Text, "\xff\xfe");

  // A visible byte of 7 reads as true, whereas Key and KeyframeReq refuse a flag byte of 2.
  CursorPos pos =
      Decoded<CursorPos>(FromHex("0000000000000000 07 00000000 00000000 0000000000000000"));
  EXPECT_TRUE(pos.Visible);
  // A head without pixels is framed; the receiver judges the shape.
  CursorShape bare = Decoded<CursorShape>(FromHex("0000000000000000 01 0000 0000 0000 0000 0000"));
  EXPECT_TRUE(bare.Data.empty());
}

TEST(CoreMessagesTest, CursorHashAndOwnedData) {
  CursorShape s;
  s.Format = CursorFormat::kColor;
  s.Width = 1;
  s.Height = 1;
  s.Pitch = 4;
  s.Data = base::Blob(base::Bytes(4, 0));
  // The hash is worked out here separately from CursorHash, over bytes written by hand: format,
  // hotspot, width, height, pitch, pixels. Zero bytes count too, since the multiplication still
  // changes the value. Overflow wraps modulo 2^64, as the algorithm expects of unsigned
  // arithmetic.
  std::uint64_t want = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : FromHex("01 0000 0000 0001 0001 0004 00000000")) {
    want = (want ^ b) * 0x100000001b3ULL;
  }
  EXPECT_EQ(CursorHash(s), want);
  s.Hash = 12345;
  EXPECT_EQ(CursorHash(s), want);
  s.Data = base::Blob(base::Bytes{0, 0, 0, 1});
  EXPECT_NE(CursorHash(s), want);

  // The decoded pixels keep the frame's buffer alive after the message goes.
  base::Blob pixels;
  {
    // Hash is still 12345, not computed from the pixels, and decoding must succeed all the same.
    auto m = DecodePayload(kinds::kCursorShape, *s.EncodePayload());
    ASSERT_TRUE(m);
    pixels = MessageAs<CursorShape>(*m)->Data;
  }
  // The message is gone by now, so a blob that merely pointed into it would read freed memory
  // here. The two blobs lie in different buffers, so this compares contents.
  EXPECT_EQ(pixels, s.Data);
}

TEST(CoreMessagesTest, CodecNames) {
  EXPECT_EQ(String(Codec::kAV1), "av1");
  EXPECT_EQ(String(Codec::kHEVC), "hevc");
  EXPECT_EQ(String(Codec::kH264), "h264");
  // An 8-bit value sent to a text stream prints as a character, so these two pin the fallback to
  // decimal digits.
  EXPECT_EQ(String(Codec{9}), "unknown(9)");
  EXPECT_EQ(String(Codec{0}), "unknown(0)");
}

}  // namespace
}  // namespace quarn::proto
