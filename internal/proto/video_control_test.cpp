/*
 * Tests the video control messages from both sides. Valid samples are encoded, decoded and cut
 * short, while payloads written by hand reach the decoders with values that the encoders refuse to
 * write. Errors are compared by their text, so the tests also fix which check answers first when
 * an input has several faults. The second half feeds VideoParts with pieces cut from a real
 * VideoFrame payload and checks that it joins, refuses and restarts as it should.
 */
#include "internal/proto/video_control.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/proto/kinds.h"
#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::BytesOf;
using testing::DecodePayload;
using testing::ErrorOf;
using testing::ExpectRoundTrip;
using testing::PayloadOf;

// A config that passes all the field rules, with Stream at its highest allowed value. Tests take a
// fresh copy and may change it.
VideoConfig sampleConfig() {
  VideoConfig c;
  c.ModeRequestID = 3;
  c.Generation = 9;
  c.Stream = 1;
  c.HQ = true;
  // The characters <, > and & are there because the JSON writer escapes them; a later test looks
  // for the escapes.
  c.HQReason = "gpu <fast> & sure";
  c.Packing = 1;
  c.Pipeline.Build = "b1";
  c.Pipeline.OS = "Windows 11";
  // Together with the denominator this is 60000 / 1001, about 59.94 Hz.
  c.Pipeline.RefreshNum = 60000;
  c.Pipeline.RefreshDen = 1001;
  c.Pipeline.ChromaSiting = "left";
  c.Codec = 2;
  c.Hardware = true;
  c.Width = 2560;
  c.Height = 1440;
  c.VisibleX = 1;
  c.VisibleY = 2;
  c.VisibleWidth = 2558;
  c.VisibleHeight = 1438;
  c.FPS = 60;
  c.BitrateKbps = 20000;
  c.EncoderName = "hevc_nvenc";
  // The arrow takes three bytes in UTF-8, so the text is 11 bytes long and exercises the UTF-8
  // check with more than ASCII.
  c.Conversion = "BGRA→NV12";
  c.Exact = true;
  c.ExactReason = "asked";
  return c;
}

// A tile that touches the limits without passing them: X 250 + W 6 is 256, the grid side, and Left
// is exactly kMaxLeft.
ExactTile sampleTile() {
  ExactTile t;
  t.Generation = 4;
  t.SourceSeq = 77;
  t.Seq = 5;
  t.X = 250;
  t.Y = 10;
  t.W = 6;
  t.H = 2;
  t.Kind = ExactTile::kJPEG;
  t.Left = 65536;
  // The decoder does not look into the image, so these bytes pass although Kind says JPEG.
  t.Data = base::Blob::Copy("\x89PNG tile");
  return t;
}

TEST(VideoControlTest, EveryKindRoundTripsAndRefusesCuts) {
  VideoMode mode;
  // All eight bytes differ, so a lost or swapped byte would change the value.
  mode.RequestID = 0x0102030405060708;
  mode.HQ = true;
  mode.Bitrate = BitrateLevel::kMedium;
  mode.Exact = true;
  VideoTelemetry tel;
  tel.AuxEncoded = 1;
  // Above 32 bits, so a narrowed field would show.
  tel.VRAM = 1ull << 40;
  tel.VRAMKnown = true;
  // 12.625 is exact in binary, so it can be compared for equality after its trip through JSON
  // text.
  tel.ProcessCPU = 12.625;
  tel.AuxCapBytes = 7;
  tel.ElapsedUS = 99;
  tel.EncoderRecovery = "reset";
  tel.AuxParted = 3;
  CaptureStamp stamp;
  stamp.Seq = 1;
  stamp.QPC = 123456789;
  ExactClear clear;
  clear.Generation = 4;
  clear.SourceSeq = 8;
  clear.Cells = base::Blob::Copy("\x01\x02\x03");
  ExactAck ack;
  ack.Generation = 4;
  ack.Seq = 5;
  VideoPart part;
  part.Generation = 2;
  part.Seq = 3;
  // Offset 10 and ten bytes of data end exactly at Total 20.
  part.Offset = 10;
  part.Total = 20;
  part.Data = base::Blob::Copy("0123456789");

  ExpectRoundTrip(mode);
  ExpectRoundTrip(sampleConfig());
  ExpectRoundTrip(tel);
  ExpectRoundTrip(stamp);
  ExpectRoundTrip(sampleTile());
  ExpectRoundTrip(clear);
  ExpectRoundTrip(ack);
  ExpectRoundTrip(part);

  testing::ExpectCutsFail(mode);
  testing::ExpectCutsFail(sampleConfig());
  testing::ExpectCutsFail(tel);
  testing::ExpectCutsFail(stamp);
  testing::ExpectCutsFail(ack);
  // These three end in raw bytes. A cut inside that tail can still decode, such as a part with 5
  // of its 10 bytes left (10 + 5 is within 20), so the helper is told of it.
  testing::ExpectCutsFail(sampleTile(), /*has_tail=*/true);
  testing::ExpectCutsFail(clear, /*has_tail=*/true);
  testing::ExpectCutsFail(part, /*has_tail=*/true);
}

