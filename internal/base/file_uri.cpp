/*
 * Turns a "file:" URI into a local path in one pass of checks, giving nothing as soon as one
 * fails. The scheme is checked first, then fragment and query are cut off, then the host is
 * dropped, and the percent-escapes are decoded last. Decoding last matters: an escaped "#", "?" or
 * "/" can't be taken for a delimiter.
 */
#include "internal/base/file_uri.h"

namespace quarn::base {

namespace {

bool uriSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int uriHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII capitals in `a` alone, so `b` must be given in lower case.
bool uriEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> FileURIPath(std::string_view uri) {
  for (char c : uri) {
    // Control characters and spaces never stand in a URI.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!uriSchemeChar(uri[i], i == 0)) return std::nullopt;
  }
  if (!uriEqualFold(uri.substr(0, colon), "file")) return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  // A missing mark gives npos, and substr then keeps the whole text.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (!rest.starts_with('/')) {
    return std::nullopt;  // an opaque URI has no path
  }
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // Two digits must follow: "%41" at the very end passes, "%4" does not.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = uriHexValue(rest[i + 1]), lo = uriHexValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // The file calls would cut a path at a NUL and open another file.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace quarn::base
