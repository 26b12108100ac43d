/*
 * Checks which sentence wins for a given error chain, and whether that sentence is translated. One
 * table from cases() feeds two tests: the first compares the English texts, the second repeats the
 * run under a catalogue that marks translated sentences with "DE ". The gate's errors have a table
 * of their own with an English and a German column, since their texts are partly cut and put
 * together again. The last test looks at the error kinds themselves, and at what the reconnect
 * plan makes of them.
 */
#include "client/cmd/quarn-remote-client/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/internal/i18n/i18n_test_util.h"
#include "client/internal/reconnect/plan.h"
#include "internal/base/json.h"
#include "internal/homegroup/verify.h"
#include "internal/lanaccess/gate.h"
#include "internal/relay/link.h"
#include "internal/relay/trust.h"
#include "internal/transport/agent_check.h"
#include "internal/transport/dial.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {
namespace {

// The refusal sits under a dial context, so the rules have to find it by type in the chain;
// comparing the outer message with the agent's text would fail.
base::Error refusal(std::uint8_t code, std::string text) {
  return base::Wrap(base::Error::Typed(transport::RefusalError{code, std::move(text)}),
                    "dial 192.0.2.7:4771");
}

// Puts one more layer around an error, so that a rule looking just at the outermost error would
// not match.
base::Error wrapped(const base::Error& err) { return base::Wrap(err, "dial"); }

// The expected texts are written out here instead of being taken from errors.cpp, so a changed
// sentence there makes the tests fail.
constexpr const char* kBothPlaces =
    "Both viewer places on this computer are in use. Disconnect one of them to connect.";
constexpr const char* kNotAuthorised =
    "Not authorised. The remote computer does not trust this viewer: neither its key nor its "
    "certificate and email address are accepted there.";
constexpr const char* kCouldNot = "Could not connect to the agent.";

// One error and the sentence it must give. Name is printed on failure, and the catalogue test also
// uses it to pick out the protocol case.
struct Case {
  const char* Name;
  base::Error Err;
  std::string Want;
  bool Translated;  // the text goes through the catalogue
};

// Several rows hold an error that more than one rule could match, and so pin the order of the
// rules: "Not authorised." with code 1 must give the trust sentence, and the version notice must
// win over the protocol mismatch it has as its cause. Add a row here when a rule is added or
// moved; both tests then cover it.
std::vector<Case> cases() {
  // The text is made by ClockError itself, here for a skew of minus two hours, so the row follows
  // its wording and relay::IsClockRefusal has a real sentence to recognise.
  const std::string clock_text =
      relay::ClockError{.Skew = std::chrono::hours(-2), .Computer = "PC-7"}.Message();
  // The agent's form of the home-group error: the same words as ErrOtherGroup, but as refusal
  // text. It must come back as written, while the sentinel itself gives a translated sentence.
  const base::Error other_group_text = refusal(3, homegroup::ErrOtherGroup.Message());
  return {
      {"first use outside the home group",
       wrapped(base::Error::Typed(transport::IdentityChangedError{
           .Identity = "service:pc", .Received = "ab", .FirstUse = true})),
       "Verify the fingerprint to connect outside your home group.", true},
      {"changed pin",
       wrapped(base::Error::Typed(transport::IdentityChangedError{
           .Identity = "service:pc", .Previous = "aa", .Received = "bb"})),
       "This computer’s identity changed. Verify its new fingerprint before trusting it.", true},
      {"home-group member reached from outside", wrapped(transport::ErrInHomeGroup),
       transport::ErrInHomeGroup.Message(), true},
      {"other home group", wrapped(homegroup::ErrOtherGroup),
       "This computer did not prove it belongs to your home group.", true},
      {"agent refuses with the home-group sentence", other_group_text,
       homegroup::ErrOtherGroup.Message(), false},
      {"code 2 connection refused", refusal(2, "Connection refused."), "Connection refused.",
       false},
      {"code 2 another text", refusal(2, "Go away."), kCouldNot, true},
      {"code 2 another text matching by text", refusal(2, "No common codec"),
       "No common video codec.", true},
      {"agent clock refusal", refusal(5, clock_text), clock_text, false},
      {"relay clock error",
       wrapped(base::Error::Typed(relay::ClockError{.Skew = std::chrono::hours(3)})),
       relay::ClockError{.Skew = std::chrono::hours(3)}.Message(), false},
      {"not authorised", refusal(3, "Not authorised."), kNotAuthorised, true},
      {"not authorised wins over code 1", refusal(1, "Not authorised."), kNotAuthorised, true},
      {"relay sentence", wrapped(NewRelayMessage("The relay refused: capacity.")),
       "The relay refused: capacity.", false},
      {"key mismatch",
       wrapped(base::Error::Typed(transport::KeyMismatchError{.Expected = "aa", .Received = "bb"})),
       "This computer presented another key than the relay lists for it. Nothing was trusted.",
       true},
      {"code 1 any text", refusal(1, "Both places taken."), kBothPlaces, true},
      {"version notice",
       NewUpdateError("Update the agent on PC-7 to 0.71.", transport::ErrProtocolMismatch),
       "Update the agent on PC-7 to 0.71.", false},
      {"protocol mismatch", wrapped(transport::ErrProtocolMismatch),
       "Please update Quarn Zirare on both computers to protocol 48.", true},
      {"text in another case", base::Error("TLS: Fingerprint Changed"),
       "This computer’s identity changed. Verify its new fingerprint before trusting it.", true},
      {"unsupported version", base::Error("agent speaks an Unsupported Version"),
       "Agent and viewer protocol versions differ.", true},
      {"relay offline is no relay sentence",
       wrapped(NewRelayOffline("The computer is not available through the relay.")), kCouldNot,
       true},
      {"anything else", base::Error("dial tcp 192.0.2.7:4771: connection refused"), kCouldNot,
       true},
  };
}

TEST(ConnectionMessageTest, FirstMatchingRuleDecides) {
  for (const Case& c : cases()) {
    EXPECT_EQ(ConnectionMessage(c.Err), c.Want) << c.Name;
  }
}

// Runs the table again with a catalogue in force, to tell sentences that are looked up from those
// passed on as they came.
TEST(ConnectionMessageTest, TranslatedRulesGoThroughTheCatalogue) {
  // A catalogue that marks every translated sentence; the others must pass
  // unchanged even when the catalogue holds them.
  base::json::Value entries = base::json::Value::object();
  // A row that must not be translated gets an empty entry at first; two of these are given real
  // translations below.
  for (const Case& c : cases()) entries[c.Want] = c.Translated ? "DE " + c.Want : "";
  // The key is the sentence with its placeholder, because the number is filled in after the
  // look-up. The entry the loop made for the finished sentence with 48 in it does not serve this
  // rule.
  entries["Please update Quarn Zirare on both computers to protocol {protocol}."] = "DE {protocol}";
  // These two replace the loop's empty entries, so they must come after it. If the agent's
  // sentences were looked up by mistake, the German text would show and the row would fail.
  entries["Connection refused."] = "DE Connection refused.";
  entries[homegroup::ErrOtherGroup.Message()] = "DE other group";
  i18n::testing::ScopedCatalog catalog("de", base::json::Dump(entries));
  for (const Case& c : cases()) {
    std::string want = c.Translated ? "DE " + c.Want : c.Want;
    // The protocol row's translation is the template "DE {protocol}" with 48 put in, not "DE "
    // before the whole English sentence.
    if (std::string(c.Name) == "protocol mismatch") want = "DE 48";
    EXPECT_EQ(ConnectionMessage(c.Err), want) << c.Name;
  }
}

// A refusal as the gate's Dial returns it, wrapped by the dial.
base::Error gateRefusal(const base::Error& cause) {
  // The cause is given twice: in the Refusal detail, which ConnectionMessage reads, and in the
  // chain, where Is can find it.
  return wrapped(base::Error::WithDetail(lanaccess::Refusal{cause}, cause.Message(), {cause}));
}

TEST(ConnectionMessageTest, GateTexts) {
  // WrapAs gives the error this text while Is still matches ErrNeedLANAccess, so the sign-in rule
  // applies and the part after the first colon is shown as the reason.
  const base::Error unreachable = base::WrapAs(
      "Sign in with LAN access to connect: relay is unreachable: dial tcp: connection refused",
      lanaccess::ErrNeedLANAccess);
  // Joined with a gate refusal in the last row, where the key mismatch rule would match as well
  // but stands later.
  const base::Error key_mismatch =
      base::Error::Typed(transport::KeyMismatchError{.Expected = "aa", .Received = "bb"});
  // Hides the outer Case: a gate text needs its German form written out, since a reason is set
  // into a translated template and not just marked.
  struct Case {
    const char* Name;
    base::Error Err;
    std::string Want;
    std::string WantDe;
  };
  // Traced for the row quoting itself before a reason: both copies of the sentence are cut, "relay
  // is unreachable" is left, and the template gives one copy plus the reason, or "Anmelden: relay
  // is unreachable" in German.
  const Case cases[] = {
      {"refusal for want of a login with its detail", gateRefusal(unreachable),
       "Sign in with LAN access to connect: relay is unreachable: dial tcp: connection refused",
       "Anmelden: relay is unreachable: dial tcp: connection refused"},
      {"bare sign-in refusal", gateRefusal(lanaccess::ErrNeedLANAccess),
       "Sign in with LAN access to connect", "Mit LAN-Zugang anmelden"},
      {"sign-in error outside a refusal", unreachable,
       "Sign in with LAN access to connect: relay is unreachable: dial tcp: connection refused",
       "Anmelden: relay is unreachable: dial tcp: connection refused"},
      {"sign-in text without detail",
       gateRefusal(
           base::WrapAs("Sign in with LAN access to connect: ", lanaccess::ErrNeedLANAccess)),
       "Sign in with LAN access to connect", "Mit LAN-Zugang anmelden"},
      // The relay's own reason (no saved login) is the same sentence.
      {"sign-in text quoting itself",
       gateRefusal(
           base::WrapAs("Sign in with LAN access to connect: " + relay::ErrNoSavedLogin.Message(),
                        lanaccess::ErrNeedLANAccess)),
       "Sign in with LAN access to connect", "Mit LAN-Zugang anmelden"},
      {"sign-in text quoting itself before a reason",
       base::WrapAs("Sign in with LAN access to connect: Sign in with LAN access to connect: "
                    "relay is unreachable",
                    lanaccess::ErrNeedLANAccess),
       "Sign in with LAN access to connect: relay is unreachable",
       "Anmelden: relay is unreachable"},
      {"wrong password", gateRefusal(lanaccess::ErrWrongPassword), "Wrong offline admin password",
       "Falsches Passwort"},
      {"wrong password outside a refusal", lanaccess::ErrWrongPassword,
       "Wrong offline admin password", "Falsches Passwort"},
      {"no password set", gateRefusal(lanaccess::ErrNotConfigured),
       lanaccess::ErrNotConfigured.Message(), lanaccess::ErrNotConfigured.Message()},
      {"cancelled", gateRefusal(lanaccess::ErrOfflineCanceled), "Offline admin canceled",
       "Abgebrochen"},
      {"read error of the password file",
       gateRefusal(base::Error("open lan-admin.json: permission denied")),
       "open lan-admin.json: permission denied", "open lan-admin.json: permission denied"},
      // The gate decides before anything else in the chain.
      {"gate refusal joined with a key mismatch",
       base::Join({gateRefusal(lanaccess::ErrWrongPassword), key_mismatch}),
       "Wrong offline admin password", "Falsches Passwort"},
  };
  // This pass must stay above the catalogue, since it expects the English texts.
  for (const Case& c : cases) EXPECT_EQ(ConnectionMessage(c.Err), c.Want) << c.Name;

  // There is no entry for the missing password or for the read error of the file, so these two
  // rows expect the same text in both columns.
  i18n::testing::ScopedCatalog catalog("de", R"({
      "Sign in with LAN access to connect": "Mit LAN-Zugang anmelden",
      "Sign in with LAN access to connect: {error}": "Anmelden: {error}",
      "Wrong offline admin password": "Falsches Passwort",
      "Offline admin canceled": "Abgebrochen"})");
  // The same error objects now give German, which shows that the language is chosen when the
  // sentence is asked for and not when the error is made.
  for (const Case& c : cases) EXPECT_EQ(ConnectionMessage(c.Err), c.WantDe) << c.Name;
}

