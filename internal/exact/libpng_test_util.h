// libpng itself with the settings of our PNG tiles (8-bit truecolour, zlib
// level 1, everything else libpng's default): what our own writer's bytes
// are held against, and the measure its speed is taken against.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "internal/base/stream.h"
#include "internal/exact/codec.h"

namespace quarn::exact::testing {

namespace libpng_detail {

// libpng leaves by longjmp: the frame that calls it holds nothing with a
// destructor.
struct Job {
  png_structp PNG = nullptr;
  png_infop Info = nullptr;
  std::uint8_t** Rows = nullptr;
  const codec::Image* Img = nullptr;
  base::Bytes* Out = nullptr;
  bool Failed = false;
};

inline void write(png_structp png, png_bytep data, std::size_t n) {
  auto* job = static_cast<Job*>(png_get_io_ptr(png));
  job->Out->insert(job->Out->end(), data, data + n);
}

inline void flush(png_structp) {}

// Quiet: tests make libpng refuse sizes on purpose.
inline void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void warn(png_structp, png_const_charp) {}

inline void run(Job* job) {
  job->PNG = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, warn);
  job->Info = png_create_info_struct(job->PNG);
  if (setjmp(png_jmpbuf(job->PNG))) {
    job->Failed = true;
    png_destroy_write_struct(&job->PNG, &job->Info);
    return;
  }
  png_set_write_fn(job->PNG, job, write, flush);
  png_set_IHDR(job->PNG, job->Info, static_cast<png_uint_32>(job->Img->Width),
               static_cast<png_uint_32>(job->Img->Height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(job->PNG, 1);
  png_write_info(job->PNG, job->Info);
  png_set_bgr(job->PNG);
  png_set_filler(job->PNG, 0, PNG_FILLER_AFTER);
  png_write_image(job->PNG, job->Rows);
  png_write_end(job->PNG, nullptr);
  png_destroy_write_struct(&job->PNG, &job->Info);
}

}  // namespace libpng_detail

// The PNG libpng writes of `img`; false when libpng fails.
inline bool EncodeWithLibpng(const codec::Image& img, base::Bytes& out) {
  out.clear();
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(img.Height > 0 ? img.Height : 0));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    rows[y] = const_cast<std::uint8_t*>(img.Pix + static_cast<std::ptrdiff_t>(y) * img.Stride);
  }
  libpng_detail::Job job;
  job.Rows = rows.data();
  job.Img = &img;
  job.Out = &out;
  libpng_detail::run(&job);
  return !job.Failed;
}

}  // namespace quarn::exact::testing
