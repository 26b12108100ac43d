// The slide show's pieces that stand on their own: the interval rule and
// the list of slides the agent holds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarn::presentation {

inline constexpr std::chrono::seconds kDefaultInterval{5};
inline constexpr int kMinInterval = 5;
inline constexpr int kMaxInterval = 30;
inline const base::Error ErrInterval{"Choose an interval of 5 to 30 seconds."};
inline constexpr std::string_view kChoosePictures =
    "Choose PNG or JPEG pictures, or a folder with some.";
// Slides the agent keeps at most.
inline constexpr std::size_t kHeldSlides = 4;

// 0 is the default of 5 s; 5 to 30 that many seconds.
base::Result<std::chrono::seconds> intervalOf(std::uint8_t seconds);

// The slides the agent holds, least recently used first.
struct SlideRecency {
  std::vector<std::uint32_t> Order;

  bool Holds(std::uint32_t n) const {
    return std::find(Order.begin(), Order.end(), n) != Order.end();
  }
  // n becomes the most recent; the oldest beyond four are forgotten.
  void Use(std::uint32_t n) {
    std::erase(Order, n);
    Order.push_back(n);
    if (Order.size() > kHeldSlides) Order.erase(Order.begin(), Order.end() - kHeldSlides);
  }
};

}  // namespace quarn::presentation
