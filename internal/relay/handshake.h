// The settings and failures of opening a relay socket. The opening itself
// and the control-frame helpers are the relay folder's own
// (handshake_internal.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "internal/base/error.h"

namespace quarn::relay {

inline constexpr std::string_view kSubprotocol = "quarn-relay/2";
inline constexpr std::size_t kControlReadLimit = 524288;
inline constexpr std::size_t kSocketBufferSize = 33792;
inline constexpr std::chrono::seconds kOpenTimeout{10};
inline constexpr std::chrono::seconds kControlWriteTimeout{10};
// The relay certificate may be this far outside its validity period.
inline constexpr std::chrono::minutes kCertificateSlack{5};

inline const base::Error ErrPinRequired{"a full relay certificate pin is required"};
inline const base::Error ErrCertificateMissing{"relay certificate missing"};
inline const base::Error ErrCertificateOutOfDate{
    "relay certificate is outside its validity period: if it is not out of date, this "
    "computer's clock is wrong"};

}  // namespace quarn::relay
