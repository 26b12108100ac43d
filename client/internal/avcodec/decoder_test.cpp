/*
 * Exercises the software decoder from packet to picture. Small streams are encoded on the spot,
 * submitted packet by packet and read back as RGBA, NV12 or an image. The three readers draw on
 * the same decoder state and a received frame is not given twice, so tests that compare readers
 * submit the packet again or open a second decoder. Others go beneath Decoder and hand self-made
 * AVFrames to zq_frame_nv12 and zq_soft_rgba, where width, format and buffer size can be set
 * exactly. A codec that cannot be encoded here skips its test instead of failing it.
 */
#include "client/internal/avcodec/decoder.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "client/internal/avcodec/ff_error_internal.h"
#include "client/internal/avcodec/limits.h"
#include "client/internal/avcodec/merge_nv12.h"
#include "client/internal/avcodec/streams_test_util.h"
#include "client/internal/avcodec/zq_internal.h"

namespace quarn::avcodec {
namespace {

using testing::Encode;
using testing::EncodeSpec;
using ::testing::MatchesRegex;
using testing::Spec;

// Decoders complain on stderr about the broken packets these tests feed them.
const bool kQuiet = [] {
  // Runs while the file's globals are initialised, before main, so the level is set ahead of the
  // first test; the bool only gives the lambda something to initialise.
  av_log_set_level(AV_LOG_QUIET);
  return true;
}();

// This has to be a macro: ASSERT_TRUE and GTEST_SKIP leave by returning from the function they
// stand in, which must be the test body. An encoding error fails the test, a codec that is
// unavailable skips it. The result is named after var, so one test can use the macro twice, and
// var refers into that result for the rest of the scope.
#define ENCODE_OR_SKIP(var, ...)                                                     \
  auto var##_result = Encode(__VA_ARGS__);                                           \
  ASSERT_TRUE(var##_result.has_value()) << var##_result.error().Message();           \
  if (!var##_result->Unavailable.empty()) GTEST_SKIP() << var##_result->Unavailable; \
  const testing::Encoded& var = *var##_result

// EXPECT_TRUE, since ASSERT_TRUE cannot stand in a function that returns a value. After a failure
// the test goes on with an empty Decoder. The text after << is evaluated only when the check
// fails, so error() is not asked of a result that holds a decoder.
Decoder openDecoder(const std::string& codec) {
  auto d = New(codec);
  EXPECT_TRUE(d.has_value()) << d.error().Message();
  return d ? std::move(*d) : Decoder();
}

// New takes codec names, not FFmpeg decoder names: libdav1d is refused here although it is what
// "av1" opens in the next test. A good codec with the hardware flag gets a text of its own that
// points to NewHardware.
TEST(DecoderOpen, RefusesWhatItCannotDecode) {
  struct Case {
    std::string Codec;
    bool Hardware;
    std::string Error;
  };
  for (const Case& c : std::vector<Case>{
           {"vp9", false, "unsupported codec"},
           {"", false, "unsupported codec"},
           {"libdav1d", false, "unsupported codec"},
           {"h264", true, "use NewHardware for hardware decoding"},
       }) {
    auto d = New(c.Codec, c.Hardware);
    ASSERT_FALSE(d.has_value()) << c.Codec;
    EXPECT_EQ(d.error().Message(), c.Error) << c.Codec;
  }
}

// Name() reports the FFmpeg decoder that was opened, which differs from the codec asked for only
// with av1.
TEST(DecoderOpen, NamesFFmpegDecoders) {
  for (auto [codec, name] : std::vector<std::pair<std::string, std::string>>{
           {"av1", "libdav1d"}, {"hevc", "hevc"}, {"h264", "h264"}}) {
    auto d = New(codec);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->Name(), name);
    EXPECT_FALSE(d->Hardware());
    EXPECT_FALSE(d->WidenHEVC());
  }
}

// To FFmpeg an empty packet means the end of the stream and starts draining, so it has to be
// stopped before it gets there.
TEST(DecoderSubmit, ChecksPacketLengthBeforeFFmpeg) {
  Decoder d = openDecoder("h264");
  auto empty = d.Submit({}, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "invalid packet length");

  // One byte over the limit; the pop_back below turns the same buffer into one of exactly
  // kMaxPacketBytes.
  base::Bytes big(kMaxPacketBytes + 1, 0);
  auto over = d.Submit(big, 0);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "invalid packet length");

  // Exactly the limit reaches FFmpeg, which finds no picture in zeros.
  big.pop_back();
  auto at_limit = d.Submit(big, 0);
  // FFmpeg may accept or reject the zeros. Only the length check's own text would show that the
  // limit itself is being refused.
  if (!at_limit) {
    EXPECT_NE(at_limit.error().Message(), "invalid packet length");
  }
}

// An empty decoder is a normal state, not a fault: each reader gives ErrNeedMoreInput, and the
// read before it does not change that answer for the next.
TEST(DecoderReceive, BeforeAnyPacketNeedsMoreInput) {
  Decoder d = openDecoder("hevc");
  auto rgba = d.ReceiveRGBA();
  ASSERT_FALSE(rgba.has_value());
  EXPECT_TRUE(base::Is(rgba.error(), ErrNeedMoreInput));
  auto nv12 = d.ReceiveNV12();
  ASSERT_FALSE(nv12.has_value());
  EXPECT_TRUE(base::Is(nv12.error(), ErrNeedMoreInput));
  auto image = d.ReceiveImage();
  ASSERT_FALSE(image.has_value());
  EXPECT_TRUE(base::Is(image.error(), ErrNeedMoreInput));
}

// After Close the queries still answer, with "unknown" or an empty string, while Submit and the
// readers fail with the closed error. The second Close must find nothing left to release.
TEST(DecoderClose, ClosedDecoderIsInertAndCloseTwiceIsHarmless) {
  Decoder d = openDecoder("h264");
  d.Close();
  d.Close();
  EXPECT_EQ(d.Profile(), "unknown");
  EXPECT_EQ(d.Colour(false), "");
  EXPECT_EQ(d.Colour(true), "");
  // Not empty, so the length check cannot be what refuses it and the error has to come from the
  // closed state.
  const base::Bytes packet{0, 0, 1, 0x65};
  EXPECT_TRUE(base::Is(d.Submit(packet, 0).error(), ErrDecoderClosed));
  EXPECT_EQ(d.ReceiveRGBA().error().Message(), "decoder closed");
  EXPECT_EQ(d.ReceiveNV12().error().Message(), "decoder closed");
  EXPECT_EQ(d.ReceiveImage().error().Message(), "decoder closed");

  // A default-constructed Decoder never held a handle and must behave like a closed one;
  // openDecoder returns such an object when opening fails.
  Decoder empty;
  empty.Close();
  EXPECT_EQ(empty.Profile(), "unknown");
}

// Side and area are limited separately. 16386 x 2 has a tiny area and fails on its width alone;
// 16384 x 2050 has sides within the limit but 33,587,200 pixels, over the 33,554,432 of 16384 x
// 2048. EvenPictureFits also wants both sides even, so 63 x 48 passes only the first check. Zero
// and negative sides fail both.
TEST(DecoderLimits, PictureSizeBoundaries) {
  struct Case {
    std::int64_t W, H;
    bool Fits, EvenFits;
  };
  for (const Case& c : std::vector<Case>{
           {16384, 2048, true, true},    // exactly the area limit
           {16386, 2, false, false},     // too wide
           {2, 16386, false, false},     // too high
           {16384, 2050, false, false},  // area over the limit
           {0, 48, false, false},
           {64, -2, false, false},
           {63, 48, true, false},
           {64, 47, true, false},
           {2, 2, true, true},
       }) {
    EXPECT_EQ(PictureFits(c.W, c.H), c.Fits) << c.W << "x" << c.H;
    EXPECT_EQ(EvenPictureFits(c.W, c.H), c.EvenFits) << c.W << "x" << c.H;
  }
}

// The limits hold on real decoded frames, each reader with its own text.
TEST(DecoderLimits, ReadersRefuseFramesBeyondTheLimits) {
  // 16386 x 16 is only 262,176 pixels, so the width alone can cause the refusals. The packet is a
  // keyframe and can be submitted afresh for each reader.
  EncodeSpec wide = Spec("av1");
  wide.Width = 16386;
  wide.Height = 16;
  ENCODE_OR_SKIP(stream, wide);
  Decoder d = openDecoder("av1");
  ASSERT_TRUE(d.Submit(stream.Packets[0], 1).has_value());
  auto rgba = d.ReceiveRGBA();
  ASSERT_FALSE(rgba.has_value());
  EXPECT_EQ(rgba.error().Message(), "decoded dimensions exceed bounds");
  ASSERT_TRUE(d.Submit(stream.Packets[0], 2).has_value());
  auto nv12 = d.ReceiveNV12();
  ASSERT_FALSE(nv12.has_value());
  EXPECT_EQ(nv12.error().Message(), "invalid NV12 dimensions");
  ASSERT_TRUE(d.Submit(stream.Packets[0], 3).has_value());
  auto image = d.ReceiveImage();
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().Message(), "invalid decoded image dimensions");

