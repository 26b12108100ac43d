#include "client/internal/picture/cursor.h"

#include <array>

#include <gtest/gtest.h>

namespace quarn::picture {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

Pixel at(const RGBA& img, int x, int y) {
  auto o = img.Offset(img.Bounds.Min.X + x, img.Bounds.Min.Y + y);
  return {img.Pix[o], img.Pix[o + 1], img.Pix[o + 2], img.Pix[o + 3]};
}

void set(RGBA& img, int x, int y, Pixel p) {
  auto o = img.Offset(img.Bounds.Min.X + x, img.Bounds.Min.Y + y);
  std::copy(p.begin(), p.end(), img.Pix.begin() + static_cast<std::ptrdiff_t>(o));
}

// A picture whose pixel (x, y) is (x, y, x + y, 200).
RGBA gradient(int w, int h) {
  RGBA img = RGBA::New(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      set(img, x, y,
          {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
           static_cast<std::uint8_t>(x + y), 200});
    }
  }
  return img;
}

// Keeps a temporary alive for the full expression that passes its address.
const proto::CursorPos* ptr(const proto::CursorPos& pos) { return &pos; }

proto::CursorPos position(int x, int y) {
  proto::CursorPos pos;
  pos.Visible = true;
  pos.X = x;
  pos.Y = y;
  return pos;
}

// A colour shape of w x h pixels, every pixel the given blue, green, red, alpha.
proto::CursorShape colourShape(proto::CursorFormat format, int w, int h, Pixel bgra) {
  proto::CursorShape s;
  s.Format = format;
  s.Width = static_cast<std::uint16_t>(w);
  s.Height = static_cast<std::uint16_t>(h);
  s.Pitch = static_cast<std::uint16_t>(w * 4);
  base::Bytes data;
  for (int i = 0; i < w * h; ++i) data.insert(data.end(), bgra.begin(), bgra.end());
  s.Data = base::Blob(std::move(data));
  return s;
}

TEST(CursorTest, MonochromeMasks) {
  // 32 x 64: 32 rows of AND mask, then 32 rows of XOR mask, 4 bytes a row.
  proto::CursorShape s;
  s.Format = proto::CursorFormat::kMonochrome;
  s.Width = 32;
  s.Height = 64;
  s.Pitch = 4;
  base::Bytes data(4 * 64, 0xff);  // AND 1 everywhere, XOR 1 everywhere
  // Row 0: pixel 0 AND 0/XOR 0, pixel 1 AND 0/XOR 1, pixel 2 AND 1/XOR 0,
  // pixel 3 AND 1/XOR 1.
  data[0] = 0b0011'1111;
  data[32 * 4] = 0b0101'1111;
  s.Data = base::Blob(std::move(data));

  RGBA pic = gradient(100, 100);
  auto patch = Cursor(&pic, ptr(position(10, 20)), &s);
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->Patch.Bounds, MakeRect(0, 0, 32, 32));
  EXPECT_EQ(patch->At, (Point{10, 20}));
  EXPECT_EQ(at(patch->Patch, 0, 0), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(at(patch->Patch, 1, 0), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(at(patch->Patch, 2, 0), (Pixel{12, 20, 32, 200}));
  EXPECT_EQ(at(patch->Patch, 3, 0), (Pixel{255 - 13, 255 - 20, 255 - 33, 200}));
  EXPECT_EQ(at(patch->Patch, 5, 31), (Pixel{255 - 15, 255 - 51, 255 - 66, 200}));
}

TEST(CursorTest, ColourBlendsAndMaskedColourXors) {
  RGBA pic = gradient(64, 64);
  const auto pos = position(40, 30);
  struct Case {
    proto::CursorFormat Format;
    Pixel Bgra;
    Pixel Want;  // over picture pixel (40, 30, 70, 200)
  };
  const Case cases[] = {
      {proto::CursorFormat::kColor, {10, 20, 250, 255}, {250, 20, 10, 255}},
      {proto::CursorFormat::kColor, {0, 0, 0, 0}, {40, 30, 70, 255}},
      // (200 x 128 + 40 x 127 + 127) / 255 = 120; (0 + 30 x 127 + 127) / 255 = 15
      {proto::CursorFormat::kColor, {100, 0, 200, 128}, {120, 15, 85, 255}},
      {proto::CursorFormat::kMaskedColor,
       {0xff, 0x0f, 0xf0, 255},
       {40 ^ 0xf0, 30 ^ 0x0f, 70 ^ 0xff, 255}},
      {proto::CursorFormat::kMaskedColor, {1, 2, 3, 0}, {3, 2, 1, 255}},
      // An unknown format leaves the picture as it is.
      {static_cast<proto::CursorFormat>(9), {1, 2, 3, 255}, {40, 30, 70, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Format));
    auto s = colourShape(c.Format, 2, 2, c.Bgra);
    auto patch = Cursor(&pic, &pos, &s);
    ASSERT_TRUE(patch);
    EXPECT_EQ(at(patch->Patch, 0, 0), c.Want);
  }
}

TEST(CursorTest, CutToThePicture) {
  auto s = colourShape(proto::CursorFormat::kColor, 8, 8, {0, 0, 0, 0});
  s.HotspotX = 5;
  s.HotspotY = 5;
  // The picture has its own origin: positions count from its top-left.
  RGBA pic = gradient(20, 20);
  pic.Bounds = MakeRect(100, 100, 120, 120);

  auto patch = Cursor(&pic, ptr(position(2, 3)), &s);
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->At, (Point{0, 0}));
  EXPECT_EQ(patch->Patch.Bounds, MakeRect(0, 0, 5, 6));
  EXPECT_EQ(at(patch->Patch, 4, 5), (Pixel{4, 5, 9, 255}));

  patch = Cursor(&pic, ptr(position(22, 22)), &s);
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->At, (Point{17, 17}));
  EXPECT_EQ(patch->Patch.Bounds, MakeRect(0, 0, 3, 3));
}

TEST(CursorTest, NothingToDraw) {
  RGBA pic = gradient(20, 20);
  auto s = colourShape(proto::CursorFormat::kColor, 8, 8, {0, 0, 0, 255});
  auto pos = position(5, 5);
  auto hidden = pos;
  hidden.Visible = false;
  auto short_shape = s;
  short_shape.Data = base::Blob(base::Bytes(8 * 4 * 8 - 1, 0));
  auto narrow_pitch = s;
  narrow_pitch.Pitch = 8 * 4 - 1;

  EXPECT_FALSE(Cursor(nullptr, &pos, &s));
  EXPECT_FALSE(Cursor(&pic, nullptr, &s));
  EXPECT_FALSE(Cursor(&pic, &pos, nullptr));
  EXPECT_FALSE(Cursor(&pic, &hidden, &s));
  EXPECT_FALSE(Cursor(&pic, ptr(position(-8, 5)), &s));
  EXPECT_FALSE(Cursor(&pic, ptr(position(20, 5)), &s));
  EXPECT_FALSE(Cursor(&pic, ptr(position(INT32_MIN, INT32_MAX)), &s));
  EXPECT_FALSE(Cursor(&pic, &pos, &short_shape));
  EXPECT_FALSE(Cursor(&pic, &pos, &narrow_pitch));
}

}  // namespace
}  // namespace quarn::picture
