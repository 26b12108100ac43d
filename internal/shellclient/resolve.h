// From the computer as typed to what a LAN dial needs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarn::shellclient {

inline const base::Error ErrEnterComputer{"enter a computer or address"};
inline const base::Error ErrUseBrackets{"use [IPv6-address]:port"};

// The typed computer as "host:port": a text that already splits into host
// and port unchanged, else the host (an IPv6 address in brackets) on port
// 4771. Surrounding white space is ignored.
base::Result<std::string> Endpoint(std::string_view text);

}  // namespace quarn::shellclient
