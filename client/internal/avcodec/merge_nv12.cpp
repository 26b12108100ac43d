/*
 * Converts NV12 pictures to RGBA on the CPU, taking finer chroma from a second NV12 picture when
 * there is one. MergeNV12 is the checked entry: it verifies the size and the plane lengths,
 * settles the output buffer and passes raw pointers on. zq_nv12_rgba receives no lengths, so its
 * caller must guarantee them; it walks the picture in 2 x 2 blocks and sends each pixel, with the
 * chroma chosen for it, through putPixel. No state outlives a call.
 */
#include "client/internal/avcodec/merge_nv12.h"

#include <cstdint>

#include "client/internal/avcodec/limits.h"
#include "client/internal/avcodec/zq_soft.h"

namespace {

inline uint8_t clampByte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// BT.709 limited range in 16.16 fixed point; >> rounds towards minus infinity.
inline void putPixel(uint8_t* out, int32_t y, int32_t u, int32_t v) {
  // 76309 is 255 / 219 in 16.16, so luma 235 gives 76309 * 219 + 32768 = 16744439, which shifts
  // down to 255. The 32768 added below is one half and makes the shift round to nearest.
  const int32_t c = 76309 * (y - 16);
  const int32_t d = u - 128;
  const int32_t e = v - 128;
  out[0] = clampByte((c + 117489 * e + 32768) >> 16);
  out[1] = clampByte((c - 13975 * d - 34925 * e + 32768) >> 16);
  out[2] = clampByte((c + 138438 * d + 32768) >> 16);
  out[3] = 255;
}

}  // namespace

extern "C" void zq_nv12_rgba(const uint8_t* main_nv12, const uint8_t* aux_nv12, int32_t width,
                             int32_t height, uint8_t* dst_rgba) {
  if (main_nv12 == nullptr || dst_rgba == nullptr || width < 2 || height < 2 || width % 2 != 0 ||
      height % 2 != 0) {
    return;
  }
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  const uint8_t* chroma = main_nv12 + w * h;
  const uint8_t* aux_chroma = aux_nv12 != nullptr ? aux_nv12 + w * h : nullptr;
  // One 2 x 2 block per step: (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1).
  for (size_t by = 0; by < h / 2; ++by) {
    const uint8_t* top = main_nv12 + 2 * by * w;
    const uint8_t* bottom = top + w;
    // A chroma row is w bytes long, w / 2 pairs, and serves two luma rows, hence by * w here
    // against 2 * by * w for luma.
    const uint8_t* pairs = chroma + by * w;
    uint8_t* out_top = dst_rgba + 4 * (2 * by * w);
    uint8_t* out_bottom = out_top + 4 * w;
    for (size_t bx = 0; bx < w / 2; ++bx) {
      const int32_t u = pairs[2 * bx];
      const int32_t v = pairs[2 * bx + 1];
      const size_t x = 2 * bx;
      putPixel(out_top + 4 * x, top[x], u, v);
      if (aux_nv12 == nullptr) {
        putPixel(out_top + 4 * (x + 1), top[x + 1], u, v);
        putPixel(out_bottom + 4 * x, bottom[x], u, v);
        putPixel(out_bottom + 4 * (x + 1), bottom[x + 1], u, v);
        continue;
      }
      const uint8_t* upper = aux_nv12 + by * w;            // top-left and top-right quadrants
      const uint8_t* lower = aux_nv12 + (by + h / 2) * w;  // bottom-left and bottom-right
      const uint8_t* odd = aux_chroma + by * w;
      putPixel(out_top + 4 * (x + 1), top[x + 1], upper[bx], upper[bx + w / 2]);
      putPixel(out_bottom + 4 * x, bottom[x], lower[bx], lower[bx + w / 2]);
      putPixel(out_bottom + 4 * (x + 1), bottom[x + 1], odd[2 * bx], odd[2 * bx + 1]);
    }
  }
}

namespace quarn::avcodec {

base::Result<RGBAImage> MergeNV12(base::ByteView main, std::optional<base::ByteView> aux, int width,
                                  int height, base::Bytes into) {
  // The size must pass before NV12Size runs: that casts to unsigned, where a negative side would
  // turn into a huge one.
  if (!EvenPictureFits(width, height) || width < 2 || height < 2) {
    return base::Fail("invalid HQ image planes");
  }
  const std::size_t size = NV12Size(width, height);
  if (main.size() != size || (aux && aux->size() != size)) {
    return base::Fail("invalid HQ image planes");
  }
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  // A buffer of any other length, the default empty one included, is replaced, so the conversion
  // has room for exactly four bytes a pixel.
  if (into.size() != bytes) into = base::Bytes(bytes);
  RGBAImage out{width, height, 4 * width, std::move(into)};
  zq_nv12_rgba(main.data(), aux ? aux->data() : nullptr, width, height, out.Pix.data());
  return out;
}

}  // namespace quarn::avcodec
