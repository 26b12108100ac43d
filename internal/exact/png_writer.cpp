// The PNG writer. What libpng does for our settings, and so what this must
// do to give its bytes:
// - signature, IHDR (8-bit truecolour, no interlace), IDAT chunks of 8192
//   bytes of zlib stream each but the last, IEND; nothing else;
// - deflate at level 1, memLevel 8, the "filtered" strategy, and a window
//   cut down for small images (with the zlib header's window field cut
//   further, as libpng does to the first IDAT);
// - each row filtered with the filter whose bytes, taken as signed, have the
//   least sum of magnitudes: none, sub, up, average, Paeth in that order, the
//   first one wins a tie; a one-row image tries only none and sub, a
//   one-pixel-wide one only none and up. The row above the first is zeros.

#include "internal/exact/png_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <string>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace quarn::exact::codec {

namespace {

constexpr int kLevel = 1;
constexpr int kMemLevel = 8;
constexpr std::size_t kChunkData = 8192;     // libpng's IDAT size
constexpr std::uint32_t kMaxSide = 1000000;  // libpng's default limit of a side
constexpr int kBytesPerPixel = 3;
// Zeros before each row buffer: the pixels left of the image; and room after
// it for toRGB's last byte.
constexpr std::size_t kMargin = 16;
constexpr std::size_t kTail = 4;

constexpr unsigned kNone = 1, kSub = 2, kUp = 4, kAvg = 8, kPaeth = 16;
constexpr int kFilters = 5;

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<std::uint8_t, 12> kIEND = {0,   0,   0,    0,    'I',  'E',
                                                'N', 'D', 0xae, 0x42, 0x60, 0x82};

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t crcOf(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

// The window libpng asks deflate for: 32 KiB, halved while the image data
// and deflate's 262 bytes of look-ahead still fit in half of it.
int windowBits(std::size_t image_size) {
  int bits = 15;
  if (image_size <= 16384) {
    std::size_t half = std::size_t{1} << (bits - 1);
    while (image_size + 262 <= half) {
      half >>= 1;
      --bits;
    }
  }
  return bits;
}

// libpng writes the smallest window that holds the image into the zlib
// header of the first IDAT, which may be less than deflate was given.
void shrinkHeaderWindow(std::uint8_t* data, std::size_t image_size) {
  if (image_size > 16384) return;
  unsigned cmf = data[0];
  if ((cmf & 0x0f) != 8 || (cmf & 0xf0) > 0x70) return;
  unsigned info = cmf >> 4;
  std::size_t half = std::size_t{1} << (info + 7);
  if (image_size > half) return;
  do {
    half >>= 1;
    --info;
  } while (info > 0 && image_size <= half);
  cmf = (cmf & 0x0f) | (info << 4);
  data[0] = static_cast<std::uint8_t>(cmf);
  unsigned flg = data[1] & 0xe0u;
  flg += 0x1f - ((cmf << 8) + flg) % 0x1f;
  data[1] = static_cast<std::uint8_t>(flg);
}

// Blue, green, red, ignored to red, green, blue: a pixel at a time, each
// written as four bytes of which the next pixel overwrites the last; so
// `dst` needs one byte more than the row.
void toRGB(const std::uint8_t* src, int width, std::uint8_t* dst) {
  for (int x = 0; x < width; ++x, src += 4, dst += kBytesPerPixel) {
    std::uint32_t v;
    std::memcpy(&v, src, 4);
    if constexpr (std::endian::native == std::endian::little) {
      v = __builtin_bswap32(v) >> 8;  // red, green, blue, 0 in memory
    } else {
      v = __builtin_bswap32(v) << 8;
    }
    std::memcpy(dst, &v, 4);
  }
}

// Magnitude of a byte taken as signed.
unsigned magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

std::uint8_t paeth(int a, int b, int c) {
  const int p = b - c, q = a - c;
  const int pa = p < 0 ? -p : p, pb = q < 0 ? -q : q, pc = p + q < 0 ? -(p + q) : p + q;
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

#if defined(__SSE2__) && defined(__x86_64__)
__m128i magnitudes(__m128i v) { return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)); }

__m128i absDiff(__m128i x, __m128i y) {
  return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
}

// x <= y, unsigned, as a mask.
__m128i atMost(__m128i x, __m128i y) { return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x); }

// The Paeth predictor on 16 bytes. |a + b - 2c| is the sum of |b - c| and
// |a - c| when b and a lie on one side of c, else their difference; a sum
// past 255 saturates, which leaves every comparison below as it was.
__m128i paeth8(__m128i a, __m128i b, __m128i c) {
  const __m128i pa = absDiff(b, c), pb = absDiff(a, c);
  const __m128i b_up = _mm_cmpeq_epi8(_mm_max_epu8(b, c), b);
  const __m128i a_up = _mm_cmpeq_epi8(_mm_max_epu8(a, c), a);
  const __m128i one_side = _mm_cmpeq_epi8(b_up, a_up);
  const __m128i pc = _mm_or_si128(_mm_and_si128(one_side, _mm_adds_epu8(pa, pb)),
                                  _mm_andnot_si128(one_side, absDiff(pa, pb)));
  const __m128i use_a = _mm_and_si128(atMost(pa, pb), atMost(pa, pc));
  const __m128i use_b = atMost(pb, pc);
  const __m128i b_or_c = _mm_or_si128(_mm_and_si128(use_b, b), _mm_andnot_si128(use_b, c));
  return _mm_or_si128(_mm_and_si128(use_a, a), _mm_andnot_si128(use_a, b_or_c));
}
#endif

