// PNG through libpng. libpng reports errors by longjmp, so the functions that
// call into it keep every value in a plain record and no object with a
// destructor in their frame: the jump then skips nothing.

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/exact/codec.h"
#include "internal/exact/decode.h"

namespace quarn::exact::codec {

namespace {

enum Outcome { kDone, kFailed, kOtherSize, kOtherType };

struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Writing.
  std::uint8_t** rows = nullptr;
  int width = 0;
  int height = 0;
  base::Bytes* out = nullptr;
  // Reading.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  Outcome outcome = kDone;
  char message[256] = {};
};

void onError(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg != nullptr ? msg : "error");
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void writeData(png_structp png, png_bytep data, std::size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    job->out->insert(job->out->end(), data, data + n);
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(png, "out of memory");
}

void flushData(png_structp) {}

void readData(png_structp png, png_bytep dst, std::size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (n > job->size - job->pos) png_error(png, "unexpected EOF");
  std::memcpy(dst, job->data + job->pos, n);
  job->pos += n;
}

bool writePng(PngJob* job) {
  job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, onError, onWarning);
  if (job->png == nullptr) return false;
  job->info = png_create_info_struct(job->png);
  if (job->info == nullptr) {
    png_destroy_write_struct(&job->png, &job->info);
    return false;
  }
  if (setjmp(png_jmpbuf(job->png))) {
    png_destroy_write_struct(&job->png, &job->info);
    return false;
  }
  png_set_write_fn(job->png, job, writeData, flushData);
  png_set_IHDR(job->png, job->info, static_cast<png_uint_32>(job->width),
               static_cast<png_uint_32>(job->height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(job->png, 1);  // zlib's fastest
  png_write_info(job->png, job->info);
  // Our pixels are blue, green, red and a byte to drop.
  png_set_bgr(job->png);
  png_set_filler(job->png, 0, PNG_FILLER_AFTER);
  png_write_image(job->png, job->rows);
  png_write_end(job->png, nullptr);
  png_destroy_write_struct(&job->png, &job->info);
  return true;
}

// First step of reading: the header, up to the image data.
bool readHeader(PngJob* job) {
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, onError, onWarning);
  if (job->png == nullptr) return false;
  job->info = png_create_info_struct(job->png);
  if (job->info == nullptr) return false;
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_set_read_fn(job->png, job, readData);
  png_set_chunk_malloc_max(job->png, 1 << 20);
  png_read_info(job->png, job->info);
  if (png_get_image_width(job->png, job->info) != static_cast<png_uint_32>(job->width) ||
      png_get_image_height(job->png, job->info) != static_cast<png_uint_32>(job->height)) {
    job->outcome = kOtherSize;
  } else if (png_get_color_type(job->png, job->info) != PNG_COLOR_TYPE_RGB ||
             png_get_bit_depth(job->png, job->info) != 8 ||
             png_get_valid(job->png, job->info, PNG_INFO_tRNS) != 0) {
    job->outcome = kOtherType;
  }
  return true;
}

// Second step: the pixels into job->rows, then the rest of the file.
bool readPixels(PngJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_set_bgr(job->png);
  png_set_filler(job->png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(job->png);
  png_read_update_info(job->png, job->info);
  if (png_get_rowbytes(job->png, job->info) != static_cast<std::size_t>(job->width) * 4) {
    png_error(job->png, "unexpected row size");
  }
  png_read_image(job->png, job->rows);
  png_read_end(job->png, nullptr);
  return true;
}

// Owns the reading job's libpng records.
struct PngReader {
  PngJob job;
  ~PngReader() {
    if (job.png != nullptr) png_destroy_read_struct(&job.png, &job.info, nullptr);
  }
};

base::Error pngError(const PngJob& job) {
  return base::Error(std::string("png: ") + (job.message[0] != 0 ? job.message : "out of memory"));
}

}  // namespace

base::Status EncodePNG(const Image& img, base::Bytes& out) {
  out.clear();
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(img.Height));
  for (int y = 0; y < img.Height; ++y) {
    // libpng copies each row before it transforms it; the source stays as it is.
    rows[static_cast<std::size_t>(y)] =
        const_cast<std::uint8_t*>(img.Pix + static_cast<std::ptrdiff_t>(y) * img.Stride);
  }
  PngJob job;
  job.rows = rows.data();
  job.width = img.Width;
  job.height = img.Height;
  job.out = &out;
  if (!writePng(&job)) return base::Fail(pngError(job));
  return base::Ok();
}

base::Result<base::Bytes> DecodePNG(base::ByteView data, int width, int height) {
  PngReader r;
  r.job.width = width;
  r.job.height = height;
  r.job.data = data.data();
  r.job.size = data.size();
  if (!readHeader(&r.job)) return base::Fail(pngError(r.job));
  if (r.job.outcome == kOtherSize) return base::Fail(ErrTileSize);
  if (r.job.outcome == kOtherType) return base::Fail(ErrNotColour);
  QUARN_ASSIGN_OR_RETURN(base::Bytes out, AllocatePixels(width, height));
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    rows[static_cast<std::size_t>(y)] = out.data() + static_cast<std::size_t>(y) * width * 4;
  }
  r.job.rows = rows.data();
  if (!readPixels(&r.job)) return base::Fail(pngError(r.job));
  return out;
}

}  // namespace quarn::exact::codec
