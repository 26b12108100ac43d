// Tile decoding against the libraries called directly, and the run encoder
// over a whole screen against one encode of each tile it finally sends.
//   BM_DecodePNG / BM_DecodeJPEG   exact::Decode of one tile (new pixels)
//   BM_DecodePNGInto / BM_DecodeJPEGInto
//                                  exact::DecodeInto a reused buffer
//   BM_DecodePNG_Baseline / BM_DecodeJPEG_Baseline (and the same under
//   BM_Decode*Into_Baseline)       libpng / TurboJPEG into a reused buffer
//   BM_EncodeScreen                Grid::EncodeRun over every run of a
//                                  1920 x 1080 screen
//   BM_EncodeScreen_Baseline       one encode of each final tile, PNGs
//                                  through libpng (what our writer copies)
//   BM_EncodeScreenFinalTiles      the same with our own PNG writer
// BM_EncodeScreen's label is a hash of every tile's bytes: the same before
// and after a change of the encoder's speed. scripts/bench prints each figure
// against its _Baseline.
#include <benchmark/benchmark.h>

#include <png.h>
#include <turbojpeg.h>
#include <cstdlib>

#include <cstdio>
#include <vector>

#include "internal/exact/codec.h"
#include "internal/exact/decode.h"
#include "internal/exact/grid.h"
#include "internal/exact/libpng_test_util.h"
#include "internal/exact/pictures_test_util.h"

