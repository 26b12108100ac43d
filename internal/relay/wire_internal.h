// Decoding of the relay's control messages, for the relay folder's own
// readers.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/relay/wire.h"

namespace quarn::relay {

// Decodes one JSON object into a Message. Any failure (not JSON, not an
// object, a key of the wrong type, bytes that are not base64, trailing data)
// is ErrInvalidJSON.
base::Result<Message> decodeMessage(std::string_view text);

// Whether `err` carries a refusal by the relay with this code.
bool isRefusal(const base::Error& err, std::string_view code);

}  // namespace quarn::relay
