/*
 * Checks that pictures survive the trip through tiles: Grid::EncodeRun cuts one row of cells into
 * PNG and JPEG tiles, and Decode or DecodeInto turns each back into four-byte pixels. Small
 * helpers build inputs that the encoder under test did not make, through libpng and TurboJPEG, and
 * a plain restatement of the tile rules serves as the yardstick for the encoder's choices. The
 * encoding tests compare split, kind and bytes; the decoding tests cover good, mismatched, damaged
 * and truncated data. Several tests run a good tile after a refused one, because codec state may
 * live on between calls.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/exact/codec.h"
#include "internal/exact/decode.h"
#include "internal/exact/grid.h"
#include "internal/exact/libpng_test_util.h"
#include "internal/exact/pictures_test_util.h"

namespace quarn::exact {
namespace {

using testing::Picture;

// A PNG of any type, through libpng's full writer. Sample values follow a
// pattern of x, y and channel.
struct PngShape {
  int Width = 64;
  int Height = 64;
  int ColorType = PNG_COLOR_TYPE_RGB;
  int Depth = 8;
  bool Interlaced = false;
  // Adds a transparency chunk while the colour type stays as set, so a decoder that looks only at
  // the header's colour type would miss it.
  bool Trns = false;
};

// libpng calls this once for each piece it writes. The io pointer is the Bytes that makePng
// registered, so the pieces must be appended, not assigned.
void appendPng(png_structp png, png_bytep data, std::size_t n) {
  auto* out = static_cast<base::Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Fills the rows byte by byte rather than sample by sample: byte i of row y is i * 7 + y * 3, cut
// to eight bits. ExactDecode.GoodTilesGiveOpaqueBGR computes the same formula, so the two must
// change together.
base::Bytes makePng(const PngShape& s) {
  base::Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_IHDR(png, info, s.Width, s.Height, s.Depth, s.ColorType,
               s.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette(256);
  // The palette and the transparency key have to be set before png_write_info, which writes the
  // chunks that stand ahead of the image data.
  if (s.ColorType == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < 256; ++i) palette[i] = {png_byte(i), png_byte(255 - i), png_byte(i / 2)};
    png_set_PLTE(png, info, palette.data(), 256);
  }
  png_color_16 key{};
  if (s.Trns) png_set_tRNS(png, info, nullptr, 0, &key);
  png_write_info(png, info);
  const int channels = png_get_channels(png, info);
  // Holds when a row fills whole bytes: 64 pixels of 3 channels give 192 bytes at depth 8 and 384
  // at depth 16.
  const int row_bytes = s.Width * channels * s.Depth / 8;
  std::vector<base::Bytes> rows(s.Height, base::Bytes(row_bytes));
  std::vector<png_bytep> ptrs;
  for (int y = 0; y < s.Height; ++y) {
    for (int i = 0; i < row_bytes; ++i) rows[y][i] = static_cast<std::uint8_t>(i * 7 + y * 3);
    // The pointers stay valid until png_write_image because rows got its full size at construction
    // and never grows.
    ptrs.push_back(rows[y].data());
  }
  png_set_interlace_handling(png);
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Compresses at quality 90. The pixel format only changes how the same four bytes a pixel are
// read: TJPF_CMYK gives a JPEG of four components, and TJSAMP_GRAY as subsampling gives one of a
// single component, which the refusal cases need.
base::Bytes makeJpeg(const Picture& p, int subsamp, int pixel_format = TJPF_BGRX) {
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(h, p.Pix.data(), p.Width, p.Stride(), p.Height, pixel_format, &buf, &size,
                        subsamp, 90, 0),
            0);
  // With a null buffer TurboJPEG allocates the output itself, so it is copied out first and then
  // released with tjFree, not with free or delete.
  base::Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(h);
  return out;
}

// The pixels of a rectangle of p, rows packed, with the fourth byte 255: what
// Decode gives for a lossless tile of it.
base::Bytes expected(const Picture& p, const Rect& r) {
  base::Bytes out;
  for (int y = r.MinY; y < r.MaxY; ++y) {
    for (int x = r.MinX; x < r.MaxX; ++x) {
      // The cast is there because At is not callable on a const Picture; the pixel is only read.
      const std::uint8_t* px = const_cast<Picture&>(p).At(x, y);
      out.insert(out.end(), {px[0], px[1], px[2], 255});
    }
  }
  return out;
}

// Tiles must stand side by side over the run, left to right, exactly once.
void expectCover(const std::vector<Tile>& tiles, const exact::Run& run) {
  // x is the cell at which the next tile must begin. For a run of 8 cells cut 5 + 3 it goes 0, 5,
  // 8; a gap or an overlap fails inside the loop, a missing tail at the last check.
  int x = run.X;
  for (const Tile& t : tiles) {
    EXPECT_EQ(t.Run.X, x);
    EXPECT_EQ(t.Run.Y, run.Y);
    EXPECT_EQ(t.Run.H, 1);
    EXPECT_GE(t.Run.W, 1);
    x += t.Run.W;
  }
  EXPECT_EQ(x, run.X + run.W);
}

// A flat run of 8 cells stays far below half a byte a pixel (512 x 64 / 2 = 16384 bytes), so it
// must come back whole instead of being cut into cells.
TEST(ExactTiles, FlatRunIsOneLosslessPNG) {
  const Grid g{8 * 64, 64};
  const Picture p = testing::Flat(g.Width, g.Height, 10, 200, 30);
  auto tiles = g.EncodeRun(p.Pix, p.Stride(), 0, 0, exact::Run{0, 0, 8, 1});
  ASSERT_TRUE(tiles) << tiles.error().Message();
  ASSERT_EQ(tiles->size(), 1u);
  const Tile& t = (*tiles)[0];
  EXPECT_EQ(t.Run, (exact::Run{0, 0, 8, 1}));
  EXPECT_EQ(t.Kind, Kind::kPNG);
  // Bytes 24 and 25 follow the 8-byte signature, the chunk's length and type (8) and the width and
  // height (8). The size check must stop the test before they are read.
  ASSERT_GT(t.Data.size(), 26u);
  EXPECT_EQ(t.Data[24], 8);  // bit depth
  EXPECT_EQ(t.Data[25], 2);  // colour type: truecolour without alpha

  auto px = Decode(t.Data, 0, 512, 64);
  ASSERT_TRUE(px) << px.error().Message();
  EXPECT_EQ(*px, expected(p, Rect{0, 0, 512, 64}));
}

TEST(ExactTiles, PhotoCellsBecomeMergedJPEGWithinTheLimit) {
  const Grid g{8 * 64, 64};
  const Picture p = testing::Photo(g.Width, g.Height, 3, 70);
  auto tiles = g.EncodeRun(p.Pix, p.Stride(), 0, 0, exact::Run{0, 0, 8, 1});
  ASSERT_TRUE(tiles) << tiles.error().Message();
  expectCover(*tiles, exact::Run{0, 0, 8, 1});

  // Groups are greedy: each takes in cells while the sum of their own
  // JPEG sizes (about 2800 bytes here) stays within 16384, so 5 + 3.
  std::vector<int> widths, want;
  for (const Tile& t : *tiles) widths.push_back(t.Run.W);
  std::size_t sum = 0;
  for (int c = 0; c < 8; ++c) {
    // A run of one cell comes back as that cell's own image, which gives the size that the
    // grouping adds up.
    auto cell = g.EncodeRun(p.Pix, p.Stride(), 0, 0, exact::Run{c, 0, 1, 1});
    ASSERT_TRUE(cell) << cell.error().Message();
    ASSERT_EQ(cell->size(), 1u);
    ASSERT_EQ((*cell)[0].Kind, Kind::kJPEG);
    const std::size_t size = (*cell)[0].Data.size();
    // With about 2800 bytes a cell, five cells sum to 14000 and a sixth would make 16800, over
    // 16384, so it opens a new group. The test for an empty list opens the first group whatever
    // the first cell's size.
    if (want.empty() || sum + size > 16384) {
      want.push_back(0);
      sum = 0;
    }
    ++want.back();
    sum += size;
  }
  EXPECT_EQ(widths, want);
  EXPECT_EQ(want, (std::vector<int>{5, 3}));  // the fixture keeps its sizes
  for (const Tile& t : *tiles) {
    EXPECT_EQ(t.Kind, Kind::kJPEG);
    // The limit binds merged tiles only; a single cell cannot be divided further and may be
    // larger.
    if (t.Run.W > 1) {
      EXPECT_LE(t.Data.size(), 16384u);
    }
    const Rect r = g.Pixels(t.Run);
    auto px = Decode(t.Data, 1, r.Dx(), r.Dy());
    ASSERT_TRUE(px) << px.error().Message();
    const base::Bytes want = expected(p, r);
    double err = 0;
    for (std::size_t i = 0; i < want.size(); ++i) err += std::abs(int(want[i]) - int((*px)[i]));
    // The mean also counts the fourth byte, which is 255 on both sides and adds nothing, so 30
    // here allows an average of 40 over the three colours.
    EXPECT_LT(err / static_cast<double>(want.size()), 30.0);  // a likeness, not noise
  }
}

TEST(ExactTiles, DetailedCellsStayLosslessInMergedGroups) {
  const Grid g{8 * 64, 64};
  const Picture p = testing::Speckle(g.Width, g.Height);
  auto tiles = g.EncodeRun(p.Pix, p.Stride(), 0, 0, exact::Run{0, 0, 8, 1});
  ASSERT_TRUE(tiles) << tiles.error().Message();
  expectCover(*tiles, exact::Run{0, 0, 8, 1});
  // More than one tile rules out the whole run as one image, and a tile wider than one cell rules
  // out a plain cut into cells; together they show that grouping took place.
  EXPECT_GT(tiles->size(), 1u);
  EXPECT_TRUE(std::any_of(tiles->begin(), tiles->end(), [](const Tile& t) { return t.Run.W > 1; }));
  for (const Tile& t : *tiles) {
    EXPECT_EQ(t.Kind, Kind::kPNG);
    if (t.Run.W > 1) {
      EXPECT_LE(t.Data.size(), 16384u);
    }
    const Rect r = g.Pixels(t.Run);
    auto px = Decode(t.Data, 0, r.Dx(), r.Dy());
    ASSERT_TRUE(px) << px.error().Message();
    EXPECT_EQ(*px, expected(p, r));
  }
}

TEST(ExactTiles, EdgeCellFromAnAreaOfThePicture) {
  // A 100 x 70 picture; the caller hands only the area from (64, 64) on.
  const Grid g{100, 70};
  const Picture whole = testing::Photo(100, 70);
  Picture area = testing::Flat(36, 6, 0, 0, 0);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 36; ++x) {
      std::copy_n(const_cast<Picture&>(whole).At(64 + x, 64 + y), 4, area.At(x, y));
    }
  }
  // The 64, 64 tells EncodeRun where the buffer's first pixel lies in the picture. Cell (1, 1)
  // spans x 64 to 100 and y 64 to 70, so 36 x 6 pixels are all it may read.
  auto tiles = g.EncodeRun(area.Pix, area.Stride(), 64, 64, exact::Run{1, 1, 1, 1});
  ASSERT_TRUE(tiles) << tiles.error().Message();
  ASSERT_EQ(tiles->size(), 1u);
  const Tile& t = (*tiles)[0];
  auto px = Decode(t.Data, static_cast<std::uint8_t>(t.Kind), 36, 6);
  ASSERT_TRUE(px) << px.error().Message();
  // The encoder is free to pick either kind here, and only a PNG can be compared pixel for pixel.
  if (t.Kind == Kind::kPNG) {
    EXPECT_EQ(*px, expected(whole, Rect{64, 64, 100, 70}));
  }
  // An edge tile holds the cut size, not a padded cell, so asking for the full 64 x 64 must be
  // refused.
  EXPECT_TRUE(
      base::Is(Decode(t.Data, static_cast<std::uint8_t>(t.Kind), 64, 64).error(), ErrTileSize));
}

TEST(ExactTiles, EncodeRunRefusesBadRunsAndShortPixels) {
  const Grid g{100, 70};
  const Picture p = testing::Flat(100, 70, 1, 2, 3);
  // The 100 x 70 grid has two columns and two rows. The runs are, in order: two rows high, no
  // cells wide, past the right edge, left of the picture, so wide that X + W overflows an int, and
  // below the last row. All must give the same message.
  for (const exact::Run r :
       {exact::Run{0, 0, 1, 2}, exact::Run{0, 0, 0, 1}, exact::Run{2, 0, 1, 1},
        exact::Run{-1, 0, 1, 1}, exact::Run{1, 0, INT_MAX, 1}, exact::Run{0, 2, 1, 1}}) {
    auto got = g.EncodeRun(p.Pix, p.Stride(), 0, 0, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "exact: a run is one row of the picture");
  }
  struct Case {
    std::size_t Size;
    int Stride, Ox, Oy;
  };
  // The run covers pixel rows 64 to 69 at full width. In turn the buffer is one byte short, has a
  // stride below the 400 bytes of a row, starts one pixel right of the run, has a negative stride,
  // and starts one row below the run's top at 64.
  for (const Case c : {Case{p.Pix.size() - 1, p.Stride(), 0, 0}, Case{p.Pix.size(), 399, 0, 0},
                       Case{p.Pix.size(), p.Stride(), 1, 0}, Case{p.Pix.size(), -4, 0, 0},
                       Case{p.Pix.size(), p.Stride(), 0, 65}}) {
    auto got = g.EncodeRun(base::ByteView(p.Pix).first(c.Size), c.Stride, c.Ox, c.Oy,
                           exact::Run{0, 1, 2, 1});
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrRunPixels)) << got.error().Message();
  }
}

TEST(ExactTiles, EncodeRunFromManyThreads) {
  const Grid g{8 * 64, 64};
  const Picture p = testing::Photo(g.Width, g.Height, 5, 40);
  auto want = g.EncodeRun(p.Pix, p.Stride(), 0, 0, exact::Run{0, 0, 8, 1});
  ASSERT_TRUE(want);
  std::vector<std::jthread> threads;
  // Each thread writes its own int, so the counts need no lock.
  std::vector<int> same(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto got = g.EncodeRun(p.Pix, p.Stride(), 0, 0, exact::Run{0, 0, 8, 1});
        bool eq = got && got->size() == want->size();
        for (std::size_t j = 0; eq && j < got->size(); ++j) eq = (*got)[j].Data == (*want)[j].Data;
        same[i] += eq;
      }
    });
  }
  // Destroying the jthreads joins them, which must happen before the counts are read.
  threads.clear();
  EXPECT_EQ(same, (std::vector<int>{5, 5, 5, 5}));
}

TEST(ExactEncode, ScreenTilesKeepTheirBytes) {
  // Every run of a fixed 1920 x 1080 screen, as the encoder made it before
  // it learnt to skip repeated work: the same tiles, byte for byte (with
  // the packaged libpng, zlib and TurboJPEG).
  const Grid g{1920, 1080};
  const Picture p = testing::Screen(1920, 1080);
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over run, kind, bytes
  // Takes in one whole value a step, so the result depends on the order of the calls: reordering
  // tiles or moving a cut changes the hash even when the image bytes together stay the same.
  auto mix = [&](std::uint64_t v) {
    hash ^= v;
    hash *= 1099511628211ull;
  };
  std::size_t count = 0;
  for (const exact::Run& run : g.Runs(g.Full())) {
    auto tiles = g.EncodeRun(p.Pix, p.Stride(), 0, 0, run);
    ASSERT_TRUE(tiles) << tiles.error().Message();
    for (const Tile& t : *tiles) {
      mix(static_cast<std::uint64_t>(t.Run.X));
      mix(static_cast<std::uint64_t>(t.Run.W));
      mix(static_cast<std::uint64_t>(t.Kind));
      for (std::uint8_t b : t.Data) mix(b);
      ++count;
    }
  }
  // The count helps to read a failure: another count means the cuts moved, while the same count
  // with another hash means that positions, kinds or image bytes differ.
  EXPECT_EQ(count, 92u);
  EXPECT_EQ(hash, 0xa431a49144123d70ull);
}

// The tile rules with one whole encode per image and no early stop, PNGs
// by libpng: what EncodeRun's stepwise trials must give, tile for tile.
std::vector<Tile> byTheRules(const Grid& g, const Picture& p, const exact::Run& run) {
  codec::JpegHandle jpeg_handle(true);
  auto image = [&](const Rect& r) {
    // A view into the picture, not a copy: the pointer moves to the rectangle's corner and the
    // stride stays that of the whole picture.
    return codec::Image{p.Pix.data() + (static_cast<std::size_t>(r.MinY) * p.Width + r.MinX) * 4,
                        p.Stride(), r.Dx(), r.Dy()};
  };
  auto png = [&](const Rect& r) {
    base::Bytes out;
    EXPECT_TRUE(testing::EncodeWithLibpng(image(r), out));
    return out;
  };
  auto jpeg = [&](const Rect& r) {
    base::Bytes out;
    EXPECT_TRUE(codec::EncodeJPEG(jpeg_handle, image(r), out));
    return out;
  };
  // Small means strictly under half a byte a pixel: below 2048 bytes for a full 64 x 64 cell,
  // below 16384 for eight of them side by side.
  auto small = [](std::size_t size, const Rect& r) { return 0.5 * r.Dx() * r.Dy() > double(size); };
  constexpr std::size_t kLimit = 16384;
  auto part = [&](int from, int count) { return exact::Run{run.X + from, run.Y, count, 1}; };

  const base::Bytes whole = png(g.Pixels(run));
  // First choice: the whole run as one PNG. Up to eight cells, small already implies the limit;
  // for a wider run the limit can refuse an image that is small for its area.
  if (small(whole.size(), g.Pixels(run)) && (run.W == 1 || whole.size() <= kLimit)) {
    return {Tile{run, Kind::kPNG, whole}};
  }
  std::vector<Tile> cells;
  for (int c = 0; c < run.W; ++c) {
    const Rect r = g.Pixels(part(c, 1));
    Tile cell{part(c, 1), Kind::kPNG, png(r)};
    // A cell whose PNG is small never tries JPEG, so flat cells and plain text stay lossless.
    if (!small(cell.Data.size(), r)) {
      base::Bytes j = jpeg(r);
      // JPEG must be at most a third of the PNG to win: against a JPEG of 2000 bytes, a PNG of
      // 6000 loses and one of 5999 stays.
      if (cell.Data.size() >= 3 * j.size()) cell = Tile{part(c, 1), Kind::kJPEG, std::move(j)};
    }
    cells.push_back(std::move(cell));
  }
  std::vector<Tile> tiles;
  for (std::size_t j = 0; j < cells.size();) {
    std::size_t end = j + 1, sum = cells[j].Data.size();
    // A group grows while the kind stays the same and the cells' own sizes sum to no more than the
    // limit. That sum only estimates the merged image, which is encoded afresh below.
    while (end < cells.size() && cells[end].Kind == cells[j].Kind &&
           sum + cells[end].Data.size() <= kLimit) {
      sum += cells[end].Data.size();
      ++end;
    }
    const exact::Run group = part(static_cast<int>(j), static_cast<int>(end - j));
    if (group.W > 1) {
      base::Bytes data = cells[j].Kind == Kind::kPNG ? png(g.Pixels(group)) : jpeg(g.Pixels(group));
      // The merged image can come out larger than its cells' sum. Past the limit it is dropped and
      // the loop below emits the cells one by one; that loop also takes groups of one, whatever
      // their size.
      if (data.size() <= kLimit) {
        tiles.push_back(Tile{group, cells[j].Kind, std::move(data)});
        j = end;
        continue;
      }
    }
    for (; j < end; ++j) tiles.push_back(std::move(cells[j]));
  }
  return tiles;
}

TEST(ExactEncode, EncodeRunGivesWhatTheRulesGive) {
  // Each case takes one path of the rules (see Why); the screen's own runs
  // are held by ScreenTilesKeepTheirBytes.
  const Picture screen = testing::Screen(1920, 1080);
  const Picture few_levels = testing::Speckle(256, 64, 11, 3);
  const Picture more_levels = testing::Speckle(256, 64, 11, 4);
  const Picture photo = testing::Photo(512, 64, 3, 70);
  const Picture smooth = testing::Photo(128, 64, 4, 2);
  const Picture edge = testing::Photo(100, 70);
  struct Case {
    const char* Why;
    const Picture& Pic;
    Grid G;
    exact::Run Run;
  };
  const Case cases[] = {
      {"whole run not small, every cell PNG: the paused whole PNG is finished", few_levels,
       Grid{256, 64}, exact::Run{0, 0, 3, 1}},
      {"PNG cells past the limit together: a group of three and one", more_levels, Grid{256, 64},
       exact::Run{0, 0, 4, 1}},
      {"whole run within the limit but not small, JPEG cells: the paused PNG is left", smooth,
       Grid{128, 64}, exact::Run{0, 0, 2, 1}},
      {"JPEG cells merged in groups", photo, Grid{512, 64}, exact::Run{0, 0, 8, 1}},
      {"one cell, JPEG", photo, Grid{512, 64}, exact::Run{5, 0, 1, 1}},
      {"one cell, PNG not small", few_levels, Grid{256, 64}, exact::Run{3, 0, 1, 1}},
      {"edge cells cut to the picture", edge, Grid{100, 70}, exact::Run{0, 1, 2, 1}},
      {"text: the whole run small", screen, Grid{1920, 1080}, exact::Run{24, 2, 6, 1}},
      {"photo edge: PNG cells in a group", screen, Grid{1920, 1080}, exact::Run{8, 5, 8, 1}},
      {"small, PNG and JPEG cells side by side", screen, Grid{1920, 1080}, exact::Run{0, 13, 8, 1}},
  };
  for (const Case& c : cases) {
    auto got = c.G.EncodeRun(c.Pic.Pix, c.Pic.Stride(), 0, 0, c.Run);
    ASSERT_TRUE(got) << c.Why << ": " << got.error().Message();
    const std::vector<Tile> want = byTheRules(c.G, c.Pic, c.Run);
    // The counts must agree before the loop indexes both lists by the same i.
    ASSERT_EQ(got->size(), want.size()) << c.Why;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].Run, want[i].Run) << c.Why << ", tile " << i;
      EXPECT_EQ((*got)[i].Kind, want[i].Kind) << c.Why << ", tile " << i;
      EXPECT_TRUE((*got)[i].Data == want[i].Data) << c.Why << ", tile " << i;
    }
  }
  // The first case really is the whole run as one PNG that is not small.
  auto paused = cases[0].G.EncodeRun(few_levels.Pix, few_levels.Stride(), 0, 0, cases[0].Run);
  ASSERT_TRUE(paused && paused->size() == 1u);
  // Three cells are small below 0.5 x 192 x 64 = 6144 bytes. One tile of at least that size shows
  // that the first case was merged from its cells and not accepted as a small whole run; a changed
  // picture that left this path would fail here.
  EXPECT_GE((*paused)[0].Data.size(), 3u * 2048);
}

TEST(ExactDecode, GoodTilesGiveOpaqueBGR) {
  for (bool interlaced : {false, true}) {
    const base::Bytes png = makePng({.Interlaced = interlaced});
    auto px = Decode(png, 0, 64, 64);
    ASSERT_TRUE(px) << px.error().Message();
    ASSERT_EQ(px->size(), 16384u);
    for (int i = 0; i < 64 * 64; ++i) {
      const int x = i % 64, y = i / 64;
      // PNG stores red, green, blue and Decode gives blue, green, red, so output byte 0 is channel
      // 2. At x = 1, y = 2 the pixel must read 41, 34, 27, then 255. Interlaced data must give the
      // same pixels.
      const auto sample = [&](int c) { return std::uint8_t((x * 3 + c) * 7 + y * 3); };
      ASSERT_EQ((*px)[i * 4], sample(2)) << i;  // blue
      ASSERT_EQ((*px)[i * 4 + 1], sample(1)) << i;
      ASSERT_EQ((*px)[i * 4 + 2], sample(0)) << i;  // red
      ASSERT_EQ((*px)[i * 4 + 3], 255) << i;
    }
  }
  auto jpeg = Decode(makeJpeg(testing::Photo(40, 24), TJSAMP_420), 1, 40, 24);
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  ASSERT_EQ(jpeg->size(), 40u * 24 * 4);
  for (std::size_t i = 3; i < jpeg->size(); i += 4) ASSERT_EQ((*jpeg)[i], 255);
}

TEST(ExactDecode, IntoTheCallersBufferGivesTheSamePixels) {
  const testing::Picture photo = testing::Photo(40, 24);
  const struct {
    const char* Name;
    std::uint8_t Kind;
    base::Bytes Data;
    int W, H;
  } tiles[] = {
      {"png", 0, makePng({}), 64, 64},
      {"png interlaced", 0, makePng({.Interlaced = true}), 64, 64},
      {"jpeg", 1, makeJpeg(photo, TJSAMP_420), 40, 24},
  };
  for (const auto& t : tiles) {
    auto want = Decode(t.Data, t.Kind, t.W, t.H);
    ASSERT_TRUE(want) << t.Name << ": " << want.error().Message();
    // Garbage first: every byte, alpha included, must be written.
    base::Bytes out(want->size(), 0x3c);
    const base::Status st = DecodeInto(t.Data, t.Kind, t.W, t.H, out);
    ASSERT_TRUE(st) << t.Name << ": " << st.error().Message();
    EXPECT_TRUE(out == *want) << t.Name;
    // A buffer of any other size is refused before anything is written.
    for (std::size_t size :
         {want->size() - 1, want->size() + 1, want->size() + 4, want->size() / 2, std::size_t{0}}) {
      // The fill value doubles as a witness: if a refused call wrote into the buffer, a byte other
      // than 0x3c would show it.
      base::Bytes other(size, 0x3c);
      const base::Status bad = DecodeInto(t.Data, t.Kind, t.W, t.H, other);
      ASSERT_FALSE(bad) << t.Name << " into " << size;
      EXPECT_TRUE(base::Is(bad.error(), ErrTileSize)) << t.Name << ": " << bad.error().Message();
      EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](auto b) { return b == 0x3c; }));
    }
  }
}

TEST(ExactEncode, PngWithinALimitStopsOnlyPastIt) {
  // Detail that deflate barely shrinks, so the PNG spans several IDAT chunks.
  const testing::Picture p = testing::Speckle(512, 64);
  const codec::Image img{p.Pix.data(), p.Stride(), p.Width, p.Height};
  base::Bytes full;
  ASSERT_TRUE(codec::EncodePNG(img, full));
  ASSERT_GT(full.size(), 3u * 8192);
  // The limit is inclusive: an image of exactly that many bytes fits, and its output must equal
  // that of the unlimited encoder.
  for (std::size_t limit : {full.size(), full.size() + 1, SIZE_MAX}) {
    base::Bytes out;
    auto fits = codec::EncodePNGWithin(img, limit, out);
    ASSERT_TRUE(fits) << fits.error().Message();
    EXPECT_TRUE(*fits) << limit;
    EXPECT_TRUE(out == full) << limit;
  }
  // Stops at once, part of the way and one byte short of the end, where the excess shows only with
  // the last bytes. What out holds after a stop is not checked.
  for (std::size_t limit : {std::size_t{0}, std::size_t{8192}, full.size() - 1}) {
    base::Bytes out;
    auto fits = codec::EncodePNGWithin(img, limit, out);
    ASSERT_TRUE(fits) << fits.error().Message();
    EXPECT_FALSE(*fits) << limit;
  }
  // The encoder is whole again after a stop.
  base::Bytes again;
  ASSERT_TRUE(codec::EncodePNG(img, again));
  EXPECT_TRUE(again == full);
}

TEST(ExactDecode, RefusesWhatIsNotATileOfItsSize) {
  const base::Bytes png = makePng({});
  const base::Bytes jpeg = makeJpeg(testing::Photo(64, 64), TJSAMP_420);
  struct Case {
    const char* Name;
    base::Bytes Data;
    std::uint8_t Kind;
    int W, H;
    // Points at the sentinel that base::Is must find.
    const base::Error* Err;  // nullptr: some codec error
  };
  // The sizes are what the caller asks for, against what the data holds. INT_MAX x INT_MAX x 4
  // does not fit a signed 64-bit number, so that size must be refused without trusting the
  // product. A PNG without its last 12 bytes lacks only the IEND chunk: all its pixels are there,
  // yet it must still be refused.
  const Case cases[] = {
      {"kind 2", png, 2, 64, 64, &ErrUnknownKind},
      {"kind 255", png, 255, 64, 64, &ErrUnknownKind},
      {"png alpha", makePng({.ColorType = PNG_COLOR_TYPE_RGBA}), 0, 64, 64, &ErrNotColour},
      {"png grey", makePng({.ColorType = PNG_COLOR_TYPE_GRAY}), 0, 64, 64, &ErrNotColour},
      {"png grey alpha", makePng({.ColorType = PNG_COLOR_TYPE_GA}), 0, 64, 64, &ErrNotColour},
      {"png palette", makePng({.ColorType = PNG_COLOR_TYPE_PALETTE}), 0, 64, 64, &ErrNotColour},
      {"png 16 bits", makePng({.Depth = 16}), 0, 64, 64, &ErrNotColour},
      {"png tRNS", makePng({.Trns = true}), 0, 64, 64, &ErrNotColour},
      {"png other width", png, 0, 63, 64, &ErrTileSize},
      {"png other height", png, 0, 64, 65, &ErrTileSize},
      {"png no size", png, 0, 0, 64, &ErrTileSize},
      {"png huge size", png, 0, INT_MAX, INT_MAX, &ErrTileSize},
      {"jpeg grey", makeJpeg(testing::Photo(64, 64), TJSAMP_GRAY), 1, 64, 64, &ErrPhotoNotColour},
      {"jpeg cmyk", makeJpeg(testing::Photo(64, 64), TJSAMP_444, TJPF_CMYK), 1, 64, 64,
       &ErrPhotoNotColour},
      {"jpeg other size", jpeg, 1, 64, 32, &ErrTileSize},
      {"png as jpeg", png, 1, 64, 64, nullptr},
      {"jpeg as png", jpeg, 0, 64, 64, nullptr},
      {"png cut in the data", base::Bytes(png.begin(), png.begin() + png.size() / 2), 0, 64, 64,
       nullptr},
      {"png without its end", base::Bytes(png.begin(), png.end() - 12), 0, 64, 64, nullptr},
      {"png cut in the header", base::Bytes(png.begin(), png.begin() + 20), 0, 64, 64, nullptr},
      {"jpeg cut", base::Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2), 1, 64, 64, nullptr},
      {"empty png", {}, 0, 64, 64, nullptr},
      {"empty jpeg", {}, 1, 64, 64, nullptr},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.Data, c.Kind, c.W, c.H);
    ASSERT_FALSE(got) << c.Name;
    // Straight into a buffer of the tile's size: the same refusal.
    const bool sane = c.W > 0 && c.H > 0 && c.W <= 1024 && c.H <= 1024;
    // For absurd sizes a token buffer of 16 bytes stands in, since the real one could not be
    // allocated; the call must give the same error as Decode.
    base::Bytes into(sane ? static_cast<std::size_t>(c.W) * c.H * 4 : 16);
    const base::Status into_got = DecodeInto(c.Data, c.Kind, c.W, c.H, into);
    ASSERT_FALSE(into_got) << c.Name;
    if (c.Err != nullptr) {
      EXPECT_TRUE(base::Is(got.error(), *c.Err)) << c.Name << ": " << got.error().Message();
      EXPECT_TRUE(base::Is(into_got.error(), *c.Err))
          << c.Name << ": " << into_got.error().Message();
    } else {
      EXPECT_FALSE(got.error().Message().empty()) << c.Name;
    }
  }
  EXPECT_EQ(Decode(png, 2, 64, 64).error().Message(), "exact: unknown kind of tile");
  EXPECT_EQ(Decode(makePng({.ColorType = PNG_COLOR_TYPE_RGBA}), 0, 64, 64).error().Message(),
            "exact: tile is not 8-bit colour without alpha");
}

TEST(ExactDecode, DamagedTilesNeverCrash) {
  // Every byte of a good PNG and JPEG flipped in turn: errors or pictures,
  // nothing else (the sanitizers watch).
  for (const auto& [kind, good] :
       {std::pair<std::uint8_t, base::Bytes>{0, makePng({.Width = 16, .Height = 16})},
        std::pair<std::uint8_t, base::Bytes>{1, makeJpeg(testing::Photo(16, 16), TJSAMP_420)}}) {
    for (std::size_t i = 0; i < good.size(); ++i) {
      base::Bytes bad = good;
      // XOR with a nonzero value changes the byte every time, and the fresh copy keeps the damage
      // to one byte a round.
      bad[i] ^= 0xa5;
      auto got = Decode(bad, kind, 16, 16);
      // Some damage still decodes, so success is allowed; the result must then have the size asked
      // for.
      if (got) {
        EXPECT_EQ(got->size(), 16u * 16 * 4);
      }
    }
  }
}

// A small JPEG whose frame header claims w x h.
base::Bytes jpegClaiming(int w, int h) {
  base::Bytes j = makeJpeg(testing::Photo(16, 16), TJSAMP_420);
  for (std::size_t i = 2; i + 9 < j.size(); ++i) {
    // Finds the baseline frame header, 0xFF 0xC0. After the marker come a two-byte length and one
    // byte of precision, then height before width, high byte first: at i + 5 and i + 7. 16384 is
    // written as 0x40, 0x00. Only the claim changes; the scan data stays that of 16 x 16.
    if (j[i] == 0xff && j[i + 1] == 0xc0) {
      j[i + 5] = std::uint8_t(h >> 8);
      j[i + 6] = std::uint8_t(h);
      j[i + 7] = std::uint8_t(w >> 8);
      j[i + 8] = std::uint8_t(w);
      break;
    }
  }
  return j;
}

TEST(ExactDecode, RefusesDataFarTooShortBeforeTakingMemory) {
  // A PNG header of 16384 x 16384 with a few bytes of data, and a small
  // JPEG whose header claims the same: refused before 1 GiB of pixels is
  // taken (the sanitizer's allocator would report the attempt as an error).
  base::Bytes png;
  const char* hex =
      "89504e470d0a1a0a0000000d494844520000400000004000080200000026aa87d30000000a4944415478"
      "9c6360a00c00000040961cfdf60000000049454e44ae426082";
  // Two hex digits make one byte; the size check after the loop catches a digit lost from the
  // text.
  for (const char* p = hex; p[0] != 0 && p[1] != 0; p += 2) {
    png.push_back(std::uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  ASSERT_EQ(png.size(), 67u);
  auto got = Decode(png, 0, 16384, 16384);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTileData)) << got.error().Message();
  got = Decode(jpegClaiming(16384, 16384), 1, 16384, 16384);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTileData)) << got.error().Message();
  // The bound leaves every real tile alone: a flat picture shrinks most.
  for (auto [w, h] : {std::pair{64, 64}, std::pair{512, 64}, std::pair{1024, 256}}) {
    const testing::Picture flat = testing::Flat(w, h, 10, 20, 30);
    base::Bytes out;
    ASSERT_TRUE(codec::EncodePNG({flat.Pix.data(), flat.Stride(), w, h}, out));
    EXPECT_TRUE(Decode(out, 0, w, h)) << w << "x" << h;
    const base::Bytes jpeg = makeJpeg(flat, TJSAMP_420);
    EXPECT_TRUE(Decode(jpeg, 1, w, h)) << w << "x" << h;
  }
}

TEST(ExactDecode, DamagedJpegLeavesTheNextTileWhole) {
  // Decoders are reused across tiles: after each damaged tile the same
  // decoder must still decode a good one exactly as a fresh one does.
  const base::Bytes good = makeJpeg(testing::Photo(48, 32), TJSAMP_420);
  auto want = Decode(good, 1, 48, 32);
  ASSERT_TRUE(want) << want.error().Message();
  int damaged = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t flip : {std::uint8_t{0xa5}, std::uint8_t{0xff}}) {
      base::Bytes bad = good;
      bad[i] ^= flip;
      // Adds one for each refusal. Damage that still decodes is fine here, as only the good tile
      // decoded next is compared.
      damaged += !Decode(bad, 1, 48, 32);
      auto again = Decode(good, 1, 48, 32);
      ASSERT_TRUE(again) << "after byte " << i << ": " << again.error().Message();
      ASSERT_TRUE(*again == *want) << "after byte " << i;
      // Refused after its header was read (another size, or too short for
      // the size asked): whatever the header left behind must not reach
      // the next tile either.
      EXPECT_FALSE(Decode(bad, 1, 47, 32));
      EXPECT_FALSE(
          Decode(base::ByteView(bad).first(std::min<std::size_t>(bad.size(), 40)), 1, 4096, 4096));
      again = Decode(good, 1, 48, 32);
      ASSERT_TRUE(again) << "after a refused byte " << i << ": " << again.error().Message();
      ASSERT_TRUE(*again == *want) << "after a refused byte " << i;
    }
  }
  // Without at least one refusal the loop would not have tested recovery from damage at all.
  EXPECT_GT(damaged, 0);
}

// A JPEG's segments, then its entropy-coded data from the start of scan on.
base::Bytes withoutSegment(const base::Bytes& jpeg, std::uint8_t marker) {
  // Copies the two-byte start marker, then walks the segments and drops each one that carries the
  // given marker. The lengths are not checked against the end of the data, so the input must be a
  // well-formed JPEG, as makeJpeg gives.
  base::Bytes out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
    // The length counts its own two bytes but not the marker: length bytes 0x00 0x43 mean 67, so
    // the next segment starts at at + 69.
    const std::size_t end = at + 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    if (jpeg[at + 1] != marker) out.insert(out.end(), jpeg.begin() + at, jpeg.begin() + end);
    at = end;
  }
  out.insert(out.end(), jpeg.begin() + at, jpeg.end());
  return out;
}

// A tile that leaves out its tables decodes as a fresh decoder decodes it,
// whatever tile came before: no table of an earlier tile (of this session
// or another) reaches it.
TEST(ExactDecode, ATileNeverBorrowsTheTablesOfTheTileBefore) {
  const base::Bytes good = makeJpeg(testing::Photo(48, 32), TJSAMP_420);
  // 0xDB marks the quantisation tables and 0xC4 the Huffman tables. For both the loop asks only
  // that the outcome is the same before and after a good tile, not whether the bare tile decodes.
  for (const std::uint8_t marker : {std::uint8_t{0xDB}, std::uint8_t{0xC4}}) {
    const base::Bytes bare = withoutSegment(good, marker);
    // Shows that the segment was there and has been removed; otherwise bare would equal good and
    // the comparison would prove nothing.
    ASSERT_LT(bare.size(), good.size());
    const bool fresh = static_cast<bool>(Decode(bare, 1, 48, 32));
    ASSERT_TRUE(Decode(good, 1, 48, 32));
    EXPECT_EQ(static_cast<bool>(Decode(bare, 1, 48, 32)), fresh) << std::hex << int{marker};
  }
  // Without its quantisation tables a tile cannot be decoded at all.
  EXPECT_FALSE(Decode(withoutSegment(good, 0xDB), 1, 48, 32));
}

}  // namespace
}  // namespace quarn::exact
