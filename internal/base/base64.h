// Standard base64 with padding: DER data in the home group files, bytes in
// relay JSON.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::base {

std::string Base64Encode(ByteView data);
// Decodes padded standard base64. Line breaks are skipped; any other
// character outside the alphabet, a missing or misplaced padding, or a
// length that is not a multiple of four is an error.
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace quarn::base
