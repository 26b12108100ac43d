// Release numbers: three unsigned 32-bit numbers, ordered field by field.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarn::updater {

struct Version {
  std::uint32_t Major = 0;
  std::uint32_t Minor = 0;
  std::uint32_t Patch = 0;

  auto operator<=>(const Version&) const = default;
  // "0.70.1".
  std::string String() const;
};

// Reads "MAJOR.MINOR.PATCH": exactly three parts, each a decimal number that
// fits 32 bits and is written canonically (no sign, space or leading zero).
// Fails with `invalid version "<text>"`.
base::Result<Version> ParseVersion(std::string_view text);

}  // namespace quarn::updater