  // The side limit itself is allowed.
  EncodeSpec edge = wide;
  // Two pixels narrower and otherwise the same stream, which puts the boundary between 16384 and
  // 16386 for decoded frames too.
  edge.Width = 16384;
  ENCODE_OR_SKIP(at_limit, edge);
  Decoder e = openDecoder("av1");
  ASSERT_TRUE(e.Submit(at_limit.Packets[0], 4).has_value());
  auto fits = e.ReceiveNV12();
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(fits->Width, 16384);
}

// The first two codes come back as the shared error values, without the operation's name, so a
// caller can recognise them with base::Is whichever call gave them. Other codes are told apart by
// text.
TEST(FFError, MapsCodes) {
  EXPECT_TRUE(base::Is(ffError("receive frame", AVERROR(EAGAIN)), ErrNeedMoreInput));
  EXPECT_TRUE(base::Is(ffError("receive frame", AVERROR_EOF), base::ErrEOF));
  EXPECT_EQ(ffError("decode packet", AVERROR(EINVAL)).Message(), "decode packet: Invalid argument");
}

// Every TEST_P of this suite runs once per codec; GetParam() names the codec for both the
// encoder's spec and the decoder, so one codec's skip leaves the other runs alone.
class DecoderCodecTest : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Decoder, DecoderCodecTest, ::testing::Values("av1", "hevc", "h264"));

