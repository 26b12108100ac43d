#include "client/internal/avcodec/image.h"

#include <gtest/gtest.h>

#include "client/internal/avcodec/decoder.h"
#include "client/internal/avcodec/streams_test_util.h"

namespace quarn::avcodec {
namespace {

// Images from a software decoder: the same objects the renderer gets, in CPU memory.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stream = testing::Encode(testing::Spec("h264", 2));
    ASSERT_TRUE(stream.has_value()) << stream.error().Message();
    if (!stream->Unavailable.empty()) GTEST_SKIP() << stream->Unavailable;
    packets_ = stream->Packets;
  }

  Image decode(Decoder& d, std::int64_t pts) {
    EXPECT_TRUE(d.Submit(packets_[0], pts).has_value());
    auto img = d.ReceiveImage();
    EXPECT_TRUE(img.has_value()) << img.error().Message();
    return img ? std::move(*img) : Image();
  }

  std::vector<base::Bytes> packets_;
};

TEST_F(ImageTest, CarriesTheFrameWithoutTheDecoder) {
  auto d = New("h264");
  ASSERT_TRUE(d.has_value());
  Image img = decode(*d, 777);
  EXPECT_EQ(img.Width(), 64);
  EXPECT_EQ(img.Height(), 48);
  EXPECT_EQ(img.PTS(), 777);
  EXPECT_FALSE(img.Hardware());

  // The same picture as the NV12 read of another decoder.
  auto other = New("h264");
  ASSERT_TRUE(other->Submit(packets_[0], 0).has_value());
  auto expected = other->ReceiveNV12();
  ASSERT_TRUE(expected.has_value());

  auto kept = img.Retain();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->PTS(), 777);
  img.Close();
  img.Close();
  // The decoder moves on to the next frame and is closed; the kept image stays.
  ASSERT_TRUE(d->Submit(packets_[1], 778).has_value());
  ASSERT_TRUE(d->ReceiveImage().has_value());
  d->Close();
  auto nv12 = kept->NV12();
  ASSERT_TRUE(nv12.has_value()) << nv12.error().Message();
  EXPECT_EQ(*nv12, expected->Data);
}

TEST_F(ImageTest, ClosedImageRefusesEverything) {
  auto d = New("h264");
  ASSERT_TRUE(d.has_value());
  Image img = decode(*d, 1);
  img.Close();
  EXPECT_EQ(img.Retain().error().Message(), "image closed");
  EXPECT_EQ(img.NV12().error().Message(), "image closed");
  EXPECT_EQ(img.DMA().error().Message(), "image closed");
  Image never;
  EXPECT_TRUE(base::Is(never.Retain().error(), ErrImageClosed));
}

TEST_F(ImageTest, SoftwareImageHasNoDMABUF) {
  auto d = New("h264");
  ASSERT_TRUE(d.has_value());
  Image img = decode(*d, 1);
  auto dma = img.DMA();
  ASSERT_FALSE(dma.has_value());
  EXPECT_EQ(dma.error().Message(), "export DMA-BUF image: Invalid argument");
  // The image stays usable after a refused export.
  EXPECT_TRUE(img.NV12().has_value());
}

}  // namespace
}  // namespace quarn::avcodec
