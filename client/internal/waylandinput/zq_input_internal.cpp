#include "client/internal/waylandinput/zq_input_internal.h"

#include <array>
#include <cmath>
#include <limits>

namespace quarn::waylandinput::internal {

namespace {

// Text types in order of preference.
constexpr std::array<std::string_view, 6> kTextTypes = {
    "text/plain;charset=utf-8",
    "text/plain;charset=utf8",
    "UTF8_STRING",
    "text/plain",
    "TEXT",
    "STRING",
};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal without regard to ASCII case, with spaces skipped in both texts, so
// that "text/plain; charset=UTF-8" is the first choice too.
bool sameType(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    while (i < a.size() && a[i] == ' ') ++i;
    while (j < b.size() && b[j] == ' ') ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (lowerAscii(a[i]) != lowerAscii(b[j])) return false;
    ++i;
    ++j;
  }
}

}  // namespace

int textTypeRank(std::string_view type) {
  if (type.size() > kMaxTypeBytes) return kNoTextRank;
  for (std::size_t rank = 0; rank < kTextTypes.size(); ++rank) {
    if (sameType(type, kTextTypes[rank])) return static_cast<int>(rank);
  }
  return kNoTextRank;
}

std::optional<std::int32_t> toFixed(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double scaled = std::trunc(value * 256.0);
  if (scaled < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      scaled > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(scaled);
}

std::size_t utf8Prefix(std::string_view text, std::size_t max_bytes) {
  std::size_t end = text.size() < max_bytes ? text.size() : max_bytes;
  if (end == 0) return 0;
  // Find the lead byte of the last sequence that starts before `end`.
  std::size_t lead = end - 1;
  int back = 0;
  while (lead > 0 && back < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
    --lead;
    ++back;
  }
  auto b = static_cast<unsigned char>(text[lead]);
  std::size_t need = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
  return lead + need <= end ? end : lead;
}

}  // namespace quarn::waylandinput::internal
