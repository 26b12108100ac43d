// PNG: written by our own writer (libpng's bytes, made faster and in steps),
// read through libpng. libpng reports errors by longjmp, so the functions
// that call into it keep every value in a plain record and no object with a
// destructor in their frame: the jump then skips nothing.

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/exact/codec.h"
#include "internal/exact/decode.h"
#include "internal/exact/png_writer.h"
#include "internal/exact/pool.h"

namespace quarn::exact::codec {

namespace {

enum Outcome { kDone, kFailed, kOtherSize, kOtherType };

constexpr std::uint64_t kMaxDeflateRatio = 1032;

struct PngJob {
  png_structp PNG = nullptr;
  png_infop Info = nullptr;
  std::uint8_t** Rows = nullptr;
  int Width = 0;
  int Height = 0;
  const std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
  std::size_t Pos = 0;
  codec::Outcome Outcome = kDone;
  char Message[256] = {};
};

void onError(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->Message, sizeof job->Message, "%s", msg != nullptr ? msg : "error");
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void readData(png_structp png, png_bytep dst, std::size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (n > job->Size - job->Pos) png_error(png, "unexpected EOF");
  std::memcpy(dst, job->Data + job->Pos, n);
  job->Pos += n;
}

// First step of reading: the header, up to the image data.
bool readHeader(PngJob* job) {
  job->PNG = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, onError, onWarning);
  if (job->PNG == nullptr) return false;
  job->Info = png_create_info_struct(job->PNG);
  if (job->Info == nullptr) return false;
  if (setjmp(png_jmpbuf(job->PNG))) return false;
  png_set_read_fn(job->PNG, job, readData);
  png_set_chunk_malloc_max(job->PNG, 1 << 20);
  png_read_info(job->PNG, job->Info);
  if (png_get_image_width(job->PNG, job->Info) != static_cast<png_uint_32>(job->Width) ||
      png_get_image_height(job->PNG, job->Info) != static_cast<png_uint_32>(job->Height)) {
    job->Outcome = kOtherSize;
  } else if (png_get_color_type(job->PNG, job->Info) != PNG_COLOR_TYPE_RGB ||
             png_get_bit_depth(job->PNG, job->Info) != 8 ||
             png_get_valid(job->PNG, job->Info, PNG_INFO_tRNS) != 0) {
    job->Outcome = kOtherType;
  }
  return true;
}

// Second step: the pixels into job->rows, then the rest of the file.
bool readPixels(PngJob* job) {
  if (setjmp(png_jmpbuf(job->PNG))) return false;
  png_set_bgr(job->PNG);
  png_set_filler(job->PNG, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(job->PNG);
  png_read_update_info(job->PNG, job->Info);
  if (png_get_rowbytes(job->PNG, job->Info) != static_cast<std::size_t>(job->Width) * 4) {
    png_error(job->PNG, "unexpected row size");
  }
  png_read_image(job->PNG, job->Rows);
  png_read_end(job->PNG, nullptr);
  return true;
}

// Owns the reading job's libpng records.
struct PngReader {
  PngJob Job;
  ~PngReader() {
    if (Job.PNG != nullptr) png_destroy_read_struct(&Job.PNG, &Job.Info, nullptr);
  }
};

// Writers keep their deflate state from image to image.
Pool<PngWriter>& writers() {
  static Pool<PngWriter> pool;
  return pool;
}

base::Error pngError(const PngJob& job) {
  return base::Error(std::string("png: ") + (job.Message[0] != 0 ? job.Message : "out of memory"));
}

}  // namespace

base::Status EncodePNG(const Image& img, base::Bytes& out) {
  QUARN_ASSIGN_OR_RETURN(const bool fits, EncodePNGWithin(img, SIZE_MAX, out));
  (void)fits;  // nothing is longer than SIZE_MAX
  return base::Ok();
}

base::Result<bool> EncodePNGWithin(const Image& img, std::size_t limit, base::Bytes& out) {
  auto writer = writers().Take();
  QUARN_RETURN_IF_ERROR(writer->Start(img, out));
  return writer->Continue(limit);
}

base::Result<base::Bytes> DecodePNG(base::ByteView data, int width, int height) {
  base::Bytes out;
  QUARN_RETURN_IF_ERROR(DecodePNG(data, width, height, PixelTarget(out)));
  return out;
}

base::Status DecodePNG(base::ByteView data, int width, int height, PixelTarget target) {
  PngReader r;
  r.Job.Width = width;
  r.Job.Height = height;
  r.Job.Data = data.data();
  r.Job.Size = data.size();
  if (!readHeader(&r.Job)) return base::Fail(pngError(r.Job));
  if (r.Job.Outcome == kOtherSize) return base::Fail(ErrTileSize);
  if (r.Job.Outcome == kOtherType) return base::Fail(ErrNotColour);
  // Deflate shrinks at most 1032 to 1: data shorter than that share of the
  // rows (a filter byte and 3 bytes a pixel) cannot hold them, and is
  // refused before the pixels get memory.
  const std::uint64_t rows_size = std::uint64_t(height) * (1 + std::uint64_t(width) * 3);
  if (std::uint64_t{data.size()} * kMaxDeflateRatio < rows_size) return base::Fail(ErrTileData);
  QUARN_ASSIGN_OR_RETURN(std::uint8_t* const out, target.Get(width, height));
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    rows[static_cast<std::size_t>(y)] = out + static_cast<std::size_t>(y) * width * 4;
  }
  r.Job.Rows = rows.data();
  if (!readPixels(&r.Job)) return base::Fail(pngError(r.Job));
  return base::Ok();
}

}  // namespace quarn::exact::codec
