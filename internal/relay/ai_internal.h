// The validity rules of AI identifiers, names, approval codes and device
// labels, and the reading of a grant; for the relay folder's own use.
#pragma once

#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/relay/ai.h"

namespace quarn::relay {

// Strict base64url without padding that decodes to exactly 32 bytes.
bool aiID(std::string_view s);
// 1 to 80 bytes, no white space at either end, no control or format
// character, no line or paragraph separator.
bool aiName(std::string_view s);
// "123 456".
bool validAICode(std::string_view s);
// Drops control and format characters, separators, NUL, line breaks and
// U+FFFD, keeps at most 128 bytes of whole characters and trims white space.
std::string aiDeviceLabel(std::string_view s);

// The grant of an AI certificate; ErrNotTrusted for any fault.
base::Result<AIGrant> parseAIGrant(X509* cert);
// The same from the extension's value and critical flag.
base::Result<AIGrant> parseAIGrantValue(base::ByteView der, bool critical);

}  // namespace quarn::relay
