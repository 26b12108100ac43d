/*
 * Checks the normal form of addresses against a table of inputs and results, then the recent list
 * that is built by comparing those forms.
 */
#include "internal/windowstate/address.h"

#include <gtest/gtest.h>

namespace quarn::windowstate {
namespace {

TEST(WindowStateAddress, NormalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Host.Example.  ", "host.example:4771"},
      {"host.example:4771", "host.example:4771"},
      {"Host:5000", "host:5000"},
      {"10.0.0.5", "10.0.0.5:4771"},
      {"10.0.0.5:4771", "10.0.0.5:4771"},
      {"fe80::1", "[fe80::1]:4771"},
      {"[fe80::1]", "[fe80::1]:4771"},
      {"[FE80:0:0:0:0:0:0:1]:99", "[fe80::1]:99"},
      {"2001:db8:0:1:0:0:0:1", "[2001:db8:0:1::1]:4771"},       // the longer zero run
      {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:4771"},  // one zero group stays
      {"::ffff:10.1.2.3", "10.1.2.3:4771"},
      {"host:abc", "host:abc"},  // the port text is kept as written
      {"host.", "host:4771"},
      {"host..", "host.:4771"},         // one dot only
      {"010.0.0.1", "010.0.0.1:4771"},  // not an IP: leading zeros
  };
  // The input is printed on failure, which tells the rows of the table apart.
  for (auto [in, want] : cases) EXPECT_EQ(Address(in), want) << in;
}

TEST(WindowStateAddress, SuccessfulAddress) {
  // The third entry is deliberately not in normal form, so the cases below show that entries are
  // compared by normal form but kept as written.
  const std::vector<std::string> five = {"a", "b", "Host.Example.", "d", "e"};
  EXPECT_EQ(SuccessfulAddress(five, " new ", true),
            (std::vector<std::string>{"new", "a", "b", "Host.Example.", "d"}));
  // "Host.Example." has the same normal form and drops out, which leaves room for "e"; in the case
  // above "e" was cut off as the sixth entry.
  EXPECT_EQ(SuccessfulAddress(five, "host.example:4771", true),
            (std::vector<std::string>{"host.example:4771", "a", "b", "d", "e"}));
  EXPECT_EQ(SuccessfulAddress(five, "new", false), five);
  EXPECT_EQ(SuccessfulAddress(five, "  ", true), five);
}

}  // namespace
}  // namespace quarn::windowstate