// Filters row `cur` (n bytes, zeros before it) under `prev` every way at
// once into out[0..4], and adds up each filter's magnitudes.
void filterAll(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
               std::uint8_t* const out[kFilters], std::uint64_t sums[kFilters]) {
  std::size_t i = 0;
  std::fill_n(sums, kFilters, 0);
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  __m128i acc[kFilters] = {zero, zero, zero, zero, zero};
  for (; i + 16 <= n; i += 16) {
    const auto load = [](const std::uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const __m128i x = load(cur + i), a = load(cur + i - kBytesPerPixel), b = load(prev + i),
                  c = load(prev + i - kBytesPerPixel);
    const __m128i floor_avg =
        _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    const __m128i f[kFilters] = {x, _mm_sub_epi8(x, a), _mm_sub_epi8(x, b),
                                 _mm_sub_epi8(x, floor_avg), _mm_sub_epi8(x, paeth8(a, b, c))};
    for (int k = 0; k < kFilters; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + i), f[k]);
      acc[k] = _mm_add_epi64(acc[k], _mm_sad_epu8(magnitudes(f[k]), zero));
    }
  }
  for (int k = 0; k < kFilters; ++k) {
    sums[k] = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc[k])) +
              static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc[k], acc[k])));
  }
#endif
  // The bytes to the left, taken from pointers so that an index below the
  // pixel size never wraps around.
  const std::uint8_t* const left = cur - kBytesPerPixel;
  const std::uint8_t* const up_left = prev - kBytesPerPixel;
  for (; i < n; ++i) {
    const std::uint8_t x = cur[i], a = left[i], b = prev[i], c = up_left[i];
    const std::uint8_t f[kFilters] = {x, static_cast<std::uint8_t>(x - a),
                                      static_cast<std::uint8_t>(x - b),
                                      static_cast<std::uint8_t>(x - ((a + b) >> 1)),
                                      static_cast<std::uint8_t>(x - paeth(a, b, c))};
    for (int k = 0; k < kFilters; ++k) {
      out[k][i] = f[k];
      sums[k] += magnitude(f[k]);
    }
  }
}

}  // namespace

PngWriter::~PngWriter() {
  if (zs_ready_) deflateEnd(&zs_);
}

base::Status PngWriter::prepareStream(int window_bits) {
  if (zs_ready_ && zs_window_bits_ == window_bits) {
    if (deflateReset(&zs_) == Z_OK) return base::Ok();
  }
  if (zs_ready_) deflateEnd(&zs_);
  zs_ready_ = false;
  zs_ = z_stream{};
  if (deflateInit2(&zs_, kLevel, Z_DEFLATED, window_bits, kMemLevel, Z_FILTERED) != Z_OK) {
    return base::Fail("png: zlib cannot start");
  }
  zs_ready_ = true;
  zs_window_bits_ = window_bits;
  return base::Ok();
}

base::Status PngWriter::Start(const Image& img, base::Bytes& out) {
  try {
    return start(img, out);
  } catch (const std::bad_alloc&) {
    out_ = nullptr;
    return base::Fail("png: out of memory");
  }
}

base::Result<bool> PngWriter::Continue(std::size_t limit) {
  try {
    return proceed(limit);
  } catch (const std::bad_alloc&) {
    out_ = nullptr;  // the image cannot go on
    return base::Fail("png: out of memory");
  }
}