// One decoder serves two readers in turn: the keyframe is read as RGBA, then the inter frame that
// refers to it as NV12. Each packet must yield its frame without waiting for the next, with the
// PTS given to Submit unchanged.
TEST_P(DecoderCodecTest, KeyframeDecodesToRGBAAndNV12) {
  ENCODE_OR_SKIP(stream, Spec(GetParam(), 2));
  Decoder d = openDecoder(GetParam());

  ASSERT_TRUE(d.Submit(stream.Packets[0], 1234567).has_value());
  auto rgba = d.ReceiveRGBA();
  ASSERT_TRUE(rgba.has_value()) << rgba.error().Message();
  EXPECT_EQ(rgba->PTS, 1234567);
  EXPECT_EQ(rgba->Image.Width, 64);
  EXPECT_EQ(rgba->Image.Height, 48);
  // Rows are packed without padding: 64 pixels x 4 bytes = 256, and 256 x 48 = 12,288 bytes in
  // all.
  EXPECT_EQ(rgba->Image.Stride, 256);
  ASSERT_EQ(rgba->Image.Pix.size(), 64u * 48 * 4);
  // Every fourth byte is alpha, which must be opaque because the video carries none.
  for (std::size_t i = 3; i < rgba->Image.Pix.size(); i += 4) ASSERT_EQ(rgba->Image.Pix[i], 255);

  ASSERT_TRUE(d.Submit(stream.Packets[1], 1267900).has_value());
  auto nv12 = d.ReceiveNV12();
  ASSERT_TRUE(nv12.has_value()) << nv12.error().Message();
  // 64 x 48 = 3072 bytes of luma and half as many, 1536, of interleaved chroma.
  EXPECT_EQ(nv12->Data.size(), 4608u);
  EXPECT_EQ(nv12->Width, 64);
  EXPECT_EQ(nv12->Height, 48);
  EXPECT_EQ(nv12->PTS, 1267900);

  // One packet gave one frame, so a further read must ask for input and not hand out the same
  // picture again.
  auto more = d.ReceiveNV12();
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(base::Is(more.error(), ErrNeedMoreInput));

  EXPECT_NE(d.Profile(), "unknown");
  // Only the shape is checked here, and "unknown" would match as well; NamesTheSignalledColours
  // checks actual values.
  const char* form = "primaries=[a-z0-9-]+ transfer=[a-z0-9-]+ matrix=[a-z0-9-]+ range=[a-z0-9-]+";
  EXPECT_THAT(d.Colour(false), MatchesRegex(form));
  EXPECT_THAT(d.Colour(true), MatchesRegex(form));

  d.Close();
  EXPECT_EQ(d.Profile(), "unknown");
  EXPECT_EQ(d.Colour(true), "");
  d.Close();
}

