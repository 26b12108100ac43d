// Standard base64 with padding, the form of bytes in relay JSON.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::relay {

std::string Base64Encode(base::ByteView data);
// Decodes padded standard base64. Line breaks are skipped (the relay's JSON
// encoder never writes them, but bytes values may be wrapped by hand); any
// other character outside the alphabet, a missing or misplaced padding, or a
// length that is not a multiple of four is an error.
base::Result<base::Bytes> Base64Decode(std::string_view text);

}  // namespace quarn::relay
