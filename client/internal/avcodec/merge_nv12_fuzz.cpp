// Planes of any length and any declared size, with and without the aux
// picture: the merge refuses what does not fit and never reads past a plane.
// Input: width byte, height byte, aux flag byte, then the main planes and,
// when the flag is set, the aux planes from the middle of the rest on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "client/internal/avcodec/merge_nv12.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Signed sizes reach the refusal of zero and negative ones too.
  const int width = static_cast<std::int8_t>(data[0]);
  const int height = static_cast<std::int8_t>(data[1]);
  const bool with_aux = (data[2] & 1) != 0;
  const std::uint8_t* rest = data + 3;
  const std::size_t n = size - 3;
  // The planes are copied so that a read past them lands outside the block.
  const quarn::base::Bytes main(rest, rest + (with_aux ? n / 2 : n));
  const quarn::base::Bytes aux(rest + main.size(), rest + n);
  std::optional<quarn::base::ByteView> aux_view;
  if (with_aux) aux_view = quarn::base::ByteView(aux);
  auto img = quarn::avcodec::MergeNV12(main, aux_view, width, height);
  if (img && (img->Width != width || img->Height != height ||
              img->Pix.size() < static_cast<std::size_t>(img->Stride) * height)) {
    std::abort();
  }
  return 0;
}
