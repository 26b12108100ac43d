/*
 * Parses and prints three-part release numbers. ParseVersion cuts the text at its dots and passes
 * each piece to parseVersionPart, which takes only the canonical spelling, so String() gives back
 * exactly the text that was parsed.
 */
#include "internal/updater/version.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quarn::updater {

namespace {

// One part: decimal digits only, no leading zero unless it is "0".
bool parseVersionPart(std::string_view part, std::uint32_t& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  // With digits assured, only overflow can still fail: 4294967295 fits, 4294967296 does not.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

base::Result<Version> ParseVersion(std::string_view text) {
  auto invalid = [&] {
    return base::Fail(base::Errorf("invalid version {}", base::text::Quote(text)));
  };
  std::uint32_t parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (i < 2 && dot == std::string_view::npos) return invalid();
    if (i == 2 && dot != std::string_view::npos) return invalid();
    if (!parseVersionPart(part, parts[i])) return invalid();
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace quarn::updater
