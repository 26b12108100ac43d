// Tiles from a peer: Decode and DecodeInto must answer any bytes with pixels of the asked
// size or an error. Input: kind byte, width - 1, height - 1, tile data.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/exact/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t kind = data[0] % 3;  // 2 stands for every unknown kind
  const int width = data[1] % 128 + 1;
  const int height = data[2] % 128 + 1;
  auto px = quarn::exact::Decode({data + 3, size - 3}, kind, width, height);
  if (px && px->size() != static_cast<std::size_t>(width) * height * 4) __builtin_trap();
  if (px) {
    for (std::size_t i = 3; i < px->size(); i += 4) {
      if ((*px)[i] != 255) __builtin_trap();
    }
  }
  // Straight into a buffer of the caller's: the same answer, the same pixels.
  std::vector<std::uint8_t> into(static_cast<std::size_t>(width) * height * 4, 0x3c);
  const auto st = quarn::exact::DecodeInto({data + 3, size - 3}, kind, width, height, into);
  if (st.has_value() != px.has_value() || (px && into != *px)) __builtin_trap();
  return 0;
}