TEST(VideoControlTest, VideoModeLayoutAndRange) {
  // Eight bytes of RequestID with the highest first, so it reads as 1, then HQ 1, Bitrate 2 (Low)
  // and Exact 1.
  base::Bytes p = {0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 1};
  auto m = DecodePayload(kinds::kVideoMode, p);
  ASSERT_TRUE(m) << m.error().Message();
  const auto* v = MessageAs<VideoMode>(*m);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->RequestID, 1u);
  EXPECT_TRUE(v->HQ);
  EXPECT_EQ(v->Bitrate, BitrateLevel::kLow);
  EXPECT_TRUE(v->Exact);
  EXPECT_EQ(PayloadOf(*v), p);

  // In turn: Bitrate 3, HQ 2, Exact 2, and a payload that ends one byte early.
  for (auto bad :
       {base::Bytes{0, 0, 0, 0, 0, 0, 0, 1, 1, 3, 1}, base::Bytes{0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0},
        base::Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2}, base::Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0}}) {
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kVideoMode, bad)), "invalid video mode");
  }
  VideoMode out;
  out.Bitrate = static_cast<BitrateLevel>(3);
  EXPECT_EQ(ErrorOf(out.EncodePayload()), "invalid video mode");

  EXPECT_EQ(String(BitrateLevel::kHigh), "High");
  EXPECT_EQ(String(BitrateLevel::kMedium), "Medium");
  EXPECT_EQ(String(BitrateLevel::kLow), "Low");
  // 7 is no level, and both functions treat it as High.
  EXPECT_EQ(String(static_cast<BitrateLevel>(7)), "High");
  EXPECT_EQ(Kbps(BitrateLevel::kHigh), 7000u);
  EXPECT_EQ(Kbps(BitrateLevel::kMedium), 3500u);
  EXPECT_EQ(Kbps(BitrateLevel::kLow), 1000u);
  EXPECT_EQ(Kbps(static_cast<BitrateLevel>(7)), 7000u);
}

TEST(VideoControlTest, VideoConfigWritesDeclaredKeysAndOmitsExact) {
  auto p = VideoConfig{}.EncodePayload();
  ASSERT_TRUE(p);
  // Keys come in the order of kJsonFields and are written even when zero or empty. Exact and
  // ExactReason are marked kOmitEmpty, so they are missing.
  EXPECT_EQ(base::AsText(*p),
            R"({"ModeRequestID":0,"Generation":0,"Stream":0,"HQ":false,"HQReason":"","Packing":0,)"
            R"("Pipeline":{"Build":"","OS":"","CaptureAdapter":"","Output":"","EncoderDevice":"",)"
            R"("RateControl":"","RefreshNum":0,"RefreshDen":0,"CaptureColour":"",)"
            R"("RequestedColour":"","ChromaSiting":""},"Codec":0,"Hardware":false,"Width":0,)"
            R"("Height":0,"VisibleX":0,"VisibleY":0,"VisibleWidth":0,"VisibleHeight":0,"FPS":0,)"
            R"("BitrateKbps":0,"EncoderName":"","Conversion":""})");

  auto full = sampleConfig().EncodePayload();
  ASSERT_TRUE(full);
  std::string text(base::AsText(*full));
  EXPECT_TRUE(text.ends_with(R"("Exact":true,"ExactReason":"asked"})")) << text;
  EXPECT_NE(text.find(R"(gpu \u003cfast\u003e \u0026 sure)"), std::string::npos) << text;
}

