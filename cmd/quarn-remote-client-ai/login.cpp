/*
 * Carries out the login and logout commands on the gateway list saved in the profile. Both take
 * the account lock before reading the settings and keep it until they return, so the list written
 * back is built on the one that was read. Login checks its arguments, waits for an approval
 * through the relay and only then saves; Logout has the relay revoke the key before it removes the
 * entry. A failure before the save returns an error response and leaves the saved list as it was.
 */
#include "cmd/quarn-remote-client-ai/login.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "cmd/quarn-remote-client-ai/gateway.h"
#include "internal/relay/ai_login.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/wire.h"

namespace quarn::remote_client_ai {

namespace {

constexpr std::string_view kAccountFileName = "account.json";

// Compares ASCII ranges directly, so the locale plays no part and the bytes of a multibyte
// character are refused.
bool labelCharacter(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// An empty label passes, as it means that none was given. The length is counted in bytes and
// tested first: three two-byte letters make 6 and get the length message, not the one about
// characters.
base::Status checkLabel(std::string_view label) {
  if (label.size() > 5) return base::Fail(ErrLabelLength);
  if (!std::ranges::all_of(label, labelCharacter)) return base::Fail(ErrLabelCharacters);
  return base::Ok();
}

bool isAuthRefusal(const base::Error& err) {
  const relay::Error* e = base::As<relay::Error>(err);
  return e != nullptr && e->Code == "auth";
}

Response okDetail(std::string detail) {
  return Response{.Status = "ok", .Detail = std::move(detail)};
}

// Expects the caller to hold account.lock. Nothing changes the vector between the search and the
// use of `saved`, so the iterator stays valid across the approval wait.
Response loginLocked(const base::Context& ctx, const Profile& p, const relay::Endpoint& endpoint,
                     const std::string& email, const std::string& ai_name, std::string_view label,
                     std::ostream& err) {
  auto settings = ReadSettings(p);
  if (!settings) return ErrorResult(settings.error().Message());
  const std::string address = endpoint.Address();
  // Matched by address rather than by the whole relay string, so a gateway whose pin changed is
  // renewed instead of added twice.
  auto saved = std::ranges::find_if(settings->Gateways,
                                    [&](const Gateway& g) { return GatewayAddress(g) == address; });
  // Tested before the approval, so nobody is asked to approve a login that could not be stored. A
  // known address passes even when the list is full.
  if (saved == settings->Gateways.end() && settings->Gateways.size() >= kMaxGateways) {
    return ErrorResult(fmt::format("this profile already has {} gateways", kMaxGateways));
  }
  auto identity = Identity(p);
  if (!identity) return ErrorResult(identity.error().Message());
  auto account = relay::AuthorizeAI(
      ctx, endpoint, email, *identity, ai_name, DeviceName(), [&](const std::string& code) {
        // Flushed at once, because AuthorizeAI goes on blocking while the person needs the code.
        err << "Code " << code
            << " \u00b7 waiting for approval in your Quarn Zirare viewer (up to 2 minutes)\n"
            << std::flush;
      });
  if (!account) {
    if (isAuthRefusal(account.error())) return ErrorResult(ErrNotApproved.Message());
    return ErrorResult(account.error().Message());
  }
  Gateway g{
      .Relay = relay::ViewerString(endpoint), .Account = *account, .Label = std::string(label)};
  if (saved != settings->Gateways.end()) {
    // Must come before `*saved` is overwritten, which would lose the old label.
    if (label.empty()) g.Label = saved->Label;
    *saved = g;
  } else {
    settings->Gateways.push_back(g);
  }
  if (auto st = SaveProfileJSON(p, kAccountFileName, *settings); !st) {
    return ErrorResult(st.error().Message());
  }
  return okDetail("authorized at " + GatewayLabel(g));
}

}  // namespace

std::string DeviceName() {
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is left out of the size and stays zero, so a cut-off name is still terminated.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string name = host;
  const char* wsl = std::getenv("WSL_DISTRO_NAME");
  if (wsl != nullptr && *wsl != '\0' && !name.empty()) return "WSL on " + name;
  return name;
}

Response Login(const base::Context& ctx, const Profile& p, std::string_view relay_string,
               std::string_view account_text, std::string_view label, std::ostream& err) {
  auto at = account_text.find('@');
  if (at == std::string_view::npos) return ErrorResult(ErrAccountText.Message());
  auto slash = account_text.find('/', at + 1);
  if (slash == std::string_view::npos || slash + 1 == account_text.size()) {
    return ErrorResult(ErrAccountText.Message());
  }
  const std::string email(account_text.substr(0, slash));
  const std::string ai_name(account_text.substr(slash + 1));
  auto endpoint = relay::ParseViewerString(relay_string);
  if (!endpoint) return ErrorResult(endpoint.error().Message());
  if (auto st = checkLabel(label); !st) return ErrorResult(st.error().Message());
  auto lock = LockProfile(p.Dir / "account.lock");
  if (!lock) return ErrorResult(lock.error().Message());
  return loginLocked(ctx, p, *endpoint, email, ai_name, label, err);
}

Response Logout(const base::Context& ctx, const Profile& p, std::string_view via) {
  auto lock = LockProfile(p.Dir / "account.lock");
  if (!lock) return ErrorResult(lock.error().Message());
  auto settings = ReadSettings(p);
  if (!settings) return ErrorResult(settings.error().Message());
  // With --via given, an empty list goes on to SelectGateways, which reports the error.
  if (settings->Gateways.empty() && via.empty()) return okDetail("logged out");
  auto chosen = SelectGateways(p, via);
  if (!chosen) return ErrorResult(chosen.error().Message());
  if (chosen->size() > 1) return ErrorResult(ErrLogoutWhich.Message());
  const Gateway g = chosen->front();
  auto endpoint = relay::ParseViewerString(g.Relay);
  if (!endpoint) return ErrorResult(endpoint.error().Message());
  auto identity = Identity(p);
  if (!identity) return ErrorResult(identity.error().Message());
  // Revoked before the entry is erased: if the relay fails, the gateway stays saved and logout can
  // be repeated.
  if (auto st = relay::LogoutAIKey(ctx, *endpoint, *identity); !st) {
    return ErrorResult(st.error().Message());
  }
  const std::string address = GatewayAddress(g);
  std::erase_if(settings->Gateways, [&](const Gateway& s) { return GatewayAddress(s) == address; });
  if (auto st = SaveProfileJSON(p, kAccountFileName, *settings); !st) {
    return ErrorResult(st.error().Message());
  }
  return okDetail("logged out of " + GatewayLabel(g));
}

}  // namespace quarn::remote_client_ai
