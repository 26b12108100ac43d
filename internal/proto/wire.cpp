/*
 * Screens text bytewise for control characters, unsigned so multibyte UTF-8 passes, then validates
 * the encoding.
 */
#include "internal/proto/wire.h"

#include "internal/base/text.h"

namespace quarn::proto {

bool ValidHelloText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return base::text::ValidUTF8(s);
}

}  // namespace quarn::proto