// The picture must survive the RGBA conversion: a decoded colour comes back
// through swscale and through our own NV12 merge alike.
TEST_P(DecoderCodecTest, RGBAAgreesWithMergedNV12) {
  // One flat colour over the whole picture leaves no edges, where two converters could differ by
  // how they scale chroma up.
  EncodeSpec spec = Spec(GetParam());
  spec.Flat = std::array{145, 54, 34};
  ENCODE_OR_SKIP(stream, spec);
  // Two decoders, because a frame read as RGBA is no longer there to be read as NV12.
  Decoder a = openDecoder(GetParam());
  Decoder b = openDecoder(GetParam());
  ASSERT_TRUE(a.Submit(stream.Packets[0], 0).has_value());
  ASSERT_TRUE(b.Submit(stream.Packets[0], 0).has_value());
  auto rgba = a.ReceiveRGBA();
  auto nv12 = b.ReceiveNV12();
  ASSERT_TRUE(rgba.has_value()) << rgba.error().Message();
  ASSERT_TRUE(nv12.has_value()) << nv12.error().Message();
  auto merged = MergeNV12(nv12->Data, std::nullopt, nv12->Width, nv12->Height);
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->Pix.size(), rgba->Image.Pix.size());
  for (std::size_t i = 0; i < merged->Pix.size(); ++i) {
    // Both sides start from the same decoded samples, so the tolerance of 3 has to cover only the
    // rounding of two separate converters.
    ASSERT_NEAR(merged->Pix[i], rgba->Image.Pix[i], 3) << "byte " << i;
  }
  // Y 145, U 54, V 34 is a green in BT.709 limited range.
  const std::uint8_t* px = &rgba->Image.Pix[4 * (20 * 64 + 30)];
  // The two converters could agree and both be wrong, so one pixel is held against the colour that
  // was encoded. It lies at x 30, y 20, byte 4 x (20 x 64 + 30) = 5240. The BT.709 limited-range
  // formula gives about R 0, G 216, B 0, and the bounds leave wide room for encoding loss.
  EXPECT_LT(px[0], 40);
  EXPECT_GT(px[1], 180);
  EXPECT_LT(px[2], 40);
}

// Recycled buffers carry later frames: every frame must come out exactly as
// from a decoder that always takes fresh memory, and a frame the caller keeps
// is never written again.
TEST_P(DecoderCodecTest, RecycledBuffersGiveTheSameFrames) {
  ENCODE_OR_SKIP(stream, Spec(GetParam(), 6));
  Decoder fresh = openDecoder(GetParam());
  Decoder reusing = openDecoder(GetParam());
  std::vector<base::Bytes> want_rgba, want_nv12;
  std::optional<RGBAFrame> kept;
  base::Bytes kept_copy;
  for (std::size_t i = 0; i < stream.Packets.size(); ++i) {
    // Both decoders need every packet in order, since later frames are built on earlier ones,
    // whichever reader takes them.
    for (Decoder* d : {&fresh, &reusing}) {
      ASSERT_TRUE(d->Submit(stream.Packets[i], static_cast<std::int64_t>(i)).has_value());
    }
    // Alternating the readers makes a recycled buffer return for a picture of another size: RGBA
    // needs 12,288 bytes here and NV12 4608, so buffers must both grow and shrink without leaving
    // old bytes in the frame.
    const bool rgba = i % 2 == 0;
    if (rgba) {
      auto a = fresh.ReceiveRGBA();
      auto b = reusing.ReceiveRGBA();
      ASSERT_TRUE(a.has_value() && b.has_value()) << i;
      EXPECT_TRUE(a->Image.Pix == b->Image.Pix) << "frame " << i;
      // The first RGBA frame stays with the test and is never recycled. Its copy is compared after
      // the loop, when the later frames have been decoded and would have overwritten it had the
      // decoder still used its memory.
      if (!kept) {
        kept = std::move(*b);
        kept_copy = kept->Image.Pix;
      } else {
        reusing.Recycle(std::move(b->Image.Pix));
      }
    } else {
      auto a = fresh.ReceiveNV12();
      auto b = reusing.ReceiveNV12();
      ASSERT_TRUE(a.has_value() && b.has_value()) << i;
      EXPECT_TRUE(a->Data == b->Data) << "frame " << i;
      reusing.Recycle(std::move(b->Data));
    }
  }
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->Image.Pix == kept_copy);
  // Recycling into a closed decoder keeps nothing and does no harm.
  reusing.Close();
  reusing.Recycle(base::Bytes(16));
}

