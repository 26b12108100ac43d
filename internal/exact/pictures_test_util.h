// Pictures for the tests, made at test time: 4 bytes a pixel, blue, green,
// red, ignored.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "internal/base/stream.h"

namespace quarn::exact::testing {

struct Picture {
  int Width = 0;
  int Height = 0;
  base::Bytes Pix;  // rows packed
  int Stride() const { return Width * 4; }
  std::uint8_t* At(int x, int y) {
    return Pix.data() + (static_cast<std::size_t>(y) * Width + x) * 4;
  }
};

inline Picture Flat(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Picture p{w, h, base::Bytes(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < p.Pix.size(); i += 4) {
    p.Pix[i] = b;
    p.Pix[i + 1] = g;
    p.Pix[i + 2] = r;
    p.Pix[i + 3] = 0x5a;  // the ignored byte must not matter
  }
  return p;
}

// Smooth colour fields with grain: what a photograph looks like to the
// codecs (PNG large, JPEG small).
inline Picture Photo(int w, int h, unsigned seed = 1, int grain_size = 6) {
  Picture p = Flat(w, h, 0, 0, 0);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> phase(0, 6.283);
  std::uniform_int_distribution<int> grain(-grain_size, grain_size);
  double ph[3][3];
  for (auto& c : ph)
    for (auto& v : c) v = phase(rng);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double v = 128 + 50 * std::sin(x / 9.0 + ph[c][0]) * std::cos(y / 7.0 + ph[c][1]) +
                   40 * std::sin((x + y) / 13.0 + ph[c][2]) + grain(rng);
        p.At(x, y)[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return p;
}

// Independent random pixels of a few levels a channel: sharp detail that
// neither codec shrinks much, JPEG least of all.
inline Picture Speckle(int w, int h, unsigned seed = 1, int levels = 8) {
  Picture p = Flat(w, h, 0, 0, 0);
  std::mt19937 rng(seed);
  for (auto& b : p.Pix) b = static_cast<std::uint8_t>(rng() % levels * (255 / (levels - 1)));
  return p;
}

// A desktop-like screen: a light background with lines of small dark
// strokes (text), a photograph, a patch of fine detail and a few flat
// panels, so that both codecs and every merge rule come into play.
inline Picture Screen(int w, int h, unsigned seed = 1) {
  Picture p = Flat(w, h, 236, 238, 240);
  std::mt19937 rng(seed);
  auto paste = [&](const Picture& q, int x0, int y0) {
    for (int y = 0; y < q.Height && y0 + y < h; ++y) {
      for (int x = 0; x < q.Width && x0 + x < w; ++x) {
        std::copy_n(q.Pix.data() + (static_cast<std::size_t>(y) * q.Width + x) * 4, 4,
                    p.At(x0 + x, y0 + y));
      }
    }
  };
  // Text: rows of strokes 1 to 6 pixels long.
  for (int line = 0; line * 18 + 24 < h / 3; ++line) {
    const int y = 12 + line * 18;
    for (int x = 16; x + 8 < w; x += 1 + static_cast<int>(rng() % 9)) {
      const int len = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < len && x + k < w; ++k) {
        for (int dy = 0; dy < 10; dy += 1 + static_cast<int>(rng() % 3)) {
          std::uint8_t* px = p.At(x + k, y + dy);
          px[0] = px[1] = px[2] = 30;
        }
      }
      x += len;
    }
  }
  paste(Photo(w / 2, h / 2, seed), w / 4, h / 3);
  paste(Speckle(w / 6, h / 5, seed), w / 20, h * 3 / 4);
  paste(Flat(w / 5, h / 4, 40, 90, 160), w * 3 / 4, h * 3 / 4 - 40);
  return p;
}

}  // namespace quarn::exact::testing
