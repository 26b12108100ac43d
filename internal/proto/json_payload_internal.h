// Helpers of the message records that carry JSON: reading a payload as one
// record, and the small text checks their rules share.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quarn::proto {

// Reads `text` as record T: valid UTF-8, one JSON value and nothing after it
// but white space, unknown keys ignored. Every failure is `err`, the kind's
// own text; the JSON reader's detail is of no use to a peer-facing caller.
template <class T>
base::Result<T> decodeJSONPayload(std::string_view text, const base::Error& err) {
  if (!base::text::ValidUTF8(text)) return base::Fail(err);
  auto r = base::json::Decode<T>(text,
                                 {.Unknown = base::json::Unknown::kIgnore, .RefuseTrailing = true});
  if (!r) return base::Fail(err);
  return std::move(*r);
}

// True when `s` is one of `words`.
inline bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// Valid UTF-8 without U+0000.
inline bool utf8NoNul(std::string_view s) {
  return s.find('\0') == std::string_view::npos && base::text::ValidUTF8(s);
}

}  // namespace quarn::proto