TEST_P(DecoderCodecTest, DecoderSurvivesCorruptAndTruncatedPackets) {
  ENCODE_OR_SKIP(stream, Spec(GetParam(), 2));
  const base::Bytes& key = stream.Packets[0];
  // The damage differs in kind: a missing tail, a missing head, scattered flips, overwritten
  // leading bytes, an inter frame on its own and bytes that were never a stream. This way both
  // Submit and the readers get a chance to fail.
  std::vector<base::Bytes> broken;
  broken.emplace_back(key.begin(), key.begin() + key.size() / 2);
  // The minimum keeps the end iterator inside a key packet shorter than twelve bytes.
  broken.emplace_back(key.begin(), key.begin() + std::min<std::size_t>(key.size(), 12));
  broken.emplace_back(key.begin() + key.size() / 3, key.end());
  base::Bytes flipped = key;
  // The first quarter stays as encoded, so the damage lies deeper in the packet than in
  // header_smashed below.
  for (std::size_t i = flipped.size() / 4; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
  broken.push_back(flipped);
  base::Bytes header_smashed = key;
  for (std::size_t i = 4; i < std::min<std::size_t>(header_smashed.size(), 40); ++i) {
    header_smashed[i] = 0xFF;
  }
  broken.push_back(header_smashed);
  broken.push_back(base::Bytes(3000, 0xFF));
  broken.push_back(base::Bytes{0, 0, 1});
  broken.push_back(stream.Packets[1]);  // an inter frame with no reference

  // A fixed seed gives the same noise on every run with the same C library, so a failure can be
  // repeated.
  std::srand(7);
  base::Bytes noise(2048);
  for (auto& b : noise) b = static_cast<std::uint8_t>(std::rand());
  broken.push_back(noise);

  Decoder d = openDecoder(GetParam());
  int errors = 0;
  for (std::size_t i = 0; i < broken.size(); ++i) {
    // Each reading path meets broken input; whatever comes out must be a sane picture.
    auto sent = d.Submit(broken[i], static_cast<std::int64_t>(i));
    if (!sent) ++errors;
    // A packet may release several frames or none, so up to four reads follow and the first one
    // without a frame ends them. (i + n) % 3 picks the reader: packet 0 meets RGBA, NV12, image,
    // RGBA, while packet 1 starts with NV12. Each reader therefore comes first for some of the
    // packets.
    for (int n = 0; n < 4; ++n) {
      bool got = false;
      switch ((i + n) % 3) {
        case 0:
          if (auto f = d.ReceiveRGBA()) {
            got = true;
            // Broken headers can change the picture's size, so the buffer is checked against the
            // dimensions the frame itself reports and not against 64 x 48.
            EXPECT_EQ(f->Image.Pix.size(), 4u * f->Image.Width * f->Image.Height);
          }
          break;
        case 1:
          if (auto f = d.ReceiveNV12()) {
            got = true;
            EXPECT_EQ(f->Data.size(), NV12Size(f->Width, f->Height));
          }
          break;
        default:
          if (auto img = d.ReceiveImage()) {
            got = true;
            EXPECT_TRUE(img->NV12().has_value());
          }
      }
      if (!got) {
        ++errors;
        break;
      }
    }
  }
  // Counts refused packets and reads without a frame alike.
  EXPECT_GT(errors, 0);

  // Failed packets leave the decoder usable: the next keyframe decodes.
  ASSERT_TRUE(d.Submit(key, 99).has_value());
  // Frames of the broken packets may still come out first, so up to four are read until the one
  // stamped 99 appears. The broken packets were stamped with their index, 0 to 8, so none of them
  // can be mistaken for it.
  std::int64_t pts = -1;
  for (int n = 0; n < 4 && pts != 99; ++n) {
    auto f = d.ReceiveRGBA();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    pts = f->PTS;
  }
  EXPECT_EQ(pts, 99);
}

// The chroma planes interleave into U V pairs sample by sample, in blocks of
// sixteen and in the samples a row has left over after them, and rows of the
// source's padding never reach the output.
TEST(DecoderNV12, PlanarChromaInterleavesExactlyAtEveryWidth) {
  // The chroma rows are half as long: 1, 15, 16, 21 and 49 samples. That covers no full block with
  // one or fifteen left over, exactly one block, one block and five, and three blocks and one.
  for (int width : {2, 30, 32, 42, 98}) {
    SCOPED_TRACE(width);
    const int height = 4;
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
    ASSERT_NE(frame, nullptr);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    // Alignment 0 lets FFmpeg choose how rows are aligned, so linesize can exceed the width and
    // each row has to be found through it.
    ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? height : height / 2;
      const int cols = plane == 0 ? width : width / 2;
      for (int y = 0; y < rows; ++y) {
        std::uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
        for (int x = 0; x < cols; ++x) {
          // The value tells plane, row and column, so a sample from the wrong place shows: at row
          // 1, column 3 U is 80 + 37 + 3 = 120 and V is 200. The largest sum, 160 + 37 + 48 = 245,
          // still fits a byte.
          row[x] = static_cast<std::uint8_t>(plane * 80 + y * 37 + x);
        }
      }
    }
    // The luma sample at 0,0 is 0, so a zeroed buffer would hide it if the copy skipped that byte;
    // 0xEE does not.
    std::vector<std::uint8_t> out(NV12Size(width, height), 0xEE);
    ASSERT_EQ(zq_frame_nv12(frame.get(), out.data()), 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(out[y * width + x], static_cast<std::uint8_t>(y * 37 + x)) << y << "," << x;
      }
    }
    // The output has no padding: chroma starts right after width x height luma bytes, in rows of
    // width bytes, with U at even and V at odd offsets.
    const std::uint8_t* chroma = out.data() + width * height;
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width / 2; ++x) {
        ASSERT_EQ(chroma[y * width + 2 * x], static_cast<std::uint8_t>(80 + y * 37 + x))
            << "U " << y << "," << x;
        ASSERT_EQ(chroma[y * width + 2 * x + 1], static_cast<std::uint8_t>(160 + y * 37 + x))
            << "V " << y << "," << x;
      }
    }
  }
}

