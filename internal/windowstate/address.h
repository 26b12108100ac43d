// The normal form of a computer address, by which windows and recent lists
// tell two addresses of the same computer apart from two different ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::windowstate {

inline constexpr std::string_view kDefaultPort = "4771";
inline constexpr std::size_t kMaxRecentAddresses = 5;

// Trimmed host and port: port 4771 when none is given, an IP address in its
// canonical text, a host name lower-cased without one trailing dot, an IPv6
// host in brackets. The port text stays as it was written.
std::string Address(std::string_view text);

// The recent list after a successful connection: the trimmed address first,
// then the old entries of another normal form, at most five. With `ok` false
// or a blank address, a copy of the list.
std::vector<std::string> SuccessfulAddress(const std::vector<std::string>& list,
                                           std::string_view address, bool ok);

}  // namespace quarn::windowstate
