// One encoded tile of the lossless layer.
#pragma once

#include <cstdint>

#include "internal/base/stream.h"
#include "internal/exact/geometry.h"

namespace quarn::exact {

// How a tile's image is coded.
enum class Kind : std::uint8_t {
  kPNG = 0,   // lossless
  kJPEG = 1,  // photo
};

// A run of cells and one complete image file of exactly the run's pixels, the
// run's cells side by side from left to right.
struct Tile {
  exact::Run Run;
  exact::Kind Kind = exact::Kind::kPNG;
  base::Bytes Data;
};

}  // namespace quarn::exact