// NV12 halves both sides for its chroma, so both NV12 paths refuse a width of 63, each with its
// own text, while RGBA has no such need.
TEST(DecoderNV12, OddWidthIsRefusedButConvertsToRGBA) {
  EncodeSpec spec = Spec("av1");
  spec.Width = 63;
  ENCODE_OR_SKIP(stream, spec);
  Decoder d = openDecoder("av1");
  ASSERT_TRUE(d.Submit(stream.Packets[0], 5).has_value());
  auto nv12 = d.ReceiveNV12();
  ASSERT_FALSE(nv12.has_value());
  EXPECT_EQ(nv12.error().Message(), "invalid NV12 dimensions");

  ASSERT_TRUE(d.Submit(stream.Packets[0], 6).has_value());
  auto image = d.ReceiveImage();
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().Message(), "invalid decoded image dimensions");

  // The PTS of 7 checked below shows that the refused frames 5 and 6 were used up and do not wait
  // in the decoder.
  ASSERT_TRUE(d.Submit(stream.Packets[0], 7).has_value());
  auto rgba = d.ReceiveRGBA();
  ASSERT_TRUE(rgba.has_value()) << rgba.error().Message();
  EXPECT_EQ(rgba->Image.Width, 63);
  EXPECT_EQ(rgba->Image.Stride, 252);
  EXPECT_EQ(rgba->PTS, 7);
}

