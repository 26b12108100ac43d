// Durations as texts in the form people type and read: "90s", "1m30s",
// "1.5h", "250ms". Files and command lines written by other tools use this
// form too, so both directions follow it exactly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarn::base {

// Reads an optional sign and one or more decimal numbers, each with an
// optional fraction and a unit out of ns, us, µs (U+00B5 or U+03BC), ms, s,
// m and h, as in "1h30m" or "-1.5s"; "0" alone is zero. Values beyond the
// signed 64-bit nanosecond range fail. Errors read
// `time: invalid duration "<text>"`, `time: missing unit in duration
// "<text>"` or `time: unknown unit "<unit>" in duration "<text>"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Hours, minutes and seconds with the units h, m and s, leading zero units
// left out and smaller ones kept once a larger one is written, seconds with a
// decimal fraction when there is one: "0s", "45s", "1m0s", "1h2m5s", "1.5s";
// below one second in ms, µs or ns ("1.5ms"); negative with a leading minus.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quarn::base
