// Standard base64 with padding, as the home group file and the membership
// file carry DER data.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::homegroup {

std::string Base64Encode(base::ByteView data);
// Decodes padded standard base64. Line breaks are skipped; any other
// character outside the alphabet, a missing or misplaced padding, or a
// length that is not a multiple of four is an error.
base::Result<base::Bytes> Base64Decode(std::string_view text);

}  // namespace quarn::homegroup