// The dimensions are fine, so the refusal comes only at the copy, whose EINVAL reaches the caller
// as text behind the operation's name.
TEST(DecoderNV12, TenBitFrameFailsTheCopyAndLeavesTheDecoderUsable) {
  EncodeSpec spec = Spec("hevc", 2);
  spec.Format = AV_PIX_FMT_YUV420P10LE;
  ENCODE_OR_SKIP(stream, spec);
  Decoder d = openDecoder("hevc");
  ASSERT_TRUE(d.Submit(stream.Packets[0], 0).has_value());
  auto nv12 = d.ReceiveNV12();
  ASSERT_FALSE(nv12.has_value());
  EXPECT_EQ(nv12.error().Message(), "copy NV12: Invalid argument");
  // An image of it is taken, but cannot be copied out either.
  ASSERT_TRUE(d.Submit(stream.Packets[0], 0).has_value());
  auto image = d.ReceiveImage();
  ASSERT_TRUE(image.has_value()) << image.error().Message();
  auto copied = image->NV12();
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().Message(), "copy NV12 image: Invalid argument");

  // An inter frame: it decodes only if the failed copies left the decoder and its reference
  // picture whole. The RGBA path takes ten-bit input, so this frame comes out.
  ASSERT_TRUE(d.Submit(stream.Packets[1], 1).has_value());
  auto rgba = d.ReceiveRGBA();
  ASSERT_TRUE(rgba.has_value()) << rgba.error().Message();
  EXPECT_EQ(rgba->Image.Width, 64);
  EXPECT_NE(d.Profile(), "unknown");
}

TEST(DecoderColour, NamesTheSignalledColours) {
  EncodeSpec spec = Spec("h264");
  spec.TagBT709 = true;
  ENCODE_OR_SKIP(stream, spec);
  Decoder d = openDecoder("h264");
  ASSERT_TRUE(d.Submit(stream.Packets[0], 0).has_value());
  // The stream's signalling is known once its packet is decoded; the frame
  // record holds nothing until the frame is received.
  const std::string bt709 = "primaries=bt709 transfer=bt709 matrix=bt709 range=tv";
  EXPECT_EQ(d.Colour(false), bt709);
  EXPECT_EQ(d.Colour(true), "primaries=unknown transfer=unknown matrix=unknown range=unknown");
  // Receiving fills the frame record, after which the frame's answer, Colour(true), matches the
  // stream's.
  ASSERT_TRUE(d.ReceiveRGBA().has_value());
  EXPECT_EQ(d.Colour(true), bt709);
  EXPECT_EQ(d.Colour(false), bt709);
}

// Full-range streams keep their dark greys; limited range stretches 16..235.
TEST(DecoderRGBA, FollowsTheSignalledRange) {
  // Limited range maps luma by (Y - 16) x 255 / 219, so 16 becomes 0 and 235 becomes 255; full
  // range passes both through. Chroma 128 is neutral, which makes R, G and B the same grey.
  struct Case {
    bool Full;
    int Luma;
    int Grey;
  };
  for (const Case& c :
       std::vector<Case>{{false, 16, 0}, {false, 235, 255}, {true, 16, 16}, {true, 235, 235}}) {
    EncodeSpec spec = Spec("h264");
    spec.FullRange = c.Full;
    spec.Flat = std::array{c.Luma, 128, 128};
    ENCODE_OR_SKIP(stream, spec);
    Decoder d = openDecoder("h264");
    ASSERT_TRUE(d.Submit(stream.Packets[0], 0).has_value());
    auto rgba = d.ReceiveRGBA();
    ASSERT_TRUE(rgba.has_value()) << rgba.error().Message();
    const std::uint8_t* px = &rgba->Image.Pix[4 * (20 * 64 + 30)];
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(px[k], c.Grey, 2) << "full " << c.Full << " luma " << c.Luma;
    }
  }
}

