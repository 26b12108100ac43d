// Pure helpers of the native input client, kept apart so that tests can
// check them on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn::waylandinput::internal {

// Rank of a clipboard type among the text types we read, 0 best;
// kNoTextRank for any other type and for types longer than kMaxTypeBytes.
inline constexpr int kNoTextRank = 1000;
inline constexpr std::size_t kMaxTypeBytes = 95;
int textTypeRank(std::string_view type);

// A surface coordinate as Wayland fixed point (value × 256, truncated toward
// zero); nothing for a value that is not finite or does not fit.
std::optional<std::int32_t> toFixed(double value);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 sequence.
std::size_t utf8Prefix(std::string_view text, std::size_t max_bytes);

}  // namespace quarn::waylandinput::internal
