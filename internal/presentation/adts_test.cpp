/*
 * Checks the ADTS writer through its public function, comparing whole headers byte by byte and
 * then the error texts. Both tests start from a buffer that already holds data, so they also show
 * that success appends behind it and refusal leaves it alone.
 */
#include "internal/presentation/adts.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarn::presentation {
namespace {

TEST(AppendADTSLowComplexity, Header) {
  struct Case {
    std::uint32_t Rate;
    std::uint8_t Channels;
    std::size_t Size;
    base::Bytes Want;  // the 7 header bytes
  };
  // The third row has an empty frame, so the length is the header's own 7: its low three bits fill
  // the top of the sixth byte, 0xE0 | 0x1F = 0xFF. Its rate index 12 and channel value 7 give 0x40
  // | 0x30 | 1 = 0x71.
  const std::vector<Case> cases = {
      {44100, 2, 4, {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC}},
      {48000, 1, 100, {0xFF, 0xF1, 0x4C, 0x40, 0x0D, 0x7F, 0xFC}},
      {7350, 7, 0, {0xFF, 0xF1, 0x71, 0xC0, 0x00, 0xFF, 0xFC}},
      // The largest frame: length 8191 fills all 13 bits.
      {96000, 6, kMaxADTSPayload, {0xFF, 0xF1, 0x41, 0x83, 0xFF, 0xFF, 0xFC}},
  };
  for (const auto& c : cases) {
    base::Bytes dst{0xAA};
    const base::Bytes frame(c.Size, 0x5A);
    ASSERT_TRUE(AppendADTSLowComplexity(dst, c.Rate, c.Channels, frame)) << c.Rate;
    ASSERT_EQ(dst.size(), 1 + 7 + c.Size);
    EXPECT_EQ(base::Bytes(dst.begin() + 1, dst.begin() + 8), c.Want) << c.Rate;
    EXPECT_EQ(base::Bytes(dst.begin() + 8, dst.end()), frame);
  }
}

TEST(AppendADTSLowComplexity, Refusals) {
  struct Case {
    std::uint32_t Rate;
    std::uint8_t Channels;
    std::size_t Size;
    const char* Want;
  };
  // 44000 is close to a listed rate but is not rounded to it; the last row is one byte over the
  // limit.
  const std::vector<Case> cases = {
      {44000, 2, 4, "AAC cannot carry 44000 Hz with 2 channels"},
      {48000, 0, 4, "AAC cannot carry 48000 Hz with 0 channels"},
      {48000, 8, 4, "AAC cannot carry 48000 Hz with 8 channels"},
      {48000, 2, kMaxADTSPayload + 1, "AAC frame of 8185 bytes does not fit an ADTS header"},
  };
  for (const auto& c : cases) {
    base::Bytes dst{1, 2};
    auto st = AppendADTSLowComplexity(dst, c.Rate, c.Channels, base::Bytes(c.Size, 0));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.Want);
    EXPECT_EQ(dst, (base::Bytes{1, 2}));
  }
}

}  // namespace
}  // namespace quarn::presentation
