/*
 * Turns an error chain into one sentence for the user and builds three error kinds that carry
 * finished text. ConnectionMessage tries its rules from top to bottom and returns at the first
 * match, handing LAN-gate errors to LanMessage. Types, sentinels and refusal codes are tested
 * before the message text is searched, so a loose phrase decides only when nothing more exact
 * does.
 */
#include "client/cmd/quarn-remote-client/errors.h"

#include <string_view>

#include "client/internal/i18n/i18n.h"
#include "client/internal/reconnect/plan.h"
#include "internal/base/text.h"
#include "internal/homegroup/verify.h"
#include "internal/lanaccess/gate.h"
#include "internal/proto/version.h"
#include "internal/relay/trust.h"
#include "internal/transport/agent_check.h"
#include "internal/transport/dial.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {

namespace {

constexpr std::string_view kSignIn = "Sign in with LAN access to connect";

// The gate's errors the user acts on: sign in, or a wrong, cancelled or
// missing offline administrator password.
bool gateError(const base::Error& err) {
  return err.Is(lanaccess::ErrNeedLANAccess) || err.Is(lanaccess::ErrWrongPassword) ||
         err.Is(lanaccess::ErrNotConfigured) || err.Is(lanaccess::ErrOfflineCanceled);
}

}  // namespace

base::Error NewRelayMessage(std::string text) { return base::Error::Typed(RelayMessage{text}); }

base::Error NewRelayOffline(std::string text) {
  // The reconnect plan knows temporary errors by their Temporary detail.
  base::Error temporary = base::Error::WithDetail(reconnect::Temporary{}, text);
  // The temporary error hangs below as a cause, so the reconnect plan finds it while
  // As<RelayOffline> still finds the detail.
  return base::Error::WithDetail(RelayOffline{text}, text, {temporary});
}

base::Error NewUpdateError(std::string notice, const base::Error& cause) {
  // The copy is made first because the next line moves notice away, and the text is needed in both
  // places.
  std::string text = notice;
  return base::Error::WithDetail(UpdateError{std::move(notice)}, std::move(text), {cause});
}

std::string LanMessage(const base::Error& err) {
  if (err.Is(lanaccess::ErrNeedLANAccess)) {
    // The gate quotes the relay's reason, which may be the same sentence
    // (no saved login): it is said once.
    std::string_view text = err.Message();
    // Each leading copy is cut: the sentence twice before "relay is unreachable" leaves just that
    // reason, which is then shown behind one copy.
    const std::string prefix = std::string(kSignIn) + ": ";
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    // Nothing is left when no reason follows the colon, and the bare sentence when the error has
    // no detail or quotes itself; both take the plain form below.
    if (!text.empty() && text != kSignIn) {
      return i18n::F("Sign in with LAN access to connect: {error}", "error", std::string(text));
    }
    return i18n::T("Sign in with LAN access to connect");
  }
  // The gate's other texts, shown through the catalogue.
  i18n::Mark("Wrong offline admin password");
  i18n::Mark("Offline admin canceled");
  i18n::Mark(
      "Offline admin password is not configured; set it in viewer Settings while signed in with "
      "LAN access");
  i18n::Mark("Offline admin password configuration is invalid");
  // The look-up is by the whole message, so the marked texts must match the gate's wording
  // exactly.
  return i18n::Known(err.Message());
}

std::string ConnectionMessage(const base::Error& err) {
  // The cause is passed on rather than err, so that words added by wrapping do not spoil the
  // prefix and catalogue matches in LanMessage.
  if (const auto* refusal = err.As<lanaccess::Refusal>()) return LanMessage(refusal->Cause);
  if (gateError(err)) return LanMessage(err);
  // A changed pin has FirstUse false and falls through to the search for "fingerprint changed"
  // below.
  if (const auto* changed = err.As<transport::IdentityChangedError>();
      changed != nullptr && changed->FirstUse) {
    return i18n::T("Verify the fingerprint to connect outside your home group.");
  }
  if (err.Is(transport::ErrInHomeGroup)) {
    return i18n::T(
        "This computer belongs to your home group. Reopen it from the home group to connect.");
  }
  if (err.Is(homegroup::ErrOtherGroup)) {
    return i18n::T("This computer did not prove it belongs to your home group.");
  }
  const auto* refusal = err.As<transport::RefusalError>();
  if (refusal != nullptr) {
    // The agent's own sentences, shown as it wrote them.
    if (refusal->Text == homegroup::ErrOtherGroup.Message()) return refusal->Text;
    if (refusal->Code == 2 && refusal->Text == "Connection refused.") return refusal->Text;
    if (relay::IsClockRefusal(refusal->Text)) return refusal->Text;
  }
  if (const auto* clock = err.As<relay::ClockError>()) return clock->Message();
  // Stands before the rule for code 1, so a code 1 refusal with this text is told as a lack of
  // trust, not as full viewer places.
  if (refusal != nullptr && refusal->Text == "Not authorised.") {
    return i18n::T(
        "Not authorised. The remote computer does not trust this viewer: neither its key nor its "
        "certificate and email address are accepted there.");
  }
  if (const auto* sentence = err.As<RelayMessage>()) return sentence->Text;
  if (err.As<transport::KeyMismatchError>() != nullptr) {
    return i18n::T(
        "This computer presented another key than the relay lists for it. Nothing was trusted.");
  }
  if (refusal != nullptr && refusal->Code == 1) {
    return i18n::T(
        "Both viewer places on this computer are in use. Disconnect one of them to connect.");
  }
  // Must precede the protocol rule: a notice may have ErrProtocolMismatch as its cause, and its
  // own text would then be lost.
  if (const auto* update = err.As<UpdateError>()) return update->Notice;
  if (err.Is(transport::ErrProtocolMismatch)) {
    return i18n::F("Please update Quarn Zirare on both computers to protocol {protocol}.",
                   "protocol", int{proto::kProtocolVersion});
  }
  // The phrases searched for below must be in lower case. A code 2 refusal saying "No common
  // codec" matches no rule above and is decided here.
  const std::string text = base::text::ToLower(err.Message());
  if (text.find("fingerprint changed") != std::string::npos) {
    return i18n::T(
        "This computer’s identity changed. Verify its new fingerprint before trusting it.");
  }
  if (text.find("no common") != std::string::npos) return i18n::T("No common video codec.");
  if (text.find("unsupported version") != std::string::npos) {
    return i18n::T("Agent and viewer protocol versions differ.");
  }
  return i18n::T("Could not connect to the agent.");
}

}  // namespace quarn::remote_client