TEST(VideoControlTest, VideoConfigReading) {
  // The keys hq and os differ in case from the declared names and still match; keys left out keep
  // their defaults.
  std::string good = R"({"ModeRequestID":7,"hq":true,"Pipeline":{"os":"Linux"}})";
  auto r = VideoConfig::Decode(BytesOf(good));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ModeRequestID, 7u);
  EXPECT_TRUE(r->HQ);
  EXPECT_EQ(r->Pipeline.OS, "Linux");

  // Blanks after the object are accepted, but another value or a stray x is trailing. Stream 2
  // fits its byte and fails the field rule, while 256 already fails in the JSON reader. The \xff
  // case has a misplaced key too, yet the UTF-8 check comes first. The lengths 257 and 1025 are
  // one past their limits.
  struct Case {
    std::string JSON;
    std::string Error;  // empty: accepted
  } cases[] = {
      {good + "  \n\t", ""},
      {good + R"({"HQ":false})", "trailing config"},
      {good + "x", "trailing config"},
      {R"({"Stream":2})", "invalid video config"},
      {R"({"Conversion":")" + std::string(257, 'c') + R"("})", "invalid video config"},
      {R"({"HQReason":")" + std::string(1025, 'r') + R"("})", "invalid video config"},
      {R"({"Exact":true,"ExactReason":")" + std::string(1025, 'r') + R"("})",
       "invalid video config"},
      {std::string("{\"OS\":\"\xff\"}"), "invalid video config"},
      {R"({"Stream":256})", "json: cannot read number into field Stream: want a smaller number"},
      {R"({"Unknown":1})", R"(json: unknown field "Unknown")"},
      {R"({"Pipeline":{"GPU":"x"}})", R"(json: unknown field "GPU")"},
      // The first object's own fault is reported before what follows it.
      {R"({"Unknown":1} {})", R"(json: unknown field "Unknown")"},
  };
  for (const auto& c : cases) {
    auto d = VideoConfig::Decode(BytesOf(c.JSON));
    EXPECT_EQ(ErrorOf(d), c.Error) << c.JSON;
  }
  // Over the read size, and a record whose JSON would be too large.
  EXPECT_EQ(ErrorOf(VideoConfig::Decode(base::Bytes(16385, ' '))), "invalid video config");
  VideoConfig big;
  // Within the 65535 bytes allowed for the name, but over the 16384 allowed for the whole text.
  big.EncoderName = std::string(20000, 'e');
  EXPECT_EQ(ErrorOf(big.EncodePayload()), "video config too large");
  // Now the record has two faults, and the field rule wins over the size.
  big.Stream = 2;
  EXPECT_EQ(ErrorOf(big.EncodePayload()), "invalid video config");
  // The field rules answer before the size of the whole.
  big.Stream = 0;
  big.EncoderName = std::string(65536, 'e');
  EXPECT_EQ(ErrorOf(big.EncodePayload()), "invalid video config");
}

TEST(VideoControlTest, VideoTelemetryReading) {
  // One key in lower case, one unknown key with a nested object that is skipped, and a known key
  // after it to show that reading goes on.
  auto r = VideoTelemetry::Decode(BytesOf(R"({"mainframes":5,"Future":{"x":1},"ExactLeft":2})"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MainFrames, 5u);
  EXPECT_EQ(r->ExactLeft, 2u);
  // Blanks alone are not valid JSON, so this text proves that the size is checked before parsing.
  EXPECT_EQ(ErrorOf(VideoTelemetry::Decode(base::Bytes(2049, ' '))), "telemetry too large");
  // The field is unsigned, so a negative number is an error and not a huge count.
  EXPECT_FALSE(VideoTelemetry::Decode(BytesOf(R"({"MainFrames":-1})")));
  // A stray byte that is not UTF-8 is the JSON reader's to replace; it must
  // not cost the session its video channel.
  auto stray = VideoTelemetry::Decode(BytesOf("{\"EncoderRecovery\":\"re\xffset\"}"));
  ASSERT_TRUE(stray) << stray.error().Message();
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(stray->EncoderRecovery, "re\xef\xbf\xbdset");

  std::string text(base::AsText(*VideoTelemetry{}.EncodePayload()));
  // Still is the last key without kOmitEmpty, so an empty record ends there.
  EXPECT_TRUE(text.ends_with(R"("ElapsedUS":0,"Still":false})")) << text;
}

TEST(VideoControlTest, CaptureStampChecks) {
  for (std::int64_t qpc : {0, -1}) {
    CaptureStamp s;
    s.Seq = 1;
    s.QPC = qpc;
    EXPECT_EQ(ErrorOf(s.EncodePayload()), "proto: invalid capture stamp");
    // Written by hand because the encoder has just refused the same values.
    WireWriter w;
    w.U64(1);
    w.I64(qpc);
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kCaptureStamp, w.Take())),
              "proto: invalid capture stamp");
  }
  CaptureStamp zero_seq;
  zero_seq.QPC = 1;
  EXPECT_EQ(ErrorOf(zero_seq.EncodePayload()), "proto: invalid capture stamp");
  // One byte short of the 16 that the two fields need.
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kCaptureStamp, base::Bytes(15, 1))),
            "proto: invalid capture stamp");
}

