/*
 * Resamples a rectangle of a picture to the destination's size with a Catmull-Rom filter, first
 * across and then down, in integer arithmetic. newTaps turns the filter into weight tables, which
 * Shrink keeps together with the work rows until the geometry changes. Each pass is split into
 * bands of rows that run on a worker pool and the calling thread, and the second pass starts after
 * the first has finished. Shrink changes these members without a lock, so calls on one Shrinker
 * must not overlap.
 */
#include "client/internal/picture/shrinker.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "client/internal/picture/shrinker_internal.h"

namespace quarn::picture {

namespace internal {

namespace {

// Weights are fixed point with 14 fraction bits, so 16384 stands for 1.
constexpr int kWeightBits = 14;
constexpr double kWeightOne = 1 << kWeightBits;
constexpr int kMinBand = 32;

// Catmull-Rom (a = -0.5) at distance u >= 0.
double catmullRom(double u) {
  if (u < 1) return 1.5 * u * u * u - 2.5 * u * u + 1;
  // This part is negative, for example -0.0625 at u = 1.5, so a filtered sum can fall below 0 or
  // rise above the largest input; toByte clamps it.
  if (u < 2) return -0.5 * u * u * u + 2.5 * u * u - 4 * u + 2;
  return 0;
}

}  // namespace

// Output i uses the weights Weight[At[i]] up to, not including, Weight[At[i + 1]], applied to
// consecutive source positions from Start[i]. At therefore has one entry more than there are
// outputs, and an empty length leaves just its leading 0.
Taps newTaps(int start, int src_len, int dst_len) {
  Taps t;
  if (src_len <= 0 || dst_len <= 0) {
    t.At.assign(1, 0);
    return t;
  }
  t.At.reserve(static_cast<std::size_t>(dst_len) + 1);
  t.Start.reserve(static_cast<std::size_t>(dst_len));
  t.At.push_back(0);
  const double scale = static_cast<double>(src_len) / dst_len;
  // Shrinking widens the filter by the scale so that every source pixel counts; enlarging keeps it
  // at its natural width of 2 pixels to each side.
  const double e = std::max(scale, 1.0);
  const int last_index = start + src_len - 1;
  std::vector<double> acc;
  for (int i = 0; i < dst_len; ++i) {
    // m is the output pixel's centre in source positions. Halving from start 0 gives scale 2, so
    // output 0 has m = 0.5 and reaches from -3 to 4.
    const double m = scale * (i + 0.5) + start - 0.5;
    const int lo = static_cast<int>(std::ceil(m - 2 * e));
    const int hi = static_cast<int>(std::floor(m + 2 * e));
    const int first = std::max(lo, start);
    const int last = std::min(hi, last_index);
    acc.assign(static_cast<std::size_t>(last - first + 1), 0.0);
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double w = catmullRom(std::abs((j - m) / e));
      // Positions beyond the rectangle add their weight to the nearest edge pixel. In the example
      // above -3, -2 and -1 are folded into position 0, which leaves five weights.
      acc[static_cast<std::size_t>(std::clamp(j, first, last) - first)] += w;
      sum += w;
    }
    // Cumulative rounding: the stored weights add up to exactly 16384.
    double running = 0;
    std::int32_t previous = 0;
    for (double w : acc) {
      // Dividing by the sum is needed because sampled weights need not add up to 1. Three equal
      // weights give running totals 5461, 10923 and 16384, stored as 5461, 5462 and 5461; rounding
      // each alone would lose one and darken flat areas slightly.
      running += w / sum * kWeightOne;
      auto r = static_cast<std::int32_t>(std::round(running));
      t.Weight.push_back(r - previous);
      previous = r;
    }
    t.Start.push_back(first);
    t.At.push_back(static_cast<std::int32_t>(t.Weight.size()));
  }
  return t;
}

// Splits n rows into adjoining bands of at least 32 rows, or a single band when n is smaller. With
// n = 100 and 8 processors there are 100 / 32 = 3 bands: 0-33, 33-66 and 66-100.
std::vector<std::pair<int, int>> bands(int n, int processors) {
  const int workers = std::clamp(n / kMinBand, 1, std::max(processors, 1));
  std::vector<std::pair<int, int>> out;
  if (workers < 2) {
    out.emplace_back(0, n);
    return out;
  }
  for (int k = 0; k < workers; ++k) {
    // 64-bit: n x workers may pass the int range for very tall pictures.
    out.emplace_back(static_cast<int>(std::int64_t{n} * k / workers),
                     static_cast<int>(std::int64_t{n} * (k + 1) / workers));
  }
  return out;
}

void parallel(base::WorkerPool& pool, int n, const std::function<void(int from, int to)>& fn) {
  // No more bands than processors this process may run on now.
  auto parts = bands(n, std::min(pool.Size() + 1, processorLimit()));
  if (parts.size() < 2) {
    fn(0, n);
    return;
  }
  // The calling thread takes band 0, so the pool's task k handles band k + 1. The tasks hold
  // references to fn and parts, which is why this function must wait for them before it returns.
  auto rest = pool.Run(parts.size() - 1, [&fn, &parts](std::size_t k) {
    fn(parts[k + 1].first, parts[k + 1].second);
  });
  fn(parts[0].first, parts[0].second);
  if (rest) {
    rest->Wait();
    return;
  }
  // A closed pool: the calling thread takes the other bands too.
  for (std::size_t k = 1; k < parts.size(); ++k) fn(parts[k].first, parts[k].second);
}

int processorLimit() {
  // The affinity mask counts the processors this thread may use, which can be fewer than the
  // machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace internal

namespace {

// `inner` lies inside `outer`.
bool inside(const Rect& inner, const Rect& outer) {
  return inner.Min.X >= outer.Min.X && inner.Min.Y >= outer.Min.Y && inner.Max.X <= outer.Max.X &&
         inner.Max.Y <= outer.Max.Y;
}

// A flat value of 100 becomes 100 x 16384 / 256 = 6400 after the first pass and 6400 x 16384 = 100
// x 2^20 after the second, so the shift restores it. Adding half of 2^20 rounds to nearest, and
// the upper check keeps the result within a byte.
std::uint8_t toByte(std::int32_t s) {
  constexpr std::int32_t kShift = 20;  // 2^14 horizontal / 2^8 x 2^14 vertical
  if (s <= 0) return 0;
  if (s >= (255 << kShift)) return 255;
  return static_cast<std::uint8_t>((s + (1 << (kShift - 1))) >> kShift);
}

// Four 32-bit lanes: red, green, blue and the ignored alpha of one pixel.
using Lanes = std::int32_t __attribute__((vector_size(16)));

// The kernels are built twice, for the baseline processor and for AVX2, and
// picked at run time: the baseline x86-64 target lacks a 32-bit vector
// multiply. (A plain check rather than an ifunc: ifunc resolvers run before
// the sanitizer runtimes start.)
[[gnu::always_inline]] inline void horizontalKernel(const internal::Taps& t,
                                                    const std::uint8_t* first_row,
                                                    std::size_t stride, int from, int to, int dst_w,
                                                    std::int32_t* rows) {
  // Work rows hold three values a pixel, as alpha is not filtered.
  const std::size_t row_values = static_cast<std::size_t>(dst_w) * 3;
  for (int r = from; r < to; ++r) {
    const std::uint8_t* line = first_row + static_cast<std::size_t>(r) * stride;
    std::int32_t* out = rows + static_cast<std::size_t>(r) * row_values;
    for (int i = 0; i < dst_w; ++i, out += 3) {
      // Start counts pixels from first_row's column, so the caller must build the taps relative to
      // that same column.
      const std::uint8_t* p = line + static_cast<std::size_t>(t.Start[i]) * 4;
      Lanes sum = {0, 0, 0, 0};
      for (std::int32_t k = t.At[i]; k < t.At[i + 1]; ++k, p += 4) {
        const Lanes px = {p[0], p[1], p[2], p[3]};
        sum += px * t.Weight[k];
      }
      // Division truncates toward zero, as the filter asks; a shift would not.
      out[0] = sum[0] / 256;
      out[1] = sum[1] / 256;
      out[2] = sum[2] / 256;
    }
  }
}

[[gnu::always_inline]] inline void verticalKernel(const internal::Taps& t, const std::int32_t* rows,
                                                  int from, int to, int dst_w,
                                                  std::uint8_t* dst_first, std::size_t dst_stride,
                                                  std::int32_t* acc) {
  const std::size_t row_values = static_cast<std::size_t>(dst_w) * 3;
  for (int y = from; y < to; ++y) {
    // The accumulator serves one output row after another, so it has to be cleared each time.
    std::fill(acc, acc + row_values, 0);
    const std::int32_t* in = rows + static_cast<std::size_t>(t.Start[y]) * row_values;
    for (std::int32_t k = t.At[y]; k < t.At[y + 1]; ++k, in += row_values) {
      const std::int32_t w = t.Weight[k];
      for (std::size_t j = 0; j < row_values; ++j) acc[j] += w * in[j];
    }
    std::uint8_t* out = dst_first + static_cast<std::size_t>(y) * dst_stride;
    for (std::size_t j = 0; j < row_values; j += 3, out += 4) {
      out[0] = toByte(acc[j]);
      out[1] = toByte(acc[j + 1]);
      out[2] = toByte(acc[j + 2]);
      // The result is opaque whatever alpha the source had.
      out[3] = 255;
    }
  }
}

// The kernel is inlined here and so compiled with AVX2 instructions; call this only after
// haveAvx2() has returned true.
[[gnu::target("avx2")]] void horizontalAvx2(const internal::Taps& t, const std::uint8_t* first_row,
                                            std::size_t stride, int from, int to, int dst_w,
                                            std::int32_t* rows) {
  horizontalKernel(t, first_row, stride, from, to, dst_w, rows);
}

void horizontalBase(const internal::Taps& t, const std::uint8_t* first_row, std::size_t stride,
                    int from, int to, int dst_w, std::int32_t* rows) {
  horizontalKernel(t, first_row, stride, from, to, dst_w, rows);
}

[[gnu::target("avx2")]] void verticalAvx2(const internal::Taps& t, const std::int32_t* rows,
                                          int from, int to, int dst_w, std::uint8_t* dst_first,
                                          std::size_t dst_stride, std::int32_t* acc) {
  verticalKernel(t, rows, from, to, dst_w, dst_first, dst_stride, acc);
}

void verticalBase(const internal::Taps& t, const std::int32_t* rows, int from, int to, int dst_w,
                  std::uint8_t* dst_first, std::size_t dst_stride, std::int32_t* acc) {
  verticalKernel(t, rows, from, to, dst_w, dst_first, dst_stride, acc);
}

bool haveAvx2() {
  // The processor is asked once; initialisation of a local static is thread-safe, which matters
  // because bands call this concurrently.
  static const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
  return kHaveAvx2;
}

}  // namespace

// Idle band workers end after this long.
constexpr std::chrono::seconds kBandWorkerIdle{2};

Shrinker::Shrinker() = default;
Shrinker::~Shrinker() = default;

// An empty destination or source counts as success and leaves dst untouched.
base::Status Shrinker::Shrink(RGBA& dst, const RGBA& src, const Rect& source) {
  if (dst.Bounds.Empty() || source.Empty()) return {};
  // The pool is made on the first call with work to do and then kept. It has one worker fewer than
  // there are processors, since the calling thread takes a band itself.
  if (!pool_) {
    pool_ = std::make_unique<base::WorkerPool>(
        base::PoolOptions{.Workers = std::max(internal::processorLimit() - 1, 1),
                          .Name = "quarn-shrink",
                          .IdleExit = kBandWorkerIdle});
  }
  // The kernels read and write through raw pointers without bounds checks, so both checks must
  // pass before any pass runs.
  if (!dst.Valid() || !src.Valid()) return base::Fail("shrink: picture smaller than its bounds");
  if (!inside(source, src.Bounds)) return base::Fail("shrink: source outside the picture");

  const int dst_w = dst.Bounds.Dx();
  const int dst_h = dst.Bounds.Dy();
  const int src_h = source.Dy();
  // The tables depend on geometry alone, so new pixels or another stride can reuse them. base_
  // belongs to the key because the horizontal starts are counted from the picture's left edge.
  if (!built_ || source != source_ || size_ != Point{dst_w, dst_h} || base_ != src.Bounds.Min.X) {
    base_ = src.Bounds.Min.X;
    source_ = source;
    size_ = Point{dst_w, dst_h};
    // The horizontal taps start at the rectangle's offset within a row, because first_row points
    // at the picture's left edge. The vertical taps start at 0, because work row 0 is already the
    // rectangle's top row.
    across_ = internal::newTaps(source.Min.X - base_, source.Dx(), dst_w);
    down_ = internal::newTaps(0, src_h, dst_h);
    rows_.assign(static_cast<std::size_t>(dst_w) * static_cast<std::size_t>(src_h) * 3, 0);
    built_ = true;
  }

  // Horizontal pass: each source row of the rectangle into one work row.
  const std::uint8_t* first_row = src.Pix.data() + src.Offset(base_, source.Min.Y);
  // Each band writes its own rows of rows_, so the workers need no lock.
  internal::parallel(*pool_, src_h, [&](int from, int to) {
    (haveAvx2() ? horizontalAvx2 : horizontalBase)(
        across_, first_row, static_cast<std::size_t>(src.Stride), from, to, dst_w, rows_.data());
  });
  // Vertical pass: each destination row from the work rows its taps name,
  // once every band of the first pass is done.
  std::uint8_t* dst_first = dst.Pix.data() + dst.Offset(dst.Bounds.Min.X, dst.Bounds.Min.Y);
  internal::parallel(*pool_, dst_h, [&](int from, int to) {
    std::vector<std::int32_t> acc(static_cast<std::size_t>(dst_w) * 3);  // once per band
    (haveAvx2() ? verticalAvx2 : verticalBase)(down_, rows_.data(), from, to, dst_w, dst_first,
                                               static_cast<std::size_t>(dst.Stride), acc.data());
  });
  return {};
}

}  // namespace quarn::picture
