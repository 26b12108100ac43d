#include "internal/shellclient/resolve.h"

#include <optional>

#include "internal/base/text.h"
#include "internal/discovery/ip.h"
#include "internal/shellclient/shellclient_internal.h"

namespace quarn::shellclient {

namespace {

struct HostPort {
  std::string_view Host;
  std::string_view Port;
};

// "host:port" or "[host]:port", with any port text (even none after the
// colon); a host with a colon must be in brackets.
std::optional<HostPort> splitHostPort(std::string_view s) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t host_from = 0;
  std::size_t host_to = 0;
  if (s.front() == '[') {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    host_from = 1;
    host_to = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.substr(host_from).find('[') != std::string_view::npos ||
      s.substr(host_to).find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{host, s.substr(colon + 1)};
}

bool isIPAddress(std::string_view text) { return discovery::IPAddr::Parse(text).has_value(); }

}  // namespace

base::Result<std::string> Endpoint(std::string_view text) {
  text = base::text::TrimSpace(text);
  if (text.empty()) return base::Fail(ErrEnterComputer);
  if (splitHostPort(text)) return std::string(text);
  std::string_view host = text;
  if (host.ends_with(']')) host.remove_suffix(1);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.find(':') == std::string_view::npos) {
    return std::string(host) + ":" + std::string(internal::kDefaultPort);
  }
  if (isIPAddress(host))
    return "[" + std::string(host) + "]:" + std::string(internal::kDefaultPort);
  return base::Fail(ErrUseBrackets);
}

namespace internal {

base::Result<Resolved> resolve(const base::Context& ctx, std::string_view target,
                               std::string_view identity, const Environment& env) {
  (void)ctx;
  (void)env;
  QUARN_ASSIGN_OR_RETURN(std::string address, Endpoint(target));
  // Until computers are looked up on the LAN, a name is dialled as typed.
  return Resolved{address, {}, identity.empty() ? address : std::string(identity)};
}

}  // namespace internal

}  // namespace quarn::shellclient