// The tile's head with the given placement and an image of one byte.
base::Bytes tilePayload(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                        std::uint32_t left, std::uint64_t seq = 1, std::uint8_t kind = 0) {
  WireWriter out;
  out.U64(1);
  out.U64(2);
  out.U64(seq);
  out.U16(x);
  out.U16(y);
  out.U16(w);
  out.U16(h);
  out.U8(kind);
  out.U32(left);
  // The single image byte brings the payload to 38, the shortest that is more than a head.
  out.U8(0x89);
  return out.Take();
}

TEST(VideoControlTest, ExactTileReadingChecksTheGrid) {
  // Most cases come in pairs around a limit: 250 + 6 is 256 and passes, 250 + 7 is 257 and fails;
  // 255 + 1 passes, 255 + 2 fails. The pair of 65535s sums to 131070, which would look like 65534
  // if cut to 16 bits. The 37-byte payload is a head alone and fails on length before its fields
  // are read.
  struct Case {
    const char* Name;
    base::Bytes Payload;
    std::string Error;
  } cases[] = {
      {"X 250 W 6", tilePayload(250, 0, 6, 1, 0), ""},
      {"X 250 W 7", tilePayload(250, 0, 7, 1, 0), "invalid exact tile"},
      {"Y 255 H 1", tilePayload(0, 255, 1, 1, 0), ""},
      {"Y 255 H 2", tilePayload(0, 255, 1, 2, 0), "invalid exact tile"},
      {"X 65535 W 65535", tilePayload(65535, 0, 65535, 1, 0), "invalid exact tile"},
      {"Left 65536", tilePayload(0, 0, 1, 1, 65536), ""},
      {"Left 65537", tilePayload(0, 0, 1, 1, 65537), "invalid exact tile"},
      {"W 0", tilePayload(0, 0, 0, 1, 0), "invalid exact tile"},
      {"H 0", tilePayload(0, 0, 1, 0, 0), "invalid exact tile"},
      {"Seq 0", tilePayload(0, 0, 1, 1, 0, 0), "invalid exact tile"},
      {"Kind 2", tilePayload(0, 0, 1, 1, 0, 1, 2), "invalid exact tile"},
      {"no image", base::Bytes(37, 1), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kExactTile, c.Payload)), c.Error) << c.Name;
  }

  ExactTile t = sampleTile();
  t.W = 7;  // the grid is the reader's check
  // 250 + 7 is 257, past the grid, and still encodes.
  EXPECT_TRUE(t.EncodePayload());
  // Each function breaks one rule on a fresh valid tile, so no refusal can come from an earlier
  // change.
  for (auto break_it : std::initializer_list<void (*)(ExactTile&)>{
           [](ExactTile& x) { x.W = 0; }, [](ExactTile& x) { x.H = 0; },
           [](ExactTile& x) { x.Seq = 0; }, [](ExactTile& x) { x.Kind = 2; },
           [](ExactTile& x) { x.Data = base::Blob(); },
           [](ExactTile& x) { x.Data = base::Bytes(ExactTile::kMaxData + 1, 0); }}) {
    ExactTile bad = sampleTile();
    break_it(bad);
    EXPECT_EQ(ErrorOf(bad.EncodePayload()), "invalid exact tile");
  }
}