// Covers what callers other than ConnectionMessage rely on: the detail's type, the plain message,
// the retry decision and the cause that stays reachable.
TEST(ConnectionMessageTest, RelayErrorKinds) {
  const base::Error offline = NewRelayOffline("The computer is not available through the relay.");
  // Asserted, not expected, because the next two lines use the pointer.
  ASSERT_NE(offline.As<RelayOffline>(), nullptr);
  EXPECT_TRUE(offline.As<RelayOffline>()->Temporary());
  EXPECT_FALSE(offline.As<RelayOffline>()->Timeout());
  // Were it a RelayMessage too, ConnectionMessage would show its text instead of the general
  // sentence that the table asks for.
  EXPECT_EQ(offline.As<RelayMessage>(), nullptr);
  EXPECT_EQ(offline.Message(), "The computer is not available through the relay.");
  // The reconnect plan tries an offline relay again, not a refusal sentence.
  EXPECT_TRUE(reconnect::Retryable(wrapped(offline)));
  // A relay sentence carries no Temporary detail, so the plan does not try again.
  EXPECT_FALSE(reconnect::Retryable(NewRelayMessage("The relay refused: denied.")));

  // The message is the notice alone, without the cause's words, yet Is still finds the protocol
  // mismatch beneath it.
  const base::Error update = NewUpdateError("notice", transport::ErrProtocolMismatch);
  EXPECT_EQ(update.Message(), "notice");
  EXPECT_TRUE(update.Is(transport::ErrProtocolMismatch));
}

}  // namespace
}  // namespace quarn::remote_client
