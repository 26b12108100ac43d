#include "internal/shellclient/resolve.h"

#include <gtest/gtest.h>

#include "internal/discovery/browser.h"
#include "internal/shellclient/shellclient_internal.h"

namespace quarn::shellclient {
namespace {

TEST(ShellEndpointTest, TypedAddresses) {
  struct {
    std::string Typed;
    std::string Address;  // empty: the error below
    std::string Error;
  } cases[] = {
      {"pc1", "pc1:4771", ""},
      {"pc1:22", "pc1:22", ""},
      {"  pc1.local \t", "pc1.local:4771", ""},
      {"192.168.1.5", "192.168.1.5:4771", ""},
      {"192.168.1.5:4772", "192.168.1.5:4772", ""},
      {"fe80::1", "[fe80::1]:4771", ""},
      {"[fe80::1]", "[fe80::1]:4771", ""},
      {"fe80::1%eth0", "[fe80::1%eth0]:4771", ""},
      {"[fe80::1]:22", "[fe80::1]:22", ""},
      {"a:b:c", "", "use [IPv6-address]:port"},
      {"[a:b:c]", "", "use [IPv6-address]:port"},
      {"", "", "enter a computer or address"},
      {" \t\n", "", "enter a computer or address"},
  };
  for (const auto& c : cases) {
    auto address = Endpoint(c.Typed);
    if (c.Address.empty()) {
      ASSERT_FALSE(address) << c.Typed;
      EXPECT_EQ(address.error().Message(), c.Error) << c.Typed;
    } else {
      EXPECT_EQ(address.value_or("error"), c.Address) << c.Typed;
    }
  }
}

// An IP address is dialled as typed, under the address or the given
// identity, and no LAN browser starts for it.
TEST(ShellResolveTest, AnIPAddressIsItsOwnIdentity) {
  int browsers = 0;
  internal::Environment env;
  env.Browse = [&]() -> base::Result<std::unique_ptr<discovery::Browser>> {
    ++browsers;
    return base::Fail("no browser in this test");
  };
  struct {
    std::string Target;
    std::string Identity;
    internal::Resolved Want;
  } cases[] = {
      {"192.168.1.5", "", {"192.168.1.5:4771", {}, "192.168.1.5:4771"}},
      {"[fe80::1]:22", "", {"[fe80::1]:22", {}, "[fe80::1]:22"}},
      {"192.168.1.5:22", "outside:service:pc1", {"192.168.1.5:22", {}, "outside:service:pc1"}},
  };
  for (const auto& c : cases) {
    auto r = internal::resolve(base::Context::Background(), c.Target, c.Identity, env);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Address, c.Want.Address);
    EXPECT_EQ(r->Endpoints, c.Want.Endpoints);
    EXPECT_EQ(r->Identity, c.Want.Identity);
  }
  EXPECT_EQ(browsers, 0);
}

}  // namespace
}  // namespace quarn::shellclient