TEST(VideoControlTest, ExactClearAndAckLengths) {
  ExactClear c;
  c.Cells = base::Bytes(8192, 0xFF);
  EXPECT_EQ(testing::RoundTrip(c).Cells.size(), 8192u);
  c.Cells = base::Bytes(8193, 0xFF);
  EXPECT_EQ(ErrorOf(c.EncodePayload()), "invalid exact clear");
  c.Cells = base::Blob();
  EXPECT_EQ(ErrorOf(c.EncodePayload()), "invalid exact clear");
  // 16 + 8193 is 8209, one over the limit for this kind. That general limit answers before
  // ExactClear::Decode runs, which explains the different text.
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kExactClear, base::Bytes(8209, 0))),
            "proto: message 65 exceeds payload limit 8208");
  // A head without cells.
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kExactClear, base::Bytes(16, 0))), "unexpected EOF");

  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kExactAck, base::Bytes(15, 0))),
            "invalid exact acknowledgement");
}

TEST(VideoControlTest, VideoPartBounds) {
  // 90 + 10 ends exactly at Total 100, while 91 + 10 is 101 and fails. An Ok case must pass in
  // both directions.
  struct Case {
    const char* Name;
    std::uint32_t Offset, Total;
    std::size_t Len;
    bool Ok;
  } cases[] = {
      {"fills the frame", 90, 100, 10, true},
      {"at the frame maximum", kMaxPayload - 1, kMaxPayload, 1, true},
      {"past Total", 91, 100, 10, false},
      {"offset near 2^32", 0xFFFFFFFF, 0xFFFFFFFF, 1, false},
      {"Total above the maximum", 0, kMaxPayload + 1, 10, false},
      {"empty", 0, 100, 0, false},
      {"piece too large", 0, kMaxPayload, 65537, false},
  };
  for (const auto& c : cases) {
    VideoPart p;
    p.Offset = c.Offset;
    p.Total = c.Total;
    p.Data = base::Bytes(c.Len, 7);
    auto enc = p.EncodePayload();
    EXPECT_EQ(ErrorOf(enc), c.Ok ? "" : "invalid video part") << c.Name;
    // An empty piece gets unexpected EOF from the decoder, as the last check shows, and not the
    // text expected here, so the size cases stop at the encoder.
    if (c.Len == 0 || c.Len > VideoPart::kMaxData) continue;
    // The same fields on the wire, bypassing the encoder.
    WireWriter w;
    // Generation and Seq may be 0; a part has no rule for them.
    w.U64(0);
    w.U64(0);
    w.U32(c.Offset);
    w.U32(c.Total);
    w.Raw(p.Data.View());
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kVideoPart, w.Take())), c.Ok ? "" : "invalid video part")
        << c.Name;
  }
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kVideoPart, base::Bytes(24, 0))), "unexpected EOF");
}

// Reassembly of frames sent in pieces.
class VideoPartsTest : public ::testing::Test {
 protected:
  // A VideoFrame payload of `total` bytes naming generation and seq.
  static base::Bytes frame(std::uint64_t gen, std::uint64_t seq, std::size_t total) {
    VideoFrame f;
    f.Generation = gen;
    f.Seq = seq;
    f.Keyframe = true;
    // total must be at least kPrefixSize, or this unsigned subtraction wraps to a huge size.
    base::Bytes data(total - VideoFrame::kPrefixSize);
    // Counting bytes make a lost or misplaced piece visible when the payloads are compared.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    f.Data = std::move(data);
    return *f.EncodePayload();
  }
  // Cuts len bytes at off out of the payload; the range must lie inside it. gen and seq label the
  // piece only and may differ from those in the payload, which the tests use to build mismatches.
  static VideoPart piece(const base::Bytes& payload, std::uint64_t gen, std::uint64_t seq,
                         std::uint32_t off, std::uint32_t len) {
    VideoPart p;
    p.Generation = gen;
    p.Seq = seq;
    p.Offset = off;
    p.Total = static_cast<std::uint32_t>(payload.size());
    p.Data = base::Blob::Copy(base::ByteView(payload).subspan(off, len));
    return p;
  }

  // GoogleTest makes a new fixture for each test, so each one starts with nothing collected.
  VideoParts parts_;
};

