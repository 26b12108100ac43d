/*
 * Turns a typed computer into an address to dial, its LAN endpoints and an identity. Endpoint
 * normalises the text without touching the network. internal::resolve builds on it: an IP address
 * is returned directly, and for other hosts a LAN browser is polled while matching picks the
 * entries of each snapshot that fit. One usable match replaces the typed address, and several
 * matches or an incompatible computer end the look-up with an error. If no browser starts or the
 * wait runs out, the typed address is the result.
 */
#include "internal/shellclient/resolve.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "internal/base/text.h"
#include "internal/discovery/browser.h"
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
  // An empty text has no colon and returns here, before front() below could read it.
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t host_from = 0;
  std::size_t host_to = 0;
  if (s.front() == '[') {
    const std::size_t end = s.find(']');
    // In "[fe80::1]:22" the bracket closes at index 8 and the last colon is at 9; in "[fe80::1]"
    // that colon is at 6, inside the brackets, so there is no port to split off.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    host_from = 1;
    host_to = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Brackets may only enclose the host, so the scans start past that pair: "a]:1" and "[a]:1]" are
  // both refused.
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

namespace {

constexpr auto kLookupWait = std::chrono::seconds(3);
constexpr auto kLookupPoll = std::chrono::milliseconds(50);
constexpr std::string_view kLookupOutside = "outside:";

std::string_view withoutOneDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

std::string nameIdentity(const discovery::Service& s) {
  return "service:" + base::text::ToLower(withoutOneDot(s.Name));
}

struct LookupMatch {
  const discovery::Service* Entry = nullptr;
  bool ByName = false;  // by QuarnID or instance name, not by host and port
};

// The entries of one snapshot that answer to the target (as typed), its
// host and port, or the identity.
std::vector<LookupMatch> matching(const std::vector<discovery::Service>& services,
                                  std::string_view target, const HostPort& address,
                                  std::string_view identity) {
  std::string_view plain = identity;
  if (plain.starts_with(kLookupOutside)) plain.remove_prefix(kLookupOutside.size());
  std::vector<LookupMatch> out;
  for (const auto& s : services) {
    // Endpoint has already refused an empty target, so an entry without a QuarnID cannot match by
    // it.
    const bool by_name = base::text::EqualFold(s.QuarnID, target) ||
                         base::text::EqualFold(withoutOneDot(s.Name), target);
    const bool by_host =
        base::text::EqualFold(s.Hostname, address.Host) && std::to_string(s.Port) == address.Port;
    const bool by_identity = !identity.empty() && plain == nameIdentity(s);
    // An entry is added once however many tests it meets, so more than one match means more than
    // one entry.
    if (by_name || by_host || by_identity) out.push_back({&s, by_name});
  }
  return out;
}

}  // namespace

base::Result<Resolved> resolve(const base::Context& ctx, std::string_view target,
                               std::string_view identity, const Environment& env) {
  // 1. The typed address; it splits, as Endpoint made it.
  QUARN_ASSIGN_OR_RETURN(std::string address, Endpoint(target));
  // The views in split point into address, which must stay unchanged until the function returns.
  const HostPort split = splitHostPort(address).value_or(HostPort{address, ""});
  const Resolved typed{address, {}, identity.empty() ? address : std::string(identity)};
  // 2. An IP address is dialled as it is.
  if (isIPAddress(split.Host)) return typed;
  // 3. The computers that announce themselves, for up to 3 s.
  auto browser = env.Browse ? env.Browse() : discovery::Browse([] {});
  if (!browser) return typed;
  // Declared after the browser, so it closes it on every return below before the browser is
  // destroyed.
  struct CloseOnExit {
    discovery::Browser& Browser;
    ~CloseOnExit() { (void)Browser.Close(); }
  } close_browser{**browser};
  base::Clock& clock = clockOf(env);
  const base::SteadyTime deadline = clock.Now() + kLookupWait;
  for (;;) {
    // 4. and 5.
    if (auto services = (*browser)->Snapshot()) {
      const auto matches = matching(*services, target, split, identity);
      if (matches.size() > 1) return base::Fail("ambiguous computer; use its address");
      // A match that has no endpoints yet is not an answer; polling goes on until it has some.
      if (matches.size() == 1 && !matches.front().Entry->Endpoints().empty()) {
        const discovery::Service& entry = *matches.front().Entry;
        if (!entry.Compatible()) return base::Fail(base::Error(entry.UpdateNotice()));
        std::string id(identity);
        // A given identity is kept whole, "outside:" included; otherwise a match by host and port
        // keeps the typed address as its identity.
        if (id.empty()) id = matches.front().ByName ? nameIdentity(entry) : address;
        return Resolved{entry.Address(), entry.Endpoints(), std::move(id)};
      }
    }
    // 6. The next poll, the end of the wait or of the context.
    const base::SteadyTime now = clock.Now();
    if (now >= deadline) break;
    if (!clock.SleepUntil(ctx, std::min(now + kLookupPoll, deadline)) && ctx.Done()) {
      return base::Fail(*ctx.Err());
    }
    // With exact wake-ups the snapshots fall at 0, 50, up to 2950 ms; none is taken at the
    // deadline itself.
    if (clock.Now() >= deadline) break;
  }
  // 7.
  return typed;
}

}  // namespace internal

}  // namespace quarn::shellclient
