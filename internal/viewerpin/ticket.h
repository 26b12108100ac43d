// One-time PIN tickets: the viewer, already unlocked, hands one to the shell
// program it starts so that the user is not asked for the PIN again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarn::viewerpin {

inline constexpr std::string_view kTicketPrefix = "pin-ticket-";

// Removes tickets 120 s or older, then creates the empty file "pin-ticket-"
// plus a fresh ticket (64 lower-case hexadecimal digits) with mode 0600.
base::Result<std::string> NewTicket(const std::filesystem::path& directory);

// Consumes a ticket: true only for a well-formed ticket whose file is a
// regular file (not a link) that this call removed, issued less than 120 s
// ago and no more than 60 s in the future. A ticket never works twice.
bool UseTicket(const std::filesystem::path& directory, std::string_view ticket);

}  // namespace quarn::viewerpin