namespace quarn::exact {
namespace {

constexpr int kTileW = 256;  // four cells
constexpr int kTileH = 64;

base::Bytes pngTile() {
  const testing::Picture p = testing::Screen(kTileW, kTileH);
  base::Bytes out;
  (void)codec::EncodePNG({p.Pix.data(), p.Stride(), kTileW, kTileH}, out);
  return out;
}

base::Bytes jpegTile() {
  const testing::Picture p = testing::Photo(kTileW, kTileH);
  codec::JpegHandle h(true);
  base::Bytes out;
  (void)codec::EncodeJPEG(h, {p.Pix.data(), p.Stride(), kTileW, kTileH}, out);
  return out;
}

// Each pass receives a fresh result, so the time includes allocating and freeing 256 * 64 * 4 =
// 65536 bytes of pixels, which decodeInto avoids.
void decode(benchmark::State& state, Kind kind, const base::Bytes& data) {
  for (auto _ : state) {
    auto px = Decode(data, static_cast<std::uint8_t>(kind), kTileW, kTileH);
    if (!px) state.SkipWithError(px.error().Message().c_str());
    benchmark::DoNotOptimize(px->data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The tile is encoded while the argument is evaluated, before the timed loop starts, so only
// decoding is measured.
void BM_DecodePNG(benchmark::State& state) { decode(state, Kind::kPNG, pngTile()); }
void BM_DecodeJPEG(benchmark::State& state) { decode(state, Kind::kJPEG, jpegTile()); }

void decodeInto(benchmark::State& state, Kind kind, const base::Bytes& data) {
  // Allocated once, outside the loop. The size must be exactly width x height x 4, or DecodeInto
  // answers ErrTileSize.
  base::Bytes out(static_cast<std::size_t>(kTileW) * kTileH * 4);
  for (auto _ : state) {
    const base::Status st = DecodeInto(data, static_cast<std::uint8_t>(kind), kTileW, kTileH, out);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodePNGInto(benchmark::State& state) { decodeInto(state, Kind::kPNG, pngTile()); }
void BM_DecodeJPEGInto(benchmark::State& state) { decodeInto(state, Kind::kJPEG, jpegTile()); }

// Read position within an encoded PNG, handed to libpng as its I/O pointer. Pos never passes the
// size of Data, which the subtraction in readPng relies on.
struct PngInput {
  const base::Bytes* Data;
  std::size_t Pos;
};

// libpng expects exactly n bytes and has no way to accept fewer, so a short input must end in
// png_error. That call does not return: it jumps back to the setjmp in the benchmark loop.
// Comparing n with the bytes left, instead of adding n to Pos, keeps the test free of overflow.
void readPng(png_structp png, png_bytep dst, std::size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (n > in->Data->size() - in->Pos) png_error(png, "short");
  std::copy_n(in->Data->data() + in->Pos, n, dst);
  in->Pos += n;
}

void BM_DecodePNG_Baseline(benchmark::State& state) {
  const base::Bytes data = pngTile();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kTileW) * kTileH * 4);
  std::vector<png_bytep> rows(kTileH);
  // libpng writes through one pointer per row. Row y starts at y * 256 * 4 bytes, so row 2 is at
  // 2048 and the rows end up packed, the layout that Decode produces too.
  for (int y = 0; y < kTileH; ++y) rows[y] = out.data() + static_cast<std::size_t>(y) * kTileW * 4;
  for (auto _ : state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Control comes back here with a nonzero value when libpng reports an error in any call below.
    // The structs are made anew in each pass, so this path has to free them before it leaves the
    // loop.
    if (setjmp(png_jmpbuf(png))) {
      state.SkipWithError("libpng failed");
      png_destroy_read_struct(&png, &info, nullptr);
      break;
    }
    PngInput in{&data, 0};
    png_set_read_fn(png, &in, readPng);
    png_read_info(png, info);
    // Blue first plus a filler byte of 255 after each pixel gives the same four bytes a pixel as
    // Decode. Without the filler a colour row would be 3 bytes a pixel and would not match the row
    // pointers. Both settings must come before png_read_update_info, which makes them take effect
    // for the rows.
    png_set_bgr(png);
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    png_read_image(png, rows.data());
    // Reads on through the end of the PNG after the last row, so the baseline consumes the whole
    // stream and not just the pixels.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeJPEG_Baseline(benchmark::State& state) {
  const base::Bytes data = jpegTile();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kTileW) * kTileH * 4);
  // One decompressor serves every pass, while decodeTo makes a JpegHandle for each tile. The cost
  // of that handle is therefore part of the difference between the two figures.
  tjhandle h = tjInitDecompress();
  for (auto _ : state) {
    int w = 0, ht = 0, sub = 0, cs = 0;
    // The sides come from the JPEG's own header, and w * 4 is the row pitch. The output buffer is
    // sized for kTileW x kTileH, so this holds only because jpegTile makes an image of those
    // sides.
    if (tjDecompressHeader3(h, data.data(), data.size(), &w, &ht, &sub, &cs) != 0 ||
        tjDecompress2(h, data.data(), data.size(), out.data(), w, w * 4, ht, TJPF_BGRA, 0) != 0) {
      state.SkipWithError("TurboJPEG failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(h);
  state.SetItemsProcessed(state.iterations());
}

constexpr int kScreenW = 1920;
constexpr int kScreenH = 1080;

// Built on the first call and kept for the whole program, so all the screen benchmarks work on the
// same pixels. The first call falls outside the loop in encodeFinalTiles, which calls this before
// timing starts.
const testing::Picture& screen() {
  static const testing::Picture kScreen = testing::Screen(kScreenW, kScreenH);
  return kScreen;
}

// Encodes the full grid run by run and stops at the first error. 1920 x 1080 is 30 x 17 cells, and
// each row of 30 splits into runs of 8, 8, 8 and 6, so one pass makes 68 calls of EncodeRun.
base::Result<std::vector<Tile>> encodeScreen(const Grid& g) {
  const testing::Picture& p = screen();
  std::vector<Tile> all;
  for (const Run& run : g.Runs(g.Full())) {
    // The buffer is the whole picture, so its top-left pixel is (0, 0).
    QUARN_ASSIGN_OR_RETURN(std::vector<Tile> tiles, g.EncodeRun(p.Pix, p.Stride(), 0, 0, run));
    for (Tile& t : tiles) all.push_back(std::move(t));
  }
  return all;
}

// Each value is mixed in by xor and then a multiplication, which makes the result depend on the
// order of tiles and bytes, not just on which ones occur.
std::uint64_t hashTiles(const std::vector<Tile>& tiles) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint64_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  for (const Tile& t : tiles) {
    mix(static_cast<std::uint64_t>(t.Run.X));
    mix(static_cast<std::uint64_t>(t.Run.W));
    mix(static_cast<std::uint64_t>(t.Kind));
    for (std::uint8_t b : t.Data) mix(b);
  }
  return h;
}

void BM_EncodeScreen(benchmark::State& state) {
  const Grid g{kScreenW, kScreenH};
  std::vector<Tile> tiles;
  for (auto _ : state) {
    auto got = encodeScreen(g);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    // Only the tiles of the last pass are kept, so that they can be counted and hashed after the
    // loop, outside the measured time.
    tiles = std::move(*got);
  }
  char label[64];
  std::snprintf(label, sizeof label, "%zu tiles, hash %016llx", tiles.size(),
                static_cast<unsigned long long>(hashTiles(tiles)));
  state.SetLabel(label);
}

// One encode of each final tile: PNG through libpng (the same bytes as our
// writer's), or our own writer when `ours`.
void encodeFinalTiles(benchmark::State& state, bool ours) {
  const Grid g{kScreenW, kScreenH};
  // The full encoder runs once, untimed, to find out which tiles it settles on. The loop then
  // encodes just those, so comparing it with BM_EncodeScreen shows the cost of trials whose output
  // is not sent.
  auto tiles = encodeScreen(g);
  if (!tiles) {
    state.SkipWithError(tiles.error().Message().c_str());
    return;
  }
  const testing::Picture& p = screen();
  codec::JpegHandle jpeg(true);
  base::Bytes out;
  for (auto _ : state) {
    for (const Tile& t : *tiles) {
      // Cells on the bottom edge are cut to the picture: the last row starts at 1024 and is 1080 -
      // 1024 = 56 pixels high. The offset below counts packed rows of kScreenW pixels, so the
      // picture's stride must be kScreenW * 4.
      const Rect r = g.Pixels(t.Run);
      const codec::Image img{
          p.Pix.data() + (static_cast<std::size_t>(r.MinY) * kScreenW + r.MinX) * 4, p.Stride(),
          r.Dx(), r.Dy()};
      bool ok = true;
      if (t.Kind == Kind::kJPEG) {
        ok = codec::EncodeJPEG(jpeg, img, out).has_value();
      } else {
        ok = ours ? codec::EncodePNG(img, out).has_value() : testing::EncodeWithLibpng(img, out);
      }
      if (!ok) state.SkipWithError("encoding failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
}

void BM_EncodeScreen_Baseline(benchmark::State& state) { encodeFinalTiles(state, false); }
void BM_EncodeScreenFinalTiles(benchmark::State& state) { encodeFinalTiles(state, true); }

// QUARN_BENCH_ITERATIONS=n runs every benchmark exactly n times: a fixed
// amount of work, for timing the whole program from outside.
void fixedIterations(benchmark::internal::Benchmark* b) {
  // Applied while the benchmarks are registered, before main runs. With the variable unset, the
  // library picks the number of iterations itself.
  if (const char* n = std::getenv("QUARN_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
}

BENCHMARK(BM_DecodePNG)->Unit(benchmark::kMicrosecond)->Apply(fixedIterations);
BENCHMARK(BM_DecodePNG_Baseline)->Unit(benchmark::kMicrosecond)->Apply(fixedIterations);
BENCHMARK(BM_DecodeJPEG)->Unit(benchmark::kMicrosecond)->Apply(fixedIterations);
BENCHMARK(BM_DecodeJPEG_Baseline)->Unit(benchmark::kMicrosecond)->Apply(fixedIterations);
BENCHMARK(BM_DecodePNGInto)->Unit(benchmark::kMicrosecond)->Apply(fixedIterations);
// The baseline already decodes into a reused buffer, so the same function is registered again
// under the name that pairs it with BM_DecodePNGInto.
BENCHMARK(BM_DecodePNG_Baseline)
    ->Name("BM_DecodePNGInto_Baseline")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(fixedIterations);
BENCHMARK(BM_DecodeJPEGInto)->Unit(benchmark::kMicrosecond)->Apply(fixedIterations);
BENCHMARK(BM_DecodeJPEG_Baseline)
    ->Name("BM_DecodeJPEGInto_Baseline")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(fixedIterations);
BENCHMARK(BM_EncodeScreen)->Unit(benchmark::kMillisecond)->Apply(fixedIterations);
BENCHMARK(BM_EncodeScreen_Baseline)->Unit(benchmark::kMillisecond)->Apply(fixedIterations);
BENCHMARK(BM_EncodeScreenFinalTiles)->Unit(benchmark::kMillisecond)->Apply(fixedIterations);

}  // namespace
}  // namespace quarn::exact

BENCHMARK_MAIN();
