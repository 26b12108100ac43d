// Arbitrary bytes as a picture file: the header reader gives a format and a
// size or an error, the same through whole and trickled reads, and the
// picture check passes only what it promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/presentation/picture_header.h"
#include "internal/presentation/sender_internal.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  auto whole = presentation::ReadPictureHeader(input);
  std::size_t at = 0;
  const presentation::ReadFunc trickle =
      [&](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
    const std::size_t n = std::min<std::size_t>({buf.size(), size - at, 3});
    if (n > 0) std::memcpy(buf.data(), data + at, n);
    at += n;
    return n;
  };
  auto trickled = presentation::ReadPictureHeader(trickle);
  if (whole.has_value() != trickled.has_value()) std::abort();
  if (whole && (whole->Format != trickled->Format || whole->Width != trickled->Width ||
                whole->Height != trickled->Height)) {
    std::abort();
  }
  if (presentation::checkPicture(input)) {
    if (!whole || whole->Width < 1 || whole->Height < 1 || whole->Width > 8192 ||
        whole->Height > 8192 || std::uint64_t{whole->Width} * whole->Height > 8192 * 4096) {
      std::abort();
    }
  }
  return 0;
}
