/*
 * Pins down which relay strings and e-mail addresses are accepted, what they are normalised to and
 * which error each bad one gives. Tables of cases run through the public functions, and a failing
 * case prints its input.
 */
#include "internal/relay/endpoint.h"

#include <gtest/gtest.h>

namespace quarn::relay {
namespace {

const std::string kLowerPin(64, 'a');
// Letters and digits mixed, so folding has to change the first half and leave the second alone.
const std::string kUpperPin = std::string(32, 'A') + std::string(32, '7');
const std::string kUpperPinLower = std::string(32, 'a') + std::string(32, '7');

// Covers a pin with and without its prefix, outer spaces, mixed case, a port with a leading zero,
// the highest port and a tail after "@".
TEST(RelayStringTest, Parses) {
  struct Case {
    std::string Text;
    Endpoint Want;
  } cases[] = {
      {"h:4223#sha256:" + kUpperPin, {"h", 4223, kUpperPinLower}},
      {"h:4223#" + kUpperPin, {"h", 4223, kUpperPinLower}},
      {"  Relay.Example-1.COM:04223#" + kLowerPin + "  ", {"relay.example-1.com", 4223, kLowerPin}},
      {"10.0.0.1:65535#" + kLowerPin + "@team tail text", {"10.0.0.1", 65535, kLowerPin}},
  };
  for (const auto& c : cases) {
    auto e = ParseViewerString(c.Text);
    ASSERT_TRUE(e) << c.Text << ": " << e.error().Message();
    EXPECT_EQ(*e, c.Want) << c.Text;
  }
}

// Each string breaks one rule, but for a few that break two and so fix the order of the checks:
// "h:0#short" must report the address, and "h:4223#!" the agent string rather than its missing
// pin.
TEST(RelayStringTest, Refuses) {
  struct Case {
    std::string Text;
    const base::Error& Want;
  } cases[] = {
      {"h:4223#SHA256:" + kUpperPin, ErrBadPin},
      {"h:4223#" + std::string(63, 'a'), ErrBadPin},
      {"h:4223#" + std::string(65, 'a'), ErrBadPin},
      {"h:4223#" + std::string(63, 'a') + "g", ErrBadPin},
      {"h:4223#sha256:", ErrBadPin},
      {"h:0#" + kLowerPin, ErrBadAddress},
      {"h:65536#" + kLowerPin, ErrBadAddress},
      {":4223#" + kLowerPin, ErrBadAddress},
      {"h#" + kLowerPin, ErrBadAddress},
      {"h:#" + kLowerPin, ErrBadAddress},
      {"h:+42#" + kLowerPin, ErrBadAddress},
      {"[::1]:1#" + kLowerPin, ErrBadAddress},
      {"::1:1#" + kLowerPin, ErrBadAddress},
      {"h_x:1#" + kLowerPin, ErrBadAddress},
      {std::string(254, 'a') + ":1#" + kLowerPin, ErrBadAddress},
      // The address is judged before the pin.
      {"h:0#short", ErrBadAddress},
      {"h:4223", ErrBadRelayString},
      {"h:4223#" + kLowerPin + "!abc", ErrAgentString},
      {"h:4223#!", ErrAgentString},
  };
  for (const auto& c : cases) {
    auto e = ParseViewerString(c.Text);
    ASSERT_FALSE(e) << c.Text;
    EXPECT_TRUE(e.error().Is(c.Want)) << c.Text << ": " << e.error().Message();
  }
  EXPECT_EQ(ErrBadAddress.Message(), "the relay address must be HOST:PORT");
}

TEST(RelayStringTest, ViewerStringRoundTrips) {
  auto e = ParseViewerString("Relay.example:4223#sha256:" + kUpperPin);
  ASSERT_TRUE(e);
  // The written form drops "sha256:" and is all lower case, yet parses back to an equal endpoint.
  std::string s = ViewerString(*e);
  EXPECT_EQ(s, "relay.example:4223#" + kUpperPinLower);
  EXPECT_EQ(ParseViewerString(s).value(), *e);
  EXPECT_EQ(e->Address(), "relay.example:4223");
  EXPECT_EQ(e->Url(), "wss://relay.example:4223/relay/v1");

  // Each endpoint fails one condition of Valid: port 0, a pin of 63 characters, an empty host.
  EXPECT_EQ(ViewerString({"h", 0, kLowerPin}), "");
  EXPECT_EQ(ViewerString({"h", 1, kLowerPin.substr(1)}), "");
  EXPECT_EQ(ViewerString({"", 1, kLowerPin}), "");
}

TEST(RelayEmailTest, LowerCasesOnlyTheDomain) {
  EXPECT_EQ(Email("Ann.Lee@Example.COM").value(), "Ann.Lee@example.com");
  EXPECT_EQ(Email("a+b_c@x-y.z").value(), "a+b_c@x-y.z");
  // 64 + 1 + 189 = 254 bytes, the longest address allowed; the list below adds one "b" to reach
  // 255.
  std::string longest = std::string(64, 'a') + "@" + std::string(189, 'b');
  ASSERT_EQ(longest.size(), 254u);
  EXPECT_TRUE(Email(longest));

  // The tab (9) and the two bytes of the accented letter (above 126) fail the byte range; the
  // others break the length, the "@" count or the dot-atom rules.
  for (const std::string& bad : std::vector<std::string>{
           "", "ann lee@x.com", "ann@b@x.com", "Ann<ann@x.com>", "<ann@x.com>", "ann(note)@x.com",
           "\"ann\"@x.com", "ann..lee@x.com", ".ann@x.com", "ann@", "@x.com", "ann", "ann@x..com",
           "ann@x.com\t", "ann\xc3\xa9@x.com", longest + "b"}) {
    auto e = Email(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().Message(), "invalid email address");
  }
}

TEST(RelayFingerprintTest, EmptyInput) {
  // Empty input is hashed like other data and still gives 64 digits, not an error.
  EXPECT_EQ(Fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace quarn::relay