TEST_F(VideoPartsTest, TwoPiecesMakeOneFrame) {
  base::Bytes f = frame(7, 7, 100);
  auto first = parts_.Add(piece(f, 7, 7, 0, 60));
  ASSERT_TRUE(first);
  // Success without a frame: 60 of 100 bytes are in.
  EXPECT_FALSE(first->has_value());
  auto done = parts_.Add(piece(f, 7, 7, 60, 40));
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->Generation, 7u);
  EXPECT_EQ((*done)->Seq, 7u);
  EXPECT_TRUE((*done)->Keyframe);
  // Encoding the joined frame again must give the very bytes that were cut up.
  EXPECT_EQ(PayloadOf(**done), f);
  EXPECT_FALSE(parts_.Collecting());
  // The collection ended: a late piece continues nothing.
  EXPECT_EQ(ErrorOf(parts_.Add(piece(f, 7, 7, 60, 40))), "video part does not continue its frame");
}

TEST_F(VideoPartsTest, PieceThatDoesNotContinueKeepsTheCollection) {
  base::Bytes f = frame(7, 7, 100);
  ASSERT_TRUE(parts_.Add(piece(f, 7, 7, 0, 60)));

  // Each of these differs from the expected piece in one respect.
  VideoPart other_gen = piece(f, 8, 7, 60, 40);
  VideoPart other_seq = piece(f, 7, 8, 60, 40);
  VideoPart other_total = piece(f, 7, 7, 60, 40);
  // 60 + 40 is within 101, so the piece passes the bounds check and is refused for its Total
  // alone.
  other_total.Total = 101;
  // The piece at offset 50 overlaps the 60 bytes already held.
  for (const VideoPart& bad : {piece(f, 7, 7, 50, 40), other_gen, other_seq, other_total}) {
    EXPECT_EQ(ErrorOf(parts_.Add(bad)), "video part does not continue its frame");
  }
  // The right piece completes the frame, which shows that the four refusals left the collection
  // alone.
  auto done = parts_.Add(piece(f, 7, 7, 60, 40));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(done->has_value());
}

TEST_F(VideoPartsTest, NothingCollectedAndRestart) {
  base::Bytes a = frame(1, 1, 100);
  base::Bytes b = frame(1, 2, 80);
  // No piece at offset 0 came before, so there is nothing to continue.
  EXPECT_EQ(ErrorOf(parts_.Add(piece(a, 1, 1, 30, 10))), "video part does not continue its frame");

  ASSERT_TRUE(parts_.Add(piece(a, 1, 1, 0, 60)));
  ASSERT_TRUE(parts_.Add(piece(b, 1, 2, 0, 50)));  // drops frame a
  EXPECT_EQ(ErrorOf(parts_.Add(piece(a, 1, 1, 60, 40))), "video part does not continue its frame");
  // 50 + 30 completes the 80 bytes of frame b, and the refused piece of frame a has not disturbed
  // it.
  auto done = parts_.Add(piece(b, 1, 2, 50, 30));
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->Seq, 2u);
}

TEST_F(VideoPartsTest, ReassembledPayloadIsChecked) {
  // The prefix names Seq 8 while the pieces carried Seq 7.
  base::Bytes f = frame(7, 8, 100);
  ASSERT_TRUE(parts_.Add(piece(f, 7, 7, 0, 60)));
  EXPECT_EQ(ErrorOf(parts_.Add(piece(f, 7, 7, 60, 40))), "video parts name another frame");

  // A valid piece that starts and ends its frame in one call; the 20 bytes are too few for
  // VideoFrame::Decode, whose error is passed on.
  base::Bytes shorter(20, 0);
  EXPECT_EQ(ErrorOf(parts_.Add(piece(shorter, 0, 0, 0, 20))), "unexpected EOF");

  base::Bytes bad_stream = frame(1, 1, 40);
  // The position follows the VideoFrame layout and must move with it; the value 2 is what the
  // frame decoder refuses as a stream.
  bad_stream[37] = 2;
  EXPECT_EQ(ErrorOf(parts_.Add(piece(bad_stream, 1, 1, 0, 40))), "invalid stream");

  // A piece built in memory that could not travel is refused before any
  // room is reserved.
  VideoPart huge;
  // Offset stays 0, so without the bounds check this piece would start a frame and reserve
  // 4294967295 bytes.
  huge.Total = 0xFFFFFFFF;
  huge.Data = base::Bytes(1, 0);
  EXPECT_EQ(ErrorOf(parts_.Add(huge)), "invalid video part");
}

}  // namespace
}  // namespace quarn::proto