base::Status PngWriter::start(const Image& img, base::Bytes& out) {
  out.clear();
  out_ = nullptr;  // set once the image has started
  img_ = img;
  row_ = 0;
  done_ = false;
  first_chunk_ = true;
  chunk_ = 0;
  if (img.Width <= 0 || img.Height <= 0 || static_cast<std::uint32_t>(img.Width) > kMaxSide ||
      static_cast<std::uint32_t>(img.Height) > kMaxSide) {
    return base::Fail("png: Invalid IHDR data");
  }
  const std::size_t row_bytes = std::size_t{kBytesPerPixel} * static_cast<std::size_t>(img.Width);
  image_size_ = row_bytes < 32768 && img.Height < 32768
                    ? (row_bytes + 1) * static_cast<std::size_t>(img.Height)
                    : 0xffffffffu;
  QUARN_RETURN_IF_ERROR(prepareStream(windowBits(image_size_)));

  filters_ = kNone | kSub | kUp | kAvg | kPaeth;
  if (img.Height == 1) filters_ &= ~(kUp | kAvg | kPaeth);
  if (img.Width == 1) filters_ &= ~(kSub | kAvg | kPaeth);

  const std::size_t row_span = kMargin + row_bytes + kTail;
  rows_.assign(2 * row_span, 0);
  filtered_.resize(kFilters * (1 + row_bytes));
  for (int k = 0; k < kFilters; ++k) filtered_[k * (1 + row_bytes)] = static_cast<std::uint8_t>(k);

  out.insert(out.end(), kSignature.begin(), kSignature.end());
  std::uint8_t ihdr[4 + 4 + 13 + 4] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  putU32(ihdr + 8, static_cast<std::uint32_t>(img.Width));
  putU32(ihdr + 12, static_cast<std::uint32_t>(img.Height));
  ihdr[16] = 8;  // bits a sample
  ihdr[17] = 2;  // truecolour
  putU32(ihdr + 21, crcOf(ihdr + 4, 4 + 13));
  out.insert(out.end(), std::begin(ihdr), std::end(ihdr));
  out_ = &out;
  return base::Ok();
}

void PngWriter::startChunk() {
  const std::size_t at = out_->size();
  out_->resize(at + 8 + kChunkData + 4);
  chunk_ = at + 8;
  zs_.next_out = out_->data() + chunk_;
  zs_.avail_out = kChunkData;
}

void PngWriter::closeChunk() {
  const std::size_t size = kChunkData - zs_.avail_out;
  std::uint8_t* const data = out_->data() + chunk_;
  if (size == 0) {
    out_->resize(chunk_ - 8);
  } else {
    if (first_chunk_) shrinkHeaderWindow(data, image_size_);
    first_chunk_ = false;
    putU32(data - 8, static_cast<std::uint32_t>(size));
    std::memcpy(data - 4, "IDAT", 4);
    putU32(data + size, crcOf(data - 4, size + 4));
    out_->resize(chunk_ + size + 4);
  }
  chunk_ = 0;
  zs_.next_out = nullptr;
  zs_.avail_out = 0;
}

base::Status PngWriter::deflateInput(const std::uint8_t* data, std::size_t size, int flush) {
  zs_.next_in = const_cast<std::uint8_t*>(data);
  zs_.avail_in = static_cast<uInt>(size);
  for (;;) {
    if (chunk_ == 0) startChunk();
    const int ret = deflate(&zs_, flush);
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
      return base::Fail(std::string("png: zlib error ") + std::to_string(ret));
    }
    if (zs_.avail_out == 0) closeChunk();
    if (flush == Z_FINISH ? ret == Z_STREAM_END : zs_.avail_in == 0) return base::Ok();
  }
}

std::size_t PngWriter::lowerBound() const {
  std::size_t written = out_->size();
  if (chunk_ != 0) {
    const std::size_t size = kChunkData - zs_.avail_out;
    written = chunk_ + (size != 0 ? size + 4 : 0) - (size != 0 ? 0 : 8);
  }
  return written + kIEND.size();
}

base::Result<bool> PngWriter::proceed(std::size_t limit) {
  if (out_ == nullptr) return base::Fail("png: no image started");
  if (done_) return out_->size() <= limit;
  const std::size_t row_bytes = std::size_t{kBytesPerPixel} * static_cast<std::size_t>(img_.Width);
  const std::size_t row_span = kMargin + row_bytes + kTail;
  const std::size_t filtered_span = 1 + row_bytes;
  std::uint8_t* out[kFilters];
  for (int k = 0; k < kFilters; ++k) out[k] = filtered_.data() + k * filtered_span + 1;
  while (row_ < img_.Height) {
    if (lowerBound() > limit) return false;
    // The previous row is in the other half of rows_.
    std::uint8_t* const cur = rows_.data() + (row_ % 2) * row_span + kMargin;
    const std::uint8_t* const prev = rows_.data() + (1 - row_ % 2) * row_span + kMargin;
    toRGB(img_.Pix + static_cast<std::ptrdiff_t>(row_) * img_.Stride, img_.Width, cur);
    int best = 0;
    if (filters_ != kNone) {
      std::uint64_t sums[kFilters];
      filterAll(cur, prev, row_bytes, out, sums);
      for (int k = 1; k < kFilters; ++k) {
        if ((filters_ & (1u << k)) != 0 && sums[k] < sums[best]) best = k;
      }
    } else {
      std::memcpy(out[0], cur, row_bytes);
    }
    QUARN_RETURN_IF_ERROR(deflateInput(out[best] - 1, filtered_span, Z_NO_FLUSH));
    ++row_;
  }
  if (lowerBound() > limit) return false;
  QUARN_RETURN_IF_ERROR(deflateInput(nullptr, 0, Z_FINISH));
  if (chunk_ != 0) closeChunk();
  out_->insert(out_->end(), kIEND.begin(), kIEND.end());
  done_ = true;
  return out_->size() <= limit;
}

}  // namespace quarn::exact::codec
