/*
 * Tests the header reader, the picture check and the names derived from paths. Pictures come from
 * the test utilities: encoded ones for realistic input, and bare headers where just the claimed
 * size matters. Results are mostly compared as text, so that one table can hold sizes and error
 * messages side by side.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/presentation/picture_header.h"
#include "internal/presentation/pictures_test_util.h"
#include "internal/presentation/sender_internal.h"

namespace quarn::presentation {
namespace {

// Turns either outcome into one string, such as "png 37x21" or the error's message.
std::string describeHeader(const base::Result<PictureHeader>& h) {
  if (!h) return h.error().Message();
  return h->Format + " " + std::to_string(h->Width) + "x" + std::to_string(h->Height);
}

TEST(PictureHeaderTest, ReadsRealPicturesThroughShortReads) {
  const std::vector<std::pair<base::Bytes, std::string>> cases = {
      {testing::PNG(37, 21), "png 37x21"},
      {testing::JPEG(64, 48), "jpeg 64x48"},
      {testing::JPEG(64, 48, 70000), "jpeg 64x48"},  // behind 65 KB of comments
  };
  for (const auto& [data, want] : cases) {
    // The same data goes through the in-memory overload first and then through the one that takes
    // a ReadFunc; both must agree.
    EXPECT_EQ(describeHeader(ReadPictureHeader(data)), want);
    // One byte per read, as a stream may hand them out.
    std::size_t at = 0;
    const ReadFunc trickle = [&](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
      if (at == data.size() || buf.empty()) return 0;
      buf[0] = data[at++];
      return 1;
    };
    EXPECT_EQ(describeHeader(ReadPictureHeader(trickle)), want);
  }
  // A failing source must keep its own message and not turn into an unknown or invalid picture.
  const ReadFunc broken = [](std::span<std::uint8_t>) -> base::Result<std::size_t> {
    return base::Fail("disk on fire");
  };
  EXPECT_EQ(describeHeader(ReadPictureHeader(broken)), "disk on fire");
}

TEST(PictureHeaderTest, RefusesWhatIsNoSupportedHeader) {
  // The header ends with the CRC of its IHDR chunk, so changing the last byte breaks the checksum
  // and leaves the size intact.
  base::Bytes bad_crc = testing::PNGHeader(10, 10);
  bad_crc.back() ^= 1;
  base::Bytes cmyk12 = testing::JPEGHeader(10, 10);
  // Offset 12 is the sample precision: 2 bytes of SOI, 6 of comment segment, 2 of frame marker and
  // 2 of length come before it.
  cmyk12[12] = 12;  // 12-bit samples
  const std::vector<std::pair<base::Bytes, std::string>> cases = {
      {base::Bytes{'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0}, "picture: unknown format"},
      {base::Bytes{}, "picture: unknown format"},
      {bad_crc, "picture: invalid header"},
      {testing::JPEGHeader(10, 10, 0xC3), "picture: unsupported JPEG"},  // lossless
      {cmyk12, "picture: unsupported JPEG"},
      {base::Bytes{0xFF, 0xD8, 0xFF, 0xD9}, "picture: invalid header"},
      {base::Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}, "picture: invalid header"},
  };
  // The last two cases end the image before a frame, and give a segment length of 1, less than the
  // length field itself.
  for (const auto& [data, want] : cases) EXPECT_EQ(describeHeader(ReadPictureHeader(data)), want);
}

// Cuts include the empty and the complete picture. A cut may still pass once the header is whole,
// so the test asks for a known format or an error, not for failure.
TEST(PictureHeaderTest, EveryCutAndFlipGivesASizeOrAnError) {
  for (const base::Bytes& picture : {testing::PNG(33, 17), testing::JPEG(40, 24)}) {
    for (std::size_t n = 0; n <= picture.size(); ++n) {
      auto h = ReadPictureHeader(base::ByteView(picture).first(n));
      if (h) {
        EXPECT_TRUE(h->Format == "png" || h->Format == "jpeg");
      }
      (void)checkPicture(base::ByteView(picture).first(n));
    }
    // The fixed seed gives the same flips on each run.
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
      base::Bytes flipped = picture;
      // One bit is flipped within the first 700 bytes, to keep the damage near the header.
      flipped[rng() % std::min<std::size_t>(flipped.size(), 700)] ^=
          static_cast<std::uint8_t>(1U << (rng() % 8));
      auto st = checkPicture(flipped);
      if (!st) {
        // Whatever the flip broke, the check must answer with its single message.
        EXPECT_EQ(st.error().Message(), ErrPictureCheck.Message());
      }
    }
  }
}

// The cases sit on both sides of the limits: 8192x4096 is the largest area in either orientation,
// 8192x4097 is one row too many, and 8193x1 breaks the side limit with few pixels.
TEST(CheckPictureTest, FormatsAndDimensions) {
  struct Case {
    base::Bytes Data;
    bool Passes;
  };
  const std::vector<Case> cases = {
      {testing::PNGHeader(8192, 4096), true},
      {testing::JPEGHeader(8192, 4096), true},
      {testing::PNGHeader(4096, 8192), true},
      {testing::PNG(5, 3), true},
      {testing::JPEG(16, 16), true},
      {testing::PNGHeader(8192, 4097), false},
      {testing::JPEGHeader(8192, 4097), false},
      {testing::PNGHeader(8193, 1), false},
      {testing::PNGHeader(0, 10), false},
      {testing::JPEGHeader(0, 10), false},
      {testing::PNGHeader(0x80000000U, 1), false},
      {testing::JPEGHeader(10, 10, 0xC2), true},  // progressive
      {base::Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto st = checkPicture(cases[i].Data);
    EXPECT_EQ(st.has_value(), cases[i].Passes) << "case " << i;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "Choose a PNG or JPEG picture with supported dimensions.");
    }
  }
}

// Also covers a dot that belongs to a directory and a path with a trailing slash, which both give
// no kind.
TEST(MediaKindTest, ByTheLastElementsExtensionInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Clip.MKV", "play"},  {"/home/me/clip.mkv", "play"},
      {"a.mp4", "play"},     {"x.PNG", "show"},
      {"x.jpg", "show"},     {"x.Jpeg", "show"},
      {"song.mp3", "sound"}, {"s.ogg", "sound"},
      {"s.oga", "sound"},    {"s.opus", "sound"},
      {"s.FLAC", "sound"},   {"archive.tar.gz", ""},
      {"README", ""},        {"photos.d/readme", ""},
      {"clip.mkv/", ""},     {"", ""},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(mediaKind(path), kind) << path;
}

TEST(MediaNameTest, TitlesAreCleanAndShort) {
  EXPECT_EQ(mediaName("/pics/Holiday 2024.final.png"), "Holiday 2024.final");
  // A line separator, a tab and a C1 control vanish without leaving a space.
  EXPECT_EQ(mediaName("a\u2028b\tc\u0085d.png"), "abcd");
  // A byte that is not valid UTF-8 is replaced, not dropped.
  EXPECT_EQ(mediaName("bad\xff.jpg"), "bad\uFFFD");
  EXPECT_EQ(mediaName("dir.d/README"), "README");
  // 200 bytes of two-byte characters after one byte: whole characters only.
  std::string long_name = "x";
  for (int i = 0; i < 100; ++i) long_name += "\u00e9";
  const std::string title = mediaName("/tmp/" + long_name + ".png");
  // One byte plus 79 characters of two bytes makes 159; an 80th would make 161 and pass the limit
  // of 160.
  EXPECT_EQ(title.size(), 159u);
  EXPECT_EQ(title, long_name.substr(0, 159));
  // With one-byte characters the title fills the limit exactly.
  EXPECT_EQ(mediaName(std::string(200, 'a') + ".jpg"), std::string(160, 'a'));
}

}  // namespace
}  // namespace quarn::presentation