// libswscale's vector code writes whole blocks past the end of a row. The
// room the converter asks for must hold every such overhang, for the formats
// a decoder gives, at the widths where it is largest; without the room the
// conversion is refused rather than let loose on the next allocation.
TEST(DecoderRGBA, ConversionStaysInsideItsRoom) {
  // No packet is decoded here: the test puts its own pictures into s->frame, where zq_soft_rgba
  // finds its input. The unique_ptr frees the handle when an ASSERT leaves the test early.
  std::unique_ptr<ZQSoft, decltype(&zq_soft_free)> owner(zq_soft_new("h264"), zq_soft_free);
  ASSERT_NE(owner, nullptr);
  ZQSoft* s = owner.get();
  constexpr std::uint8_t kFence = 0xAB;
  for (AVPixelFormat format :
       {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P,
        AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_GRAY8}) {
    for (int w = 1; w <= 72; ++w) {
      for (int h : {1, 2, 3}) {
        // av_frame_get_buffer must start from a frame without buffers, or those of the last round
        // would leak.
        av_frame_unref(s->frame);
        s->frame->format = format;
        s->frame->width = w;
        s->frame->height = h;
        ASSERT_EQ(av_frame_get_buffer(s->frame, 0), 0);
        // Fills whole buffers, not only the visible rows, so a converter that reads into the
        // padding meets no uninitialised bytes.
        for (int p = 0; p < 4 && s->frame->buf[p] != nullptr; ++p) {
          std::memset(s->frame->buf[p]->data, 0x60, s->frame->buf[p]->size);
        }
        const std::size_t picture = 4u * static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        const std::size_t room = picture + ZQ_RGBA_SLACK;
        // The vector reaches 256 bytes beyond the room the converter is told of. A write just past
        // the room then lands in memory the test owns and shows up as a changed fence byte.
        std::vector<std::uint8_t> out(room + 256, kFence);
        // One byte too little must be refused and the exact room accepted, which fixes the check
        // at its boundary.
        ASSERT_EQ(zq_soft_rgba(s, out.data(), 4 * w, static_cast<std::int64_t>(room - 1)),
                  AVERROR(EINVAL));
        ASSERT_EQ(zq_soft_rgba(s, out.data(), 4 * w, static_cast<std::int64_t>(room)), 0)
            << av_get_pix_fmt_name(format) << " " << w << "x" << h;
        // The scan starts at room and not at picture, because the converter may scribble over the
        // slack in between.
        for (std::size_t i = room; i < out.size(); ++i) {
          ASSERT_EQ(out[i], kFence)
              << av_get_pix_fmt_name(format) << " " << w << "x" << h << " wrote byte " << i;
        }
      }
    }
  }
}

// A decoded picture keeps its exact size, with the converter's room behind it
// even in a recycled buffer that had none.
TEST(DecoderRGBA, PicturesCarryTheConverterRoom) {
  EncodeSpec spec = Spec("h264", 2);
  spec.Width = 40;  // 40 pixels end in a partly filled block
  spec.Height = 18;
  ENCODE_OR_SKIP(stream, spec);
  Decoder d = openDecoder("h264");
  ASSERT_TRUE(d.Submit(stream.Packets[0], 0).has_value());
  auto first = d.ReceiveRGBA();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Image.Pix.size(), 40u * 18 * 4);
  // The room lies in the capacity behind size(), so a caller sees only the 2880 bytes of pixels.
  EXPECT_GE(first->Image.Pix.capacity(), first->Image.Pix.size() + ZQ_RGBA_SLACK);
  // Asks for the spare capacity to be dropped, so that the buffer handed back is long enough for
  // the pixels but not for the converter's overhang. The decoder must make room again before it
  // converts into it.
  base::Bytes tight = std::move(first->Image.Pix);
  tight.shrink_to_fit();
  d.Recycle(std::move(tight));
  ASSERT_TRUE(d.Submit(stream.Packets[1], 1).has_value());
  auto second = d.ReceiveRGBA();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Image.Pix.size(), 40u * 18 * 4);
  EXPECT_GE(second->Image.Pix.capacity(), second->Image.Pix.size() + ZQ_RGBA_SLACK);
}

}  // namespace
}  // namespace quarn::avcodec

// libx265 3.5 loses a few small buffers of every encoder it opens; the test
// streams are made with it, so the leak checker must not charge them to us.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
